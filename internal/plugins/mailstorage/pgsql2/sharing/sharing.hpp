// Shared folders as a user sees them: below the domain's shared root inside the user's own folder
// tree, listed and opened by the user's grants.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sharing {

// Whether the client folder `name` lies below the domain's shared root: it begins with the root
// in modified UTF-7 and "." (bytes compared exactly). True and the name below the root (empty for
// the root and "." alone), or false and `name` as given. A settings error comes back traced.
Result<std::pair<bool, std::string>> NameIsSharedSubfolder(const Context& ctx, std::string_view sdbPluginRoot,
                                                           std::string_view domain, std::string_view name);

// The client folder name of the shared folder `name`: the root in modified UTF-7, "." and `name`.
Result<std::string> SharedSubFolderToName(const Context& ctx, std::string_view sdbPluginRoot,
                                          std::string_view domain, std::string_view name);

// The client names of the shared folders `email` may see (as creator, by address, or by one of
// the groups the user directory gives), ordered by their UTF-8 names, each once. The directory's
// error (no source for the domain) and database errors come back traced.
Result<std::vector<std::string>> List(const Context& ctx, pool::Pool& pools, std::string_view sdbPluginRoot,
                                      std::string_view domain, std::string_view email);

// Whether `email` may open the shared folder `name` (its name below the root).
Result<bool> HasSharedFolderAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view name, std::string_view email);

}  // namespace vesk::plugins::mailstorage::pgsql2::sharing
