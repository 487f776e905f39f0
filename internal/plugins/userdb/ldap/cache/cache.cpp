/*
 * Sets up the LDAP answer caches and their expiry. The constructor only fixes each cache's
 * options; NewCache then starts the nine expiry loops on the caller's context before the holder is
 * handed out.
 */
#include "internal/plugins/userdb/ldap/cache/cache.hpp"

namespace vesk::plugins::userdb::ldap::cache {

using lapsekeep::WithClock;
using lapsekeep::WithDisableTouchOnHit;

// The clock is copied into each cache instead of moved, because the initialisers that follow still
// need it. A null clock is passed on as it is.
Holder::Holder(std::shared_ptr<const lapsekeep::Clock> clock)
    : AuthCache({WithDisableTouchOnHit(), WithClock(clock)}),
      UbeCache({WithDisableTouchOnHit(), WithClock(clock)}),
      EaCache({WithDisableTouchOnHit(), WithClock(clock)}),
      NeCache({WithDisableTouchOnHit(), WithClock(clock)}),
      UqCache({WithDisableTouchOnHit(), WithClock(clock)}),
      GroupListCache({WithClock(clock)}),
      UserIsMemberOfCache({WithDisableTouchOnHit(), WithClock(clock)}),
      UserGroupsCache({WithDisableTouchOnHit(), WithClock(clock)}),
      GALCache({WithClock(clock)}) {}

std::shared_ptr<Holder> NewCache(const Context& ctx, std::shared_ptr<const lapsekeep::Clock> clock) {
  auto h = std::make_shared<Holder>(std::move(clock));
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
