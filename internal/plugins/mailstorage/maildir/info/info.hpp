// The folder index's message rows: one row per indexed message file, keyed by its message
// identifier (mid), with the UID, the internal date and the size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::info {

using common::sqlitedb::Conn;

// A message row as GetInfo reads it.
struct MsgRow {
  uint64_t Uid = 0;
  int64_t Time = 0;  // the internal date, Unix seconds
  int64_t Size = 0;  // bytes
  friend bool operator==(const MsgRow&, const MsgRow&) = default;
};

// Adds the row of `mID` (in a savepoint) and returns its UID; a mid that already has a row keeps
// it unchanged and gives its UID.
Result<uint64_t> AddInfo(const Context& ctx, Conn& conn, std::string_view mID, int64_t timestamp, int64_t size);

// Deletes the row of `mID` (in a savepoint); its sequence-number, structure and envelope rows go
// with it. A mid without a row is no error.
Status DelInfo(const Context& ctx, Conn& conn, std::string_view mID);

// The row of `mID`; when there is none, one is added from the file at `fpath`: the time is the
// mid's text before its first "." read as a decimal number, the size the file's AnsweredSize, as
// delivery stores it. A failure (no such file, a mid without a leading number) adds nothing.
Result<MsgRow> GetInfo(const Context& ctx, Conn& conn, std::string_view mID, const std::string& fpath);

// The size the index stores for the message file at `path` of `fileSize` bytes: that of its CRLF
// form, which FETCH answers and RFC822.SIZE, LARGER and SMALLER count (the file's size and a CR for
// each bare LF). The file's size when it cannot be read.
int64_t AnsweredSize(const std::string& path, int64_t fileSize);

// The internal date a mid carries: its text before the first ".", a signed decimal number.
Result<int64_t> TimeOfMid(std::string_view mID);

}  // namespace vesk::plugins::mailstorage::maildir::info
