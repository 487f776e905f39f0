// The folder index's per-message cached strings (BODY, BODYSTRUCTURE, ENVELOPE) and its message
// count. A cached string is written once: the first one stored for a UID stays.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::msg {

using common::sqlitedb::Conn;

// The stored BODY (Short) and BODYSTRUCTURE (Full) strings of a message.
struct MsgStruct {
  std::string Short;
  std::string Full;
  friend bool operator==(const MsgStruct&, const MsgStruct&) = default;
};

// The number of message rows.
Result<uint64_t> MsgCount(const Context& ctx, Conn& conn);

// The stored strings of `uid`; none when nothing is stored.
Result<std::optional<MsgStruct>> GetMsgStruct(const Context& ctx, Conn& conn, uint64_t uid);
// Stores the strings of `uid` (in a savepoint) unless some are stored already.
Status SetMsgStruct(const Context& ctx, Conn& conn, uint64_t uid, std::string_view shortText, std::string_view full);

// The stored ENVELOPE string of `uid`; none when nothing is stored.
Result<std::optional<std::string>> GetMsgEnvelope(const Context& ctx, Conn& conn, uint64_t uid);
// Stores the ENVELOPE string of `uid` (in a savepoint) unless one is stored already.
Status SetMsgEnvelope(const Context& ctx, Conn& conn, uint64_t uid, std::string_view envelope);

// Both kinds of stored strings of a message; each none when nothing is stored.
struct MsgTexts {
  std::optional<MsgStruct> Struct;
  std::optional<std::string> Envelope;
};
// The stored strings of the UIDs from `from` to `to` (both included), read by one statement, by
// UID; a UID with nothing stored is absent.
Result<std::map<uint64_t, MsgTexts>> GetMsgTextsRange(const Context& ctx, Conn& conn, uint64_t from, uint64_t to);

}  // namespace vesk::plugins::mailstorage::maildir::msg
