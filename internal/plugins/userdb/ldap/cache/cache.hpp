// The nine expiring caches of the LDAP directory's answers. Every entry gets its lifetime when it
// is stored (the source's cache time, or the GAL cache time); none has a default lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/types/directory.hpp"
#include "lapsekeep/cache.hpp"

namespace vesk::plugins::userdb::ldap::cache {

// The cached result of one authentication.
struct AuthData {
  bool Res = false;            // authenticated
  bool IsMaster = false;       // a master user
  bool MasterChecked = false;  // the master test was asked for when the entry was made

  friend bool operator==(const AuthData&, const AuthData&) = default;
};

// Reads leave an entry's expiry alone, except in GroupListCache and GALCache, where every hit
// moves it to now plus the entry's lifetime.
struct Holder {
  // Entries expire by `clock`; the steady clock when it is null.
  explicit Holder(std::shared_ptr<const lapsekeep::Clock> clock = nullptr);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  lapsekeep::Cache<AuthData> AuthCache;
  lapsekeep::Cache<std::string> UbeCache;
  lapsekeep::Cache<std::vector<std::string>> EaCache;
  lapsekeep::Cache<std::string> NeCache;
  lapsekeep::Cache<int64_t> UqCache;
  lapsekeep::Cache<std::vector<std::string>> GroupListCache;
  lapsekeep::Cache<bool> UserIsMemberOfCache;
  lapsekeep::Cache<std::vector<std::string>> UserGroupsCache;
  // The whole list under "<source id>|", one address's entry (or none) as a list of one.
  lapsekeep::Cache<std::vector<std::optional<types::GALObjectInfo>>> GALCache;
};

// New, empty caches whose expiry loops run until `ctx` ends (or the holder is destroyed); a
// stopped cache keeps its entries, and lookups still never return an expired one. Entries
// expire by `clock` (tests move a manual clock by hand); the steady clock when null.
std::shared_ptr<Holder> NewCache(const Context& ctx,
                                 std::shared_ptr<const lapsekeep::Clock> clock = nullptr);

}  // namespace vesk::plugins::userdb::ldap::cache
