// The mailbox registry of a domain ("mailboxes" in its main storage database): registering,
// existence, the archive flag, counts, the paged list, usage figures of a mailbox and a folder,
// access-key changes and the move of a mailbox to another storage database; and the probe of a
// storage server's credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/plugin.hpp"
#include "internal/plugins/mailstorage/records.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/types/storage.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// ChangeStorage to the database that already holds the mailbox; nothing was moved.
extern const Error ErrSameConn;

// Registers the mailbox on `conn` (the domain's main database) unless the same (email, domain,
// prefix) row exists. The same address under another domain or prefix fails on the key.
Status RegisterMbox(const Context& ctx, common::pgdb::Querier& conn, std::string_view domain, std::string_view email,
                    std::string_view prefix, std::string_view accessKey);

// Whether the address is registered in the domain's main database, under any domain that
// database serves. A failure is written as a DEBUG line and reads as false. No ping goes first
// when the main storage answered within the last second (pool::Pool::Run).
// The count of the address's registry rows, with the address as $1: MboxExists's statement.
inline constexpr std::string_view kMboxExistsSQL = "select coalesce(count(1), 0) from mailboxes where email = $1;";
bool MboxExists(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view email);
// Whether a registry row of the domain's main database holds the table prefix, whatever its
// domain: the prefix's tables are then in use. Errors are returned, traced.
Result<bool> PrefixRegistered(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix);

// Sets the archive flag of the mailbox; an unregistered one is no error.
Status SetArchived(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                   bool archive);
// The archive flag of the mailbox; false for an unregistered one.
Result<bool> GetArchived(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix);

// The domain's mailboxes not archived and archived.
Result<mailstorage::MboxCount> MboxCount(const Context& ctx, pool::Pool& pools, std::string_view domain);

// The domain's mailboxes ordered by address, those with `accessKey` only when it is not empty,
// those whose address contains `search` (as typed) only when it is not empty; page `pageNum` of
// `pageSize` when `pageNum` is not 0 (a negative page is the server's error), else all. With them
// the number of all matching mailboxes (0 when the page has none).
Result<Page<types::Mbox>> GetMboxes(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                    std::string_view accessKey, int64_t pageNum, int64_t pageSize,
                                    std::string_view search);

// A mailbox's live messages outside the recovery folder, their bytes, and the bytes of the live
// messages in it (`recoveryName` as stored, modified UTF-7). Only the prefix of `mb` is read.
Result<MboxInfo> GetMboxInfo(const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Mbox& mb,
                             std::string_view recoveryName);

// The bytes of the live messages of the folder `name` (as stored); 0 for no such folder.
Result<int64_t> GetUsage(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                         std::string_view name);

// Re-points the domain's mailboxes from the access key `oldKey` to `newKey`; other domains that
// share the database keep theirs.
Status ChangeAccessKey(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view oldKey,
                       std::string_view newKey);

// Whether two pools reach one database: made from the same connection values
// (pool::Pool::ConnsIsEqual), or naming the same host, port and database with other pool values.
bool SameStorage(const common::pgdb::Pool& a, const common::pgdb::Pool& b);

// Moves the mailbox to the storage of `newAccessKey` (the main one for a key no storage has),
// reporting progress through `setProgress`. ErrSameConn, with a DEBUG line, when that is the
// database that holds it (SameStorage).
Status ChangeStorage(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                     std::string_view newAccessKey, const settingsdb::SetProgressFunc& setProgress);

// Whether the record's main storage server takes its credentials: connects, then creates and
// drops the table "foo_bar" in one transaction. The error of the first failing step; no password
// in it.
Status CheckAccess(const Context& ctx, const StorageParams& cfg);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
