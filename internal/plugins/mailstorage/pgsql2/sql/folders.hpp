// Folder statements of the storage's SQL layer: creating, listing, renaming and deleting the
// folders of a mailbox, and expunging or emptying one. Folder names are bound, never written into
// statement text; a prefix that names no mailbox fails with migrate::ErrBadPrefix. Every error
// comes back traced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Adds the folder `name` with `hide` to the folder table of `prefix` in `tx`, unless a folder of
// that name exists (which then keeps its own hide value).
Status addFolderTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix, std::string_view name,
                   bool hide);

// Locks the row of the folder `name` in `tx` until it ends ("for update"): every writer of the
// folder's messages and figures (append, copy, expunge, truncation) takes it first, so their
// counts never interleave. An absent folder is no error (nothing is locked).
Status lockFolderTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix, std::string_view name);

// Adds the folder `name` with `hide` unless it exists (which then keeps its hide value). Callers
// creating one name at once all succeed; the row is made once, with the first one's hide.
Status AddFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                 std::string_view name, bool hide);
// Deletes the folder `name` with its messages and subscription; an absent name is no error.
Status DeleteFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                    std::string_view name);
// The names of the folders other than INBOX whose hide is false, and other than `excludeRecovery`
// when it is not empty, ordered by name.
Result<std::vector<std::string>> GetFolderNames(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                std::string_view prefix, std::string_view excludeRecovery);
// Renames the one folder `from` to `to` (no folder below it changes); it keeps its id, messages,
// UIDVALIDITY and subscription. A name in use fails on the unique name; an absent `from` is no
// error.
Status RenameFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                    std::string_view from, std::string_view to);
// The folder's UIDVALIDITY; a missing folder fails with pgdb::ErrNoRows.
Result<uint64_t> GetUidValidity(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view name);

// What an expunge took: the sequence numbers, ascending, and the row ids of the messages.
struct Expunged {
  std::vector<uint64_t> nums;
  std::vector<uint64_t> ids;
};

// Removes (or, with `bgDelete`, marks deleted = true, for background deletion) the live messages
// of the folder that carry \Deleted, and renumbers and recounts the folder, all in one transaction
// under the folder row's lock. A row is taken only while it is live, so two expunges at once never
// both return it. Marked rows keep their uid and num. On failure nothing of it remains.
Result<Expunged> ExpungeFolder(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               std::string_view prefix, std::string_view name, bool bgDelete);

// Removes (or marks) every live message of the folder, at most kTruncateChunk per transaction, and
// returns their ids. Each transaction, under the folder row's lock, lowers msg_count by the rows
// it took (rows expunged meanwhile are not taken) and recounts unseen and deleted; after the last one the folder is renumbered and recounted once. A failing transaction
// ends the call with its error (the ones before it stay committed, and the folder is recounted).
inline constexpr size_t kTruncateChunk = 1000;
Result<std::vector<uint64_t>> TruncateFolder(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                             std::string_view prefix, std::string_view name, bool bgDelete);

// Removes the marked (deleted = true) message rows `messageIds` in one statement; live rows are
// left alone, so no folder figure changes. An empty list does nothing, not even get the pool.
Status RemoveDeletedMessages(const Context& ctx, pool::Pool& pools, std::string_view domain,
                             std::string_view prefix, std::span<const uint64_t> messageIds);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
