// The directory's walks over nested groups: what an address delivers to, and which groups hold a
// user. Each call reads the database afresh, statement by statement, without a transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/userdb/pgsql/pool/pool.hpp"

namespace vesk::plugins::userdb::pgsql::funcs {

// The final addresses of `address` (trimmed and lower-cased first), sorted byte-wise, each once:
// a redirect's destinations, each that is a group's main address replaced by the group's members;
// a group's member users' main addresses, nested groups included; a user's main address for one
// of its alternates. A group counts once per call, so groups that contain themselves or each
// other end the descent. An address nobody holds, and a user's main address, give an empty list.
// A member user without a main address fails with pgdb::ErrNoRows; every failure is traced.
Result<std::vector<std::string>> ExpandAlias(const Context& ctx, pool::Pool& registry, std::string_view sourceID,
                                             std::string_view address);

// The names of the groups that hold the user whose main address is exactly `address`, directly
// or through nested groups, sorted byte-wise, each once. No such user: an empty list. The main
// address of a group or a redirect fails (sql::GetUserIDByEmail).
Result<std::vector<std::string>> UserGroups(const Context& ctx, pool::Pool& registry, std::string_view sourceID,
                                            std::string_view address);

}  // namespace vesk::plugins::userdb::pgsql::funcs
