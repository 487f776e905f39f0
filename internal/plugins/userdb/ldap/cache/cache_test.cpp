/*
 * Checks when cache entries expire: which caches extend an entry on a hit, whether lifetimes still
 * hold once the loops' context is cancelled, and whether a supplied clock governs expiry. The
 * first two tests sleep for short real times, while the last steps a manual clock.
 */
#include "internal/plugins/userdb/ldap/cache/cache.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::plugins::userdb::ldap::cache {
namespace {

using namespace std::chrono_literals;

// Whether a hit moved the entry's expiry.
template <typename V>
bool TouchesOnHit(lapsekeep::Cache<V>& c) {
  // The expiry is copied out before the lookup, so that a hit which moves it can be compared with
  // the old value.
  const auto before = c.Set("k", V{}, 1h)->ExpiresAt();
  // Without a pause both readings of the clock could be equal, and the strict comparison below
  // would miss a touch.
  std::this_thread::sleep_for(2ms);
  const auto item = c.Get("k");
  return item && item->ExpiresAt() > before;
}

TEST(HolderTest, OnlyTheGroupListAndGALCachesAreTouchedOnHit) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto h = NewCache(ctx);
  EXPECT_FALSE(TouchesOnHit(h->AuthCache));
  EXPECT_FALSE(TouchesOnHit(h->UbeCache));
  EXPECT_FALSE(TouchesOnHit(h->EaCache));
  EXPECT_FALSE(TouchesOnHit(h->NeCache));
  EXPECT_FALSE(TouchesOnHit(h->UqCache));
  EXPECT_TRUE(TouchesOnHit(h->GroupListCache));
  EXPECT_FALSE(TouchesOnHit(h->UserIsMemberOfCache));
  EXPECT_FALSE(TouchesOnHit(h->UserGroupsCache));
  EXPECT_TRUE(TouchesOnHit(h->GALCache));
  cancel();
}

TEST(HolderTest, EntriesExpireByTheirOwnLifetimeAlsoAfterTheLoopsStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto h = NewCache(ctx);
  h->AuthCache.Set("s|u|digest", AuthData{.Res = true, .IsMaster = false, .MasterChecked = true},
                   20ms);
  ASSERT_NE(h->AuthCache.Get("s|u|digest"), nullptr);
  EXPECT_TRUE(h->AuthCache.Get("s|u|digest")->Value().Res);
  cancel();
  // Twice the 20 ms lifetime, with the loop already cancelled: the lookup itself has to reject the
  // entry.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(h->AuthCache.Get("s|u|digest"), nullptr);
}

TEST(HolderTest, EntriesFollowTheGivenClock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto clock = std::make_shared<testsupport::manualclock::ManualClock>();
  const auto h = NewCache(ctx, clock);
  h->UbeCache.Set("s|a@b.c", "A@b.c", 10s);
  h->GALCache.Set("s|", {std::nullopt}, 10s);
  clock->Advance(6s);
  EXPECT_EQ(h->UbeCache.Get("s|a@b.c")->Value(), "A@b.c");
  EXPECT_NE(h->GALCache.Get("s|"), nullptr);  // touched: now lives until 16 s
  // The clock is now at 12 s. The first entry ended at 10 s, and the GAL hit below moves that
  // entry's end from 16 s to 22 s.
  clock->Advance(6s);
  EXPECT_EQ(h->UbeCache.Get("s|a@b.c"), nullptr);
  EXPECT_NE(h->GALCache.Get("s|"), nullptr);
  // 12 s plus 11 s is 23 s, one second past the GAL entry's last extension.
  clock->Advance(11s);
  EXPECT_EQ(h->GALCache.Get("s|"), nullptr);
  cancel();
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::cache
