/*
 * Translates between shared folder names and the names a client sees, and answers which folders a
 * user reaches. The domain's shared root is looked up on each translation, so nothing is cached
 * here. Access questions first fetch the user's groups from the user directory, then let the
 * database match address and groups against the grants.
 */
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"

#include <algorithm>
#include <unordered_set>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/userdb/lookups.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sharing {

namespace trace = common::trace;

Result<std::pair<bool, std::string>> NameIsSharedSubfolder(const Context& ctx, std::string_view sdbPluginRoot,
                                                           std::string_view domain, std::string_view name) {
  auto root = tools::GetUtf7SharedRoot(ctx, sdbPluginRoot, domain);
  if (!root) return Fail(trace::Trace(root.error()));
  // The dot belongs to the comparison: with the root "Shared", "Shared.a" yields "a", while
  // "Shared" and "Shared2.a" are not below it.
  const std::string below = *root + ".";
  if (name.starts_with(below)) return std::pair{true, std::string(name.substr(below.size()))};
  return std::pair{false, std::string(name)};
}

Result<std::string> SharedSubFolderToName(const Context& ctx, std::string_view sdbPluginRoot,
                                          std::string_view domain, std::string_view name) {
  auto root = tools::GetUtf7SharedRoot(ctx, sdbPluginRoot, domain);
  if (!root) return Fail(trace::Trace(root.error()));
  return *root + "." + std::string(name);
}

Result<std::vector<std::string>> List(const Context& ctx, pool::Pool& pools, std::string_view sdbPluginRoot,
                                      std::string_view domain, std::string_view email) {
  auto groups = userdb::GetUserGroups(ctx, email);
  if (!groups) return Fail(trace::Trace(groups.error()));
  auto folders = sql::GetSharedFoldersACL(ctx, pools, domain, email, *groups);
  if (!folders) return Fail(trace::Trace(folders.error()));
  // Sorted before the client names are built, since those use f.Name, whose encoded form can order
  // differently.
  std::sort(folders->begin(), folders->end(), [](const auto& a, const auto& b) { return a.CName < b.CName; });
  auto root = tools::GetUtf7SharedRoot(ctx, sdbPluginRoot, domain);
  if (!root) return Fail(trace::Trace(root.error()));
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  for (const auto& f : *folders) {
    // A folder reached through several grants may come back more than once; insert reports a
    // repeat, and the first occurrence keeps its sorted place.
    if (taken.insert(f.Name).second) names.push_back(*root + "." + f.Name);
  }
  return names;
}

Result<bool> HasSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view name, std::string_view email) {
  auto groups = userdb::GetUserGroups(ctx, email);
  if (!groups) return Fail(trace::Trace(groups.error()));
  // Takes the name without the root, as NameIsSharedSubfolder returns it.
  auto has = sql::HasSharedFolderAccess(ctx, pools, domain, email, name, *groups);
  if (!has) return Fail(trace::Trace(has.error()));
  return *has;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sharing
