/*
 * Holds a settings store to one set of answers about failed-login counters, bans and login
 * sessions, and checks that concurrent callers neither lose a count nor share a token. RunAll
 * passes the same target to the cases one after another, so they share its rows: a case that
 * counts the whole ban list relies on the earlier ones having cleaned up. The target's hooks shift
 * stored times, read their age and set the clock, which lets a case cover days without waiting.
 * The two concurrency checks stand outside the table and spread their threads over several store
 * objects that must work on the same data.
 */
#include "internal/testsupport/securitytable/securitytable.hpp"

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::testsupport::securitytable {

namespace {

using common::timeutil::Time;
using Page = std::pair<std::vector<std::string>, int64_t>;

// An Error that tests false carries nothing to print, so it is answered before UnTrace is reached.
std::string Text(const Error& err) { return err ? common::trace::UnTrace(err).Message() : "no error"; }

// "10.0.0.<n>" for n in [from, to], in that order.
std::vector<std::string> Addresses(std::initializer_list<std::pair<int, int>> ranges) {
  std::vector<std::string> out;
  for (const auto& [from, to] : ranges) {
    for (int n = from; n <= to; ++n) out.push_back(fmt::format("10.0.0.{}", n));
  }
  return out;
}

void FailedLoginsCountFromOneAgainAfterRemove(const Context& ctx, const Target& t) {
  const auto list = t.store->GetFailedAuthList(ctx);
  // The second address comes between failures of the first: it must start at 1, and the first must
  // then go on to 3, which a counter shared by both would not give.
  const std::vector<std::pair<std::string, int64_t>> steps = {
      {"192.0.2.1", 1}, {"192.0.2.1", 2}, {"192.0.2.2", 1}, {"192.0.2.1", 3}};
  for (const auto& [ip, want] : steps) {
    auto n = list->IncreaseCount(ctx, ip);
    ASSERT_TRUE(n) << Text(n.error());
    EXPECT_EQ(*n, want) << ip;
  }
  // Each failure moves the counter's time to now.
  t.backdate("failed_auth", "192.0.2.1", 3600);
  // Whole minutes absorb the run time: an age of 3600 to 3659 seconds gives 60. A missing counter
  // gives -1 / 60 = 0 and fails.
  EXPECT_EQ(t.age("failed_auth", "192.0.2.1").value_or(-1) / 60, 60);
  // An hour without failures does not reset the counter; it goes on from 3 to 4.
  EXPECT_EQ(list->IncreaseCount(ctx, "192.0.2.1").value_or(0), 4);
  EXPECT_LE(t.age("failed_auth", "192.0.2.1").value_or(-1), 2);

  ASSERT_TRUE(list->Remove(ctx, "192.0.2.1"));
  // No age at all means that the entry is gone, not merely set to zero.
  EXPECT_FALSE(t.age("failed_auth", "192.0.2.1"));
  EXPECT_TRUE(list->Remove(ctx, "192.0.2.1")) << "removing an absent counter succeeds";
  EXPECT_EQ(list->IncreaseCount(ctx, "192.0.2.1").value_or(0), 1);
  EXPECT_EQ(list->IncreaseCount(ctx, "192.0.2.2").value_or(0), 2) << "the other address kept its count";
  EXPECT_TRUE(list->Remove(ctx, "192.0.2.1"));
  EXPECT_TRUE(list->Remove(ctx, "192.0.2.2"));
}

void RenewingABanMovesItsTimeAndOldBansStay(const Context& ctx, const Target& t) {
  const auto list = t.store->GetBanList(ctx);
  ASSERT_TRUE(list->BanOrUpdateBanTime(ctx, "198.51.100.1"));
  // The fallback is the opposite of the wanted answer, here and in the checks below, so a failed
  // call cannot pass for a correct one.
  EXPECT_EQ(list->IsBanned(ctx, "198.51.100.1").value_or(false), true);
  EXPECT_EQ(list->IsBanned(ctx, "198.51.100.10").value_or(true), false) << "exact address only";
  // The banned address begins with this text, and the one checked before begins with the banned
  // address, so a prefix match in either direction would show.
  EXPECT_EQ(list->IsBanned(ctx, "198.51.100").value_or(true), false);

  t.backdate("banned", "198.51.100.1", 30 * 86400);
  EXPECT_EQ(list->IsBanned(ctx, "198.51.100.1").value_or(false), true) << "a ban of any age holds";
  // In whole hours 30 days are 720; asking IsBanned must not have refreshed the time.
  EXPECT_EQ(t.age("banned", "198.51.100.1").value_or(-1) / 3600, 30 * 24);

  ASSERT_TRUE(list->BanOrUpdateBanTime(ctx, "198.51.100.1"));
  EXPECT_LE(t.age("banned", "198.51.100.1").value_or(-1), 2) << "renewed now";
  auto page = list->GetBannedPage(ctx, "", 1, 10);
  ASSERT_TRUE(page) << Text(page.error());
  EXPECT_EQ(*page, (Page{{"198.51.100.1"}, 1})) << "renewing made no second row";

  // Leaves the ban list empty, which the paging case needs for its total of 25.
  ASSERT_TRUE(list->UnBan(ctx, "198.51.100.1"));
  EXPECT_EQ(list->IsBanned(ctx, "198.51.100.1").value_or(true), false);
  EXPECT_TRUE(list->UnBan(ctx, "198.51.100.1")) << "unbanning an address without a ban succeeds";
}

void PagesOfBansComeNewestFirst(const Context& ctx, const Target& t) {
  const auto list = t.store->GetBanList(ctx);
  // 10.0.0.1 is the newest ban, 10.0.0.25 the oldest.
  for (int n = 1; n <= 25; ++n) {
    const std::string ip = fmt::format("10.0.0.{}", n);
    ASSERT_TRUE(list->BanOrUpdateBanTime(ctx, ip));
    t.backdate("banned", ip, 100 + 10 * n);
  }
  const struct {
    std::string search;
    int64_t pageNum, pageSize;
    std::vector<std::string> want;
  } pages[] = {
      {"", 0, 10, Addresses({{1, 10}})},
      {"", 1, 10, Addresses({{1, 10}})},
      {"", 2, 10, Addresses({{11, 20}})},
      {"", 3, 10, Addresses({{21, 25}})},
      {"", 4, 10, {}},
      {"", 1, 0, {}},
      {"10.0.0.1", 1, 100, Addresses({{1, 1}, {10, 19}})},
      {"10.0.0.1", 2, 5, Addresses({{14, 18}})},
      {"0.0.2_", 0, 100, Addresses({{20, 25}})},  // "_" matches one character
      {"0.%.3", 0, 100, Addresses({{3, 3}})},     // "%" matches any run
      {"no-such-address", 1, 10, {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(fmt::format("GetBannedPage({:?}, {}, {})", p.search, p.pageNum, p.pageSize));
    auto got = list->GetBannedPage(ctx, p.search, p.pageNum, p.pageSize);
    ASSERT_TRUE(got) << Text(got.error());
    EXPECT_EQ(*got, (Page{p.want, 25})) << "the total counts every ban, whatever the search";
  }

  // A page of the newest-first order of the matching bans.
  ASSERT_TRUE(list->UnBanContains(ctx, "10.0.0.", 1, 5));
  // The five newest matches, .1 to .5, are gone, and 20 bans remain.
  EXPECT_EQ(list->GetBannedPage(ctx, "", 1, 100).value_or(Page{}), (Page{Addresses({{6, 25}}), 20}));
  ASSERT_TRUE(list->UnBanContains(ctx, "0.0.1", 2, 3));
  // With .1 already removed, "0.0.1" matches .10 to .19. Page 2 of size 3 is .13 to .15, so 20 - 3
  // = 17 remain.
  EXPECT_EQ(list->GetBannedPage(ctx, "", 1, 100).value_or(Page{}),
            (Page{Addresses({{6, 12}, {16, 25}}), 17}));
  // Page 0: every match.
  ASSERT_TRUE(list->UnBanContains(ctx, "0.0.2", 0, 3));
  // The page size of 3 did not limit the removal: .20 to .25 went together, 17 - 6 = 11. Unlike in
  // GetBannedPage, page 0 is not the first page here.
  EXPECT_EQ(list->GetBannedPage(ctx, "", 1, 100).value_or(Page{}), (Page{Addresses({{6, 12}, {16, 19}}), 11}));
  ASSERT_TRUE(list->UnBanContains(ctx, "", 0, 0));
  // The wanted page is itself empty, so the fallback has to be something else for a failed call to
  // be noticed.
  EXPECT_EQ(list->GetBannedPage(ctx, "", 0, 100).value_or(Page{{"?"}, -1}), (Page{{}, 0}));
}

void SessionsServeTheirTokenOnce(const Context& ctx, const Target& t) {
  const Time now = Time::FromUnix(1'780'000'000, 0, common::timeutil::LocalOffsetAt(1'780'000'000));
  // The clock must be set before the first session is made, since CreatedAt and ExpiresIn are
  // compared with this exact time.
  t.setNow(now);
  auto first = t.store->CreateAuthSession(ctx, "ann@example.org", "fp-1", "crypted-1", true, "192.0.2.7");
  ASSERT_TRUE(first) << Text(first.error());
  auto second = t.store->CreateAuthSession(ctx, "ann@example.org", "fp-2", "crypted-2", false, "192.0.2.8");
  ASSERT_TRUE(second) << Text(second.error());
  auto other = t.store->CreateAuthSession(ctx, "Bob@example.org", "fp-3", "crypted-3", false, "192.0.2.9");
  ASSERT_TRUE(other) << Text(other.error());

  // A session just created reports no row id; a positive one appears when it is read back by
  // TakeAuthSession.
  EXPECT_EQ(first->ID, 0);
  EXPECT_EQ(first->Email, "ann@example.org");
  EXPECT_EQ(first->Fingerprint, "fp-1");
  EXPECT_EQ(first->PasswordCrypted, "crypted-1");
  EXPECT_TRUE(first->IsAdmin);
  EXPECT_EQ(first->IP, "192.0.2.7");
  EXPECT_EQ(first->CreatedAt, now);
  // Despite its name, ExpiresIn holds a point in time, not a duration: the creation time moved on
  // by seven days.
  EXPECT_EQ(first->ExpiresIn, common::timeutil::AddLocalDays(now, 7));
  // The token is a random (version 4) UUID in lower case: the third group starts with 4, the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(first->RefreshToken, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << first->RefreshToken;
  EXPECT_NE(first->RefreshToken, second->RefreshToken);

  EXPECT_EQ(t.store->CountAuthSessions(ctx, "ann@example.org").value_or(-1), 2);
  EXPECT_EQ(t.store->CountAuthSessions(ctx, "ANN@example.org").value_or(-1), 0) << "addresses compare exactly";

  // Taking reads the session and removes it in one call, so the count for this address falls from
  // 2 to 1 further down.
  auto taken = t.store->TakeAuthSession(ctx, first->RefreshToken);
  ASSERT_TRUE(taken) << Text(taken.error());
  EXPECT_GT(taken->ID, 0);
  EXPECT_EQ(taken->Email, first->Email);
  EXPECT_EQ(taken->RefreshToken, first->RefreshToken);
  EXPECT_EQ(taken->Fingerprint, first->Fingerprint);
  EXPECT_EQ(taken->PasswordCrypted, first->PasswordCrypted);
  EXPECT_EQ(taken->IsAdmin, true);
  EXPECT_EQ(taken->IP, first->IP);
  EXPECT_EQ(taken->ExpiresIn, first->ExpiresIn);

  auto again = t.store->TakeAuthSession(ctx, first->RefreshToken);
  ASSERT_FALSE(again) << "a token serves once";
  EXPECT_TRUE(t.notFound(again.error())) << Text(again.error());
  // A well-formed token that was not issued gets the same kind of error as one already used, so a
  // caller cannot tell the two apart by notFound.
  auto unknown = t.store->TakeAuthSession(ctx, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(t.notFound(unknown.error())) << Text(unknown.error());
  EXPECT_EQ(t.store->CountAuthSessions(ctx, "ann@example.org").value_or(-1), 1);

  ASSERT_TRUE(t.store->DropAuthSessions(ctx, "ann@example.org"));
  EXPECT_EQ(t.store->CountAuthSessions(ctx, "ann@example.org").value_or(-1), 0);
  EXPECT_TRUE(t.store->DropAuthSessions(ctx, "ann@example.org")) << "an address without sessions";
  EXPECT_EQ(t.store->CountAuthSessions(ctx, "Bob@example.org").value_or(-1), 1) << "other addresses keep theirs";
  // Takes the last remaining session, so the case leaves none behind.
  auto bobs = t.store->TakeAuthSession(ctx, other->RefreshToken);
  ASSERT_TRUE(bobs) << Text(bobs.error());
  EXPECT_FALSE(bobs->IsAdmin);
}

void ExpiredSessionsStayUntilThePurge(const Context& ctx, const Target& t) {
  const Time created = Time::FromUnix(1'780'000'000, 0, common::timeutil::LocalOffsetAt(1'780'000'000));
  t.setNow(created);
  auto a = t.store->CreateAuthSession(ctx, "old@example.org", "fp", "pw", false, "192.0.2.1");
  auto b = t.store->CreateAuthSession(ctx, "old@example.org", "fp", "pw", false, "192.0.2.1");
  ASSERT_TRUE(a && b);
  // Eight days is one more than a session lasts: the first two are expired by then, while the one
  // created next has its full week ahead.
  const Time later = created.Add(std::chrono::hours(8 * 24));
  t.setNow(later);
  auto fresh = t.store->CreateAuthSession(ctx, "old@example.org", "fp", "pw", false, "192.0.2.1");
  ASSERT_TRUE(fresh) << Text(fresh.error());

  // The store leaves the expiry to its caller until the purge runs.
  EXPECT_EQ(t.store->CountAuthSessions(ctx, "old@example.org").value_or(-1), 3);
  // An expired session is still handed out as a success, so the caller has to compare ExpiresIn
  // with the current time itself.
  auto expired = t.store->TakeAuthSession(ctx, a->RefreshToken);
  ASSERT_TRUE(expired) << Text(expired.error());
  EXPECT_LT(expired->ExpiresIn, later);

  ASSERT_TRUE(t.dropExpired(ctx));
  // Of three sessions one was taken and one purged, which leaves the fresh one.
  EXPECT_EQ(t.store->CountAuthSessions(ctx, "old@example.org").value_or(-1), 1);
  auto purged = t.store->TakeAuthSession(ctx, b->RefreshToken);
  ASSERT_FALSE(purged);
  EXPECT_TRUE(t.notFound(purged.error())) << Text(purged.error());
  EXPECT_TRUE(t.store->TakeAuthSession(ctx, fresh->RefreshToken)) << "a session within its week stays";
}

}  // namespace

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"FailedLoginsCountFromOneAgainAfterRemove", FailedLoginsCountFromOneAgainAfterRemove},
      {"RenewingABanMovesItsTimeAndOldBansStay", RenewingABanMovesItsTimeAndOldBansStay},
      {"PagesOfBansComeNewestFirst", PagesOfBansComeNewestFirst},
      {"SessionsServeTheirTokenOnce", SessionsServeTheirTokenOnce},
      {"ExpiredSessionsStayUntilThePurge", ExpiredSessionsStayUntilThePurge},
  };
  return cases;
}

// A failed ASSERT leaves just the case it stands in; the loop goes on with the next, which then
// meets whatever rows the failed case had not removed.
void RunAll(const Context& ctx, const Target& target) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    c.run(ctx, target);
  }
}

// The address must have no counter beforehand, because the counts are expected to start at 1, and
// `stores` must not be empty, because threads are assigned by remainder: with two stores, threads
// 0 and 2 share the first.
void ExpectEachFailureCountedOnce(const Context& ctx, const std::vector<std::shared_ptr<settingsdb::Plugin>>& stores,
                                  std::string_view ip, int threads, int calls) {
  // Sized before the threads start and not resized later; each thread appends to its own inner
  // vector, so no lock is needed.
  std::vector<std::vector<int64_t>> seen(static_cast<size_t>(threads));
  {
    // The jthreads join when this block ends, so the counts are read after the last thread has
    // finished.
    std::vector<std::jthread> running;
    for (int i = 0; i < threads; ++i) {
      running.emplace_back([&, i] {
        const auto list = stores[static_cast<size_t>(i) % stores.size()]->GetFailedAuthList(ctx);
        for (int n = 0; n < calls; ++n) {
          auto count = list->IncreaseCount(ctx, ip);
          if (!count) {
            ADD_FAILURE() << count.error().Message();
            // Stopping early harms no other thread, and the counts not made then fail the
            // comparison below as well.
            return;
          }
          seen[static_cast<size_t>(i)].push_back(*count);
        }
      });
    }
  }
  // Multisets keep duplicates, which is how a lost update shows: two threads with two calls each
  // must give 1, 2, 3, 4, whereas an overlapping read and write could give 1, 2, 2, 3.
  std::multiset<int64_t> all, want;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  for (int64_t n = 1; n <= int64_t{threads} * calls; ++n) want.insert(n);
  EXPECT_TRUE(all == want) << "every count from 1 to " << threads * calls << " exactly once; got " << all.size()
                           << " counts, " << std::set<int64_t>(all.begin(), all.end()).size() << " of them distinct";
}

void ExpectEachTokenTakenOnce(const Context& ctx, const std::vector<std::shared_ptr<settingsdb::Plugin>>& stores,
                              int threads, int tokens, const std::function<bool(const Error& err)>& notFound) {
  // Filled completely before the threads start and then only read, so they can share it without a
  // lock.
  std::vector<std::string> made;
  for (int i = 0; i < tokens; ++i) {
    auto s = stores[static_cast<size_t>(i) % stores.size()]->CreateAuthSession(ctx, "race@example.org", "fp", "pw",
                                                                                false, "192.0.2.1");
    ASSERT_TRUE(s) << s.error().Message();
    made.push_back(s->RefreshToken);
  }
  std::vector<std::atomic<int>> winners(static_cast<size_t>(tokens));
  std::atomic<int> losers{0};
  // Lines the threads up again before each token, so that they all try to take the same one at
  // about the same moment.
  std::barrier together(threads);
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        const auto& store = stores[static_cast<size_t>(t) % stores.size()];
        for (size_t i = 0; i < made.size(); ++i) {
          // Every thread has to arrive here once per token. One that left the loop early would
          // keep the others waiting for good, which is why the failure branch below has no return.
          together.arrive_and_wait();
          auto taken = store->TakeAuthSession(ctx, made[i]);
          if (taken) {
            ++winners[i];
            EXPECT_EQ(taken->RefreshToken, made[i]);
          } else if (notFound(taken.error())) {
            ++losers;
          } else {
            // Any other error counts as neither winner nor loser, so it also upsets the totals
            // below.
            ADD_FAILURE() << taken.error().Message();
          }
        }
      });
    }
  }
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(winners[i].load(), 1) << "token " << i;
  // With 8 threads and 5 tokens, for example, 5 takes succeed and 5 * 7 = 35 are told that the
  // token is not found.
  EXPECT_EQ(losers.load(), tokens * (threads - 1));
  // Asked through the first store, although the tokens were created and taken through others too:
  // a removal must be visible to them all. The address must have had no sessions before.
  EXPECT_EQ(stores.front()->CountAuthSessions(ctx, "race@example.org").value_or(-1), 0);
}

}  // namespace vesk::testsupport::securitytable
