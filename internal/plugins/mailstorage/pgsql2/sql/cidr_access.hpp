// IP access pools (named lists of addresses and prefixes) and policies (the pools bound to a
// group) of a mail domain, on its main storage database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/storage.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Creates the domain's pool of that name, or gives an existing one the new list (its id and
// creation time stay). The record's ID and Domain are not used.
Status AddCIDRAccessPool(const Context& ctx, pool::Pool& pools, std::string_view domain,
                         const types::CIDRAccessPool& pool);
// The list of the domain's pool `pool.ID`; the name never changes. Another domain's id, like an
// unknown one, changes nothing and is no error.
Status UpdateCIDRAccessPool(const Context& ctx, pool::Pool& pools, std::string_view domain,
                            const types::CIDRAccessPool& pool);
// Deletes the domain's pool and every policy row naming it.
Status DeleteCIDRAccessPool(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t id);
// One page of the domain's pools, newest first, searched by name; and the number of all matches.
Result<std::pair<std::vector<types::CIDRAccessPool>, int64_t>> GetCIDRAccessPools(const Context& ctx,
                                                                                  pool::Pool& pools,
                                                                                  std::string_view domain,
                                                                                  const types::Pagination& page);
// Replaces the pools bound to the group in one transaction. An empty list, an unknown pool or one
// listed twice fails and leaves the group's pools as they were.
Status AddCIDRAccessPolicy(const Context& ctx, pool::Pool& pools, std::string_view domain,
                           const types::CIDRAccessPolicy& policy);
// Unbinds every pool of the group.
Status DeleteCIDRAccessPolicy(const Context& ctx, pool::Pool& pools, std::string_view domain,
                              std::string_view group);
// One page of the groups (searched by name, in name order), each with the ID and Name of its
// pools; and the number of all matching groups.
Result<std::pair<std::vector<types::CIDRAccessPolicy>, int64_t>> GetCIDRAccessPolicyList(
    const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Pagination& page);
// The groups that have a policy, in no fixed order.
Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx, pool::Pool& pools, std::string_view domain);
// Every group with a policy and the address texts of its pools as stored, each text once (its
// first place kept).
Result<std::map<std::string, std::vector<std::string>>> GetCIDRAccessAllIPs(const Context& ctx, pool::Pool& pools,
                                                                             std::string_view domain);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
