#include "internal/plugins/userdb/ldap/cache/cache.hpp"

namespace vesk::plugins::userdb::ldap::cache {

using lapsekeep::WithDisableTouchOnHit;

Holder::Holder()
    : AuthCache({WithDisableTouchOnHit()}),
      UbeCache({WithDisableTouchOnHit()}),
      EaCache({WithDisableTouchOnHit()}),
      NeCache({WithDisableTouchOnHit()}),
      UqCache({WithDisableTouchOnHit()}),
      UserIsMemberOfCache({WithDisableTouchOnHit()}),
      UserGroupsCache({WithDisableTouchOnHit()}) {}

std::shared_ptr<Holder> NewCache(const Context& ctx) {
  auto h = std::make_shared<Holder>();
  h->AuthCache.Start(ctx);
  h->UbeCache.Start(ctx);
  h->EaCache.Start(ctx);
  h->NeCache.Start(ctx);
  h->UqCache.Start(ctx);
  h->GroupListCache.Start(ctx);
  h->UserIsMemberOfCache.Start(ctx);
  h->UserGroupsCache.Start(ctx);
  h->GALCache.Start(ctx);
  return h;
}

}  // namespace vesk::plugins::userdb::ldap::cache
