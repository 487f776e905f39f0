// The new-mailbox hooks against a real main storage database: what they make, that they make it
// once when a mailbox's first openings run at once, and that an existing one is kept.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/boxes/inbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

using sql::kDomain;
using Strings = std::vector<std::string>;

// Both readers join each item to its grants, so they return one line per grant and nothing for an
// item that has none; lines come in id order.
class InboxHooksTest : public sql::StorageSQLTest {
protected:
  // Every hook in its order, as an opening runs them.
  Status runHooks(const mailboxRef& mb) {
    for (const auto& [name, hook] : GetInboxHooks()) {
      // Stopping at the first failure mirrors GetInbox, so a later hook never runs after a failed
      // one.
      if (auto st = hook(ctx, mb); !st) return st;
    }
    return {};
  }
  // "name|from|to|freebusy|color|notify|domain|owner|owner?|permissions|group?" of every calendar.
  Strings calendars() {
    // The booleans come out as true or false, and an empty colour leaves two bars side by side.
    return column(
        "select c.name || '|' || c.show_from_n_weeks || '|' || c.show_to_n_weeks || '|' || c.allow_freebusy || '|' || "
        "c.color || '|' || c.notify_all_with_access || '|' || a.domain || '|' || a.access_to || '|' || a.is_owner || "
        "'|' || a.permissions || '|' || a.is_group from cals_calendars c join cals_calendars_access a on a.cal_id = "
        "c.id order by c.id");
  }
  Strings books() {
    return column(
        "select b.name || '|' || a.domain || '|' || a.access_to || '|' || a.is_owner || '|' || a.permissions || '|' "
        "|| a.is_group from books_books b join books_books_access a on a.book_id = b.id order by b.id");
  }
};

TEST_F(InboxHooksTest, TheHooksRunCalendarThenBook) {
  Strings names;
  for (const auto& hook : GetInboxHooks()) names.emplace_back(hook.first);
  EXPECT_EQ(names, (Strings{"addDefaultCalendar", "addDefaultBook"}));
}

// Runs that miss on the unlocked test queue on the advisory lock and test again under it, so the
// first creates and the rest find its row.
TEST_F(InboxHooksTest, ParallelFirstOpeningsMakeOneCalendarAndOneBook) {
  const std::string address = "bob@example.org";
  const std::string prefix = tools::GetPrefix(address);
  const mailboxRef mb{*pools, kDomain, address, prefix};
  // Another mailbox first, so that the pool's connections are open when the race starts.
  ASSERT_TRUE(runHooks({*pools, kDomain, "eve@example.org", tools::GetPrefix("eve@example.org")}));
  // Removes what the warm-up made, so that the lists below can hold only bob's rows.
  exec("delete from cals_calendars");
  exec("delete from books_books");
  std::vector<Status> results(8);
  // The count must equal the number of threads: with fewer arrivals every thread would wait
  // forever.
  std::latch start(static_cast<std::ptrdiff_t>(results.size()));
  {
    // Leaving this block joins the threads, so the results are complete before they are read; each
    // thread writes only its own element.
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        result = runHooks(mb);
      });
    }
  }
  for (const auto& st : results) EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calendars(), (Strings{"Персональный|0|0|true||false|example.org|bob@example.org|true|all|false"}));
  EXPECT_EQ(books(), (Strings{"Персональная|example.org|bob@example.org|true|all|false"}));
}

TEST_F(InboxHooksTest, AnOwnedCalendarOrBookOfThatNameIsKeptAndAMissingOneMade) {
  const std::string prefix = tools::GetPrefix("bob@example.org");
  ASSERT_TRUE(runHooks({*pools, kDomain, "bob@example.org", prefix}));
  // Another owner's calendar of that name, or a grant short of ownership, is not the mailbox's.
  ASSERT_TRUE(runHooks({*pools, kDomain, "eve@example.org", tools::GetPrefix("eve@example.org")}));
  // Eve's calendar stays but no longer counts as hers, while bob keeps his calendar and loses only
  // his book.
  exec("update cals_calendars_access set is_owner = false where access_to = 'eve@example.org'");
  exec("delete from books_books where id in (select book_id from books_books_access where access_to = "
       "'bob@example.org')");
  ASSERT_TRUE(runHooks({*pools, kDomain, "bob@example.org", prefix}));
  ASSERT_TRUE(runHooks({*pools, kDomain, "eve@example.org", tools::GetPrefix("eve@example.org")}));
  // Bob's calendar is untouched; eve's demoted one stays and a second, owned one follows it.
  EXPECT_EQ(column("select a.access_to || ' ' || a.is_owner from cals_calendars_access a order by a.cal_id"),
            (Strings{"bob@example.org true", "eve@example.org false", "eve@example.org true"}));
  // Eve's book is the one from the first run; bob's was made anew, so its higher id puts it last.
  EXPECT_EQ(column("select a.access_to from books_books_access a order by a.book_id"),
            (Strings{"eve@example.org", "bob@example.org"}));
}

TEST_F(InboxHooksTest, AFailingCalendarHookEndsTheRunBeforeTheBook) {
  // With the table gone the calendar hook's first existence query already fails, before any lock
  // or insert.
  exec("alter table cals_calendars rename to cals_calendars_gone");
  const std::string prefix = tools::GetPrefix("bob@example.org");
  const Status st = runHooks({*pools, kDomain, "bob@example.org", prefix});
  ASSERT_FALSE(st);
  // The table's name in the message ties the failure to the rename rather than to some other
  // error.
  EXPECT_NE(st.error().Message().find("cals_calendars"), std::string::npos) << st.error().Message();
  EXPECT_EQ(books(), Strings{});
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
