// Administration of a domain's shared folders in its main storage database: the owner row and
// grants in "shared_folder_access", the folder row in the shared-folder message store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/storage.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Folder rows are unique by name in a database that may serve several domains: a name that
// another domain's shared folder has is refused.
extern const Error ErrSharedFolderNameUsed;
// A grant revoked with neither a group nor an address, which would name the owner row.
extern const Error ErrNoGrantee;

// The owner rows of the domain's shared folders with their creators' status ("deleted" when no
// mailbox has the creator's address and the creator is not "admin", "archived", or ""), only the
// creator's when `isUser`; a search text keeps the folders whose name (as modified UTF-7) or
// creator contains it. One page and the number of all matching folders.
Result<std::pair<std::vector<types::SharedFolderMeta>, int64_t>> AdmGetSharedFoldersNamesWithOwners(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view creator, bool isUser,
    const types::Pagination& page);

// Creates the folder `name` (modified UTF-7) with its owner row, in one transaction; an existing
// owner row or folder row is kept. ErrSharedFolderNameUsed when another domain has the name.
Status AdmCreateSharedFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view creator,
                             std::string_view name);
// Deletes the domain's rows of the folder and, unless another domain's rows name it, the folder
// row with its messages, in one transaction.
Status AdmDeleteSharedFolder(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view name);
// Grants `group` or `email` access to the folder; a folder without rows is created first with
// `creator`, otherwise its own creator is kept. A grant that exists is left as it is.
Status AdmAddSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view creator, std::string_view name, std::string_view group,
                                std::string_view email);
// Revokes the grant of `group` and `email`; a folder without rows changes nothing. ErrNoGrantee
// when both are empty.
Status AdmDeleteSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view name, std::string_view group, std::string_view email);
// Revokes every grant of the folder, keeping its owner row.
Status AdmDeleteAllSharedFolderAccesses(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        std::string_view name);
// Whether the domain has any row of the folder; a failure is written as a DEBUG line and answers
// false.
bool AdmSharedFolderExists(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view name);
// The folder with one page of its group grants (`groups`) or address grants, and the number of
// all such grants; no folder and 0 when it has no owner row, or when `isUser` and `creator` is not
// its creator.
Result<std::pair<std::optional<types::SharedFolderMeta>, int64_t>> AdmGetSharedFolder(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view name, std::string_view creator,
    bool isUser, bool groups, const types::Pagination& page);
// The folder's creator; "" when it has no owner row.
Result<std::string> AdmGetSharedFolderOwner(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                            std::string_view name);

// The domain's shared folders that `email` reaches as creator, through a grant to its address or
// to one of `groups`: one record per folder name (CName its UTF-8 form) with the matching rows'
// group and address grants (all of them for the creator), in no defined order. Addresses, groups
// and names compare exactly, letter case included.
Result<std::vector<types::SharedFolderMeta>> GetSharedFoldersACL(const Context& ctx, pool::Pool& pools,
                                                                 std::string_view domain, std::string_view email,
                                                                 std::span<const std::string> groups);
// Whether `email` reaches the folder `name` as above.
Result<bool> HasSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view email, std::string_view name,
                                   std::span<const std::string> groups);

// Stores the row (domain, creator, name, group, address) in `tx` unless a row with the same
// domain, name, group and address exists.
Status admAddSharedFolderAccessTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view domain,
                                  std::string_view creator, std::string_view name, std::string_view groupAccess,
                                  std::string_view emailAccess);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
