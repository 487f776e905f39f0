// A source's LDAP settings record in the active settings store: the one reader every part of the
// LDAP directory uses, and the walks that write and delete the record's 42 keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/userdb/ldap/structs/structs.hpp"

namespace vesk::plugins::userdb::ldap::tools {

// Lifetimes below these mean the defaults; an empty TLS version means the newest.
inline constexpr int64_t kMinCacheTTL = 10;           // seconds
inline constexpr int64_t kDefaultGALCacheTTL = 1440;  // minutes
inline constexpr std::string_view kDefaultTLSMinVer = "1.3";

// The record of the source listed under "<root>|SourceIDs": its 42 keys
// "<root>|<source id>|<field>" read in a fixed order, unset keys as 0, "", false or an empty list;
// CacheTTL raised to 10, an empty ConnectTLSMinVer read as "1.3", a GALCacheTTL below 1 read as
// 1440. An unlisted source fails with plugin_errors::ErrNoSuchID, traced; the first failed read
// ends the walk, traced.
Result<structs::LdapConnectionParams> GetSettings(const Context& ctx, std::string_view root,
                                                  std::string_view sourceId);

// Writes the 42 keys one at a time in a fixed order, exactly as given; the first failure ends
// the walk, traced, and the keys written before it stay written.
Status WriteSettings(const Context& ctx, std::string_view root, std::string_view sourceId,
                     const structs::LdapConnectionParams& params);

// Deletes the 42 keys one at a time; the first failure ends the walk, traced.
Status DeleteSettings(const Context& ctx, std::string_view root, std::string_view sourceId);

}  // namespace vesk::plugins::userdb::ldap::tools
