// The PostgreSQL storage plug-in's delegated mailbox access (grants kept in the owner's mailbox
// tables) and its shared-folder administration (the domain's main storage database): argument
// checks and errors of their own around the data layer's statements.

#include <algorithm>
#include <functional>
#include <memory>
#include <source_location>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/delegated_access.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

// --- Delegated mailbox access ------------------------------------------------------------------

Status pgStorage::AddMailboxSharedAccess(const Context& ctx, std::string_view domain, std::string_view address,
                                         std::string_view accessTo, std::string_view accessType) {
  // registry records the place of this call through its defaulted location argument, so its error
  // already points at this method and is passed on without another trace::Trace.
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The address becomes the table prefix of the owner's mailbox here, so the data layer works with
  // prefixes and not addresses. now_() is read afresh for each grant and goes through the object's
  // replaceable clock, which lets a test give successive grants distinct times.
  return sql::AddMailboxSharedAccess(ctx, **pools, domain, tools::GetPrefix(address), accessTo, accessType, now_());
}

Result<bool> pgStorage::CheckMailboxSharedAccess(const Context& ctx, std::string_view domain,
                                                 std::string_view address, std::span<const std::string> grantees) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::CheckMailboxSharedAccess(ctx, **pools, domain, tools::GetPrefix(address), grantees);
}

Status pgStorage::DeleteMailboxSharedAccess(const Context& ctx, std::string_view domain, std::string_view address,
                                            std::string_view accessTo, std::string_view accessType,
                                            std::string_view search) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // An empty accessTo is not an argument error. With accessTo "" and search "", the type alone
  // selects the grants, so "read" removes each read grant of the mailbox and leaves a "full" one
  // in place.
  return sql::DeleteMailboxSharedAccess(ctx, **pools, domain, tools::GetPrefix(address), accessTo, accessType,
                                        search);
}

Result<Page<std::string>> pgStorage::MailboxSharedAccessList(const Context& ctx, std::string_view domain,
                                                             std::string_view address, std::string_view accessType,
                                                             const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // traced adds this method's line when the query fails and hands a successful page through
  // unchanged.
  return traced(sql::MailboxSharedAccessList(ctx, **pools, domain, tools::GetPrefix(address), accessType, page));
}

// --- Shared-folder administration --------------------------------------------------------------

namespace {

// A change of a shared folder's grants, which has no error result: an argument error (no folder,
// or neither group nor address), a missing registry or the change's failure is only written as a
// DEBUG line.
void grantChange(const std::unique_ptr<pool::Pool>& pools, std::string_view folder, std::string_view group,
                 std::string_view address, const std::function<Status(pool::Pool&)>& change,
                 std::source_location loc = std::source_location::current()) {
  // A folder is required together with at least one kind of grantee: folder "F" with group "staff"
  // and no address passes, folder "F" with both empty does not. The check precedes the registry
  // lookup, so bad arguments are reported as such even before Init.
  if (folder.empty() || (group.empty() && address.empty())) {
    common::journal::Debug(trace::Error(
        fmt::format("invalid arguments. name: ({}), group: ({}), email: ({})", folder, group, address), loc));
    return;
  }
  // loc is handed on so that the DEBUG line names the public method that called this helper.
  // Relying on the default here would name grantChange instead.
  auto registered = registry(pools, loc);
  if (!registered) {
    common::journal::Debug(registered.error());
    return;
  }
  // The change runs before this function returns and is not kept, which is why the callers'
  // lambdas may capture their string_view parameters by reference.
  if (auto st = change(**registered); !st) common::journal::Debug(trace::Trace(st.error(), loc));
}

}  // namespace

Status pgStorage::CreateSharedFolder(const Context& ctx, std::string_view domain, std::string_view creator,
                                     std::string_view folder) {
  // Arguments come first, so an empty creator or folder gives this error whether or not Init has
  // run, and no statement reaches the database.
  if (creator.empty() || folder.empty()) {
    return Fail(trace::Errorf("invalid arguments. creator: ({}), name: ({})", creator, folder));
  }
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::AdmCreateSharedFolder(ctx, **pools, domain, creator, folder); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status pgStorage::DeleteSharedFolder(const Context& ctx, std::string_view domain, std::string_view folder) {
  // Stopping an empty name here keeps a delete without a folder from reaching the data layer.
  if (folder.empty()) return Fail(trace::Error("empty folder name"));
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::AdmDeleteSharedFolder(ctx, **pools, domain, folder); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::any> pgStorage::DeleteSharedFolderAllAccesses(const Context& ctx, std::string_view domain,
                                                          std::string_view folder) {
  if (folder.empty()) return Fail(trace::Error("empty folder name"));
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::AdmDeleteAllSharedFolderAccesses(ctx, **pools, domain, folder); !st) {
    return Fail(trace::Trace(st.error()));
  }
  // The std::any is empty on success and carries no answer; a caller learns the outcome from
  // whether the Result holds an error.
  return std::any();
}

void pgStorage::AddSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                                      std::string_view creator, std::string_view address, std::string_view group) {
  // The interface takes address before group, while grantChange and the data layer take group
  // before address. All of them are string_view, so a swapped pair would compile and store the
  // grant under the wrong kind of grantee.
  grantChange(pools_, folder, group, address, [&](pool::Pool& pools) {
    return sql::AdmAddSharedFolderAccess(ctx, pools, domain, creator, folder, group, address);
  });
}

void pgStorage::DeleteSharedFolderAccess(const Context& ctx, std::string_view domain, std::string_view folder,
                                         std::string_view address, std::string_view group) {
  // As for adding, group and address change places between the interface and the data layer, and
  // the order has to be kept by hand.
  grantChange(pools_, folder, group, address, [&](pool::Pool& pools) {
    return sql::AdmDeleteSharedFolderAccess(ctx, pools, domain, folder, group, address);
  });
}

Result<std::pair<types::SharedFolderMeta, int64_t>> pgStorage::GetSharedFolder(
    const Context& ctx, std::string_view domain, std::string_view creator, std::string_view folder, bool byCreator,
    bool groups, const types::Pagination& page) {
  // The creator matters only for a lookup by creator. With byCreator false an empty creator is
  // accepted.
  if (folder.empty() || (byCreator && creator.empty())) {
    return Fail(trace::Errorf("invalid arguments. name: ({}), creator: ({})", folder, creator));
  }
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The data layer takes the folder before the creator, the reverse of this method's own order.
  auto found = sql::AdmGetSharedFolder(ctx, **pools, domain, folder, creator, byCreator, groups, page);
  if (!found) return Fail(trace::Trace(found.error()));
  // A query that worked may still have found nothing. That is an empty first, apart from the
  // failure handled above, and it falls through to the messages below.
  if (found->first) return std::pair{std::move(*found->first), found->second};
  // A lookup by creator gives the same message for a folder of somebody else and for one that does
  // not exist, so the text does not tell the user which it was.
  if (byCreator) {
    return Fail(trace::Errorf("no access to folder: ({}) for user: ({}) in domain: ({})", folder, creator, domain));
  }
  return Fail(trace::Errorf("folder: ({}) does not exist in domain: ({})", folder, domain));
}

Result<Page<types::SharedFolderMeta>> pgStorage::GetSharedFolderNamesAndOwners(const Context& ctx,
                                                                               std::string_view domain,
                                                                               std::string_view creator,
                                                                               bool userAccess,
                                                                               const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The page is applied in the data layer, so the sort below orders just the folders that came
  // back. The count beside them can be larger than the list, as with 2 folders out of 5.
  auto list = sql::AdmGetSharedFoldersNamesWithOwners(ctx, **pools, domain, creator, userAccess, page);
  if (!list) return Fail(trace::Trace(list.error()));
  // std::string compares its bytes as unsigned values: UTF-8 names sort in code-point order.
  std::stable_sort(list->first.begin(), list->first.end(),
                   [](const types::SharedFolderMeta& a, const types::SharedFolderMeta& b) { return a.CName < b.CName; });
  return std::move(*list);
}

Result<std::string> pgStorage::GetSharedFolderOwner(const Context& ctx, std::string_view domain,
                                                    std::string_view folderPath) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::AdmGetSharedFolderOwner(ctx, **pools, domain, folderPath);
}

// A bool has no room for an error, so a missing registry becomes a DEBUG line and false. A false
// answer therefore does not prove that the folder is absent.
bool pgStorage::SharedFolderExists(const Context& ctx, std::string_view domain, std::string_view folderPath) {
  auto pools = registry(pools_);
  if (!pools) {
    common::journal::Debug(pools.error());
    return false;
  }
  return sql::AdmSharedFolderExists(ctx, **pools, domain, folderPath);
}

}  // namespace vesk::plugins::mailstorage::pgsql2
