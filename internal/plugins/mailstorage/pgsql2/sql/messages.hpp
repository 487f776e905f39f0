// The message statements: the append of one message with everything FETCH and SEARCH read later,
// the reads of what was stored with a message, and the cached figures of a folder row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// One header field of one MIME entity: the entity's section path (the message itself: empty),
// the field name, its raw value and its decoded value (the text the full-text vector is made of).
struct HeaderItem {
  std::vector<int16_t> path;
  std::string name;
  std::string raw;
  std::string decoded;
};

// What an append stores, computed beforehand from the message.
struct AddMsgInput {
  std::string folderName;               // IMAP modified UTF-7
  int64_t dateTs = 0;                   // the internal date, Unix seconds
  int64_t size = 0;                     // bytes
  std::vector<std::string> flags;       // as given: any case, repeats kept
  std::vector<std::string> textParts;   // decoded text of every text part
  std::vector<HeaderItem> headerItems;  // every entity's fields, entity by entity, in field order
  std::string envelope;                 // FETCH ENVELOPE
  std::string bodyStruct;               // FETCH BODY
  std::string bodyStructExt;            // FETCH BODYSTRUCTURE
  std::string body;                     // the whole message
};

// The joined text parts are cut to this many bytes before they are indexed.
inline constexpr int kMaxIndexedText = 524288;

// Appends `msg` to its folder of the mailbox `prefix`, all or nothing, under the folder row's lock
// (so appends and copies into one folder take UIDs one at a time). The message gets the next UID
// (NextUidExpr: never below uid_next, so no UID comes back after the rows were removed), the next
// number after the live ones, the latest data version, its flags (created when missing, ids in the
// given order), one header row per item, one text-index row of the joined text parts, its
// envelope and structures; the folder's figures are recounted. A missing folder fails with
// pgdb::ErrNoRows and writes nothing. With `registeredEmail`, that address must also be registered
// in the domain's main database (as MboxExists reads it), else ErrMboxNotRegistered and nothing is
// written. Two round trips whatever the items and the flags (BEGIN goes with the first, COMMIT
// with the second; the registry test joins the first when the mailbox is on the main storage),
// and no ping when the storage answered within the last second. The new message's row id.
Result<int64_t> AddMsg(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                       const AddMsgInput& msg, std::optional<std::string_view> registeredEmail = std::nullopt);

// The address given to AddMsg is not in the mailbox registry ("the mailbox is not registered").
extern const Error ErrMboxNotRegistered;

// The BODY and BODYSTRUCTURE texts of the message `uid` of the folder; two empty texts when the
// folder holds no such message.
Result<std::pair<std::string, std::string>> GetMsgBodyStruct(const Context& ctx, pool::Pool& pools,
                                                             std::string_view domain, std::string_view prefix,
                                                             std::string_view folder, uint64_t uid);
// The ENVELOPE text of the message `uid` of the folder; pgdb::ErrNoRows without one.
Result<std::string> GetMsgEnvel(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view folder, uint64_t uid);
// The internal date (Unix seconds) of the message `uid` of the folder; pgdb::ErrNoRows without
// one. Callers that need a number on failure take −1.
Result<int64_t> GetMsgTimestamp(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view folder, uint64_t uid);

// The cached figures of the folder row `folder`. A missing folder is pgdb::ErrNoRows, except for
// GetFirstUnseenNum, which gives 0.
Result<uint64_t> GetMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                             std::string_view folder);
Result<uint64_t> GetFirstUnseenNum(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view prefix, std::string_view folder);
Result<uint64_t> GetUnseenCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view folder);
Result<uint64_t> GetDeletedCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                 std::string_view prefix, std::string_view folder);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
