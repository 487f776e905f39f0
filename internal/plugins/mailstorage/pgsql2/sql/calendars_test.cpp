// Calendars against a real main storage database: calendars with their owner grants, paging and
// search of the lists, the grants of users and groups, and the calendars a user may see.
#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using common::timeutil::Time;
using Strings = std::vector<std::string>;

// Leaves every field but the id and name at its default. A calendar made here and passed to
// CalsUpdateCalendar therefore also resets the settings it does not mention.
types::Calendar calWith(int64_t id, std::string name = "") {
  types::Calendar c;
  c.Id = id;
  c.Name = std::move(name);
  return c;
}

// Shares the helpers of the calendar tests. Calendars are written through the functions under
// test, while grants are read back with plain SQL, so a mistake in the listing functions cannot
// hide one in the writing functions.
class CalendarsTest : public StorageSQLTest {
protected:
  // A calendar of `owner` on `domain`; its id.
  int64_t addCal(std::string name, std::string owner, std::string_view domain = kDomain) {
    // The settings all differ from their defaults, and the two week counts differ from each other,
    // so a column that is dropped or swapped shows up when the calendar is read back.
    types::Calendar cal = calWith(0, std::move(name));
    cal.ShowFromNWeeks = 2;
    cal.ShowToNWeeks = 3;
    cal.AllowFreebusy = true;
    cal.Color = "#aabbcc";
    types::CalendarAccess owner_{.CalId = 0, .Domain = std::string(domain), .AccessTo = std::move(owner),
                                 .IsOwner = true, .Permissions = "all", .IsGroup = false};
    // The helper returns a value, so it can only use the EXPECT checks; a failed store is reported
    // and the test goes on with whatever id the calendar then has. The id must appear both in the
    // calendar and in its owner grant.
    auto st = CalsAddCalendar(ctx, *pools, cal, owner_);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(cal.Id, owner_.CalId);
    return cal.Id;
  }
  void grant(int64_t cal, std::string to, std::string permissions, bool isGroup, std::string_view domain = kDomain) {
    // A failing ASSERT leaves only this helper, not the test that called it.
    auto st = CalsAddCalendarAccess(ctx, *pools,
                                    {.CalId = cal, .Domain = std::string(domain), .AccessTo = std::move(to),
                                     .IsOwner = false, .Permissions = std::move(permissions), .IsGroup = isGroup});
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Grants of the calendar as "grantee permissions kind", sorted.
  Strings grantsOf(int64_t cal) {
    // The owner flag is looked at before the group flag, so an owner row reads as "owner" whatever
    // its is_group says. Grants of all domains are included, and the domain is not part of the
    // text.
    return column("select access_to || ' ' || permissions || ' ' || "
                  "case when is_owner then 'owner' when is_group then 'group' else 'user' end "
                  "from cals_calendars_access where cal_id = $1 order by 1",
                  {cal});
  }
  // The ids of alice's calendars on that page, in list order, and the total.
  std::pair<std::vector<int64_t>, int64_t> alicePage(const types::Pagination& page, int64_t id = 0) {
    // With the default id 0 the list is not narrowed to one calendar; any other id asks for that
    // calendar alone, and only if alice owns it on kDomain.
    auto got = CalsGetUserCalendars(ctx, *pools, kDomain, "alice@example.org", id, page);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<int64_t> ids;
    if (got) {
      for (const auto& c : got->first) ids.push_back(c.Id);
      return {ids, got->second};
    }
    // After a failed query the caller gets no ids and a total of 0; the failure itself has already
    // been recorded above.
    return {};
  }
};

// Follows one calendar from storing to deletion. The steps depend on each other: the update starts
// from the values addCal wrote, and the last calls need the calendar to be gone.
TEST_F(CalendarsTest, ACalendarIsStoredWithItsOwnerAndReadBack) {
  const int64_t work = addCal("Work", "alice@example.org");
  ASSERT_GT(work, 0);
  EXPECT_EQ(grantsOf(work), (Strings{"alice@example.org all owner"}));
  // Joining a boolean to text in PostgreSQL spells it out as "true" or "false", which is why the
  // expected strings here hold whole words.
  EXPECT_EQ(one("select domain || ' ' || is_group from cals_calendars_access where cal_id = " + std::to_string(work)),
            "example.org false");
  EXPECT_EQ(one("select name || ' ' || show_from_n_weeks || ' ' || show_to_n_weeks || ' ' || allow_freebusy || ' ' || "
                "color || ' ' || notify_all_with_access from cals_calendars where id = " + std::to_string(work)),
            "Work 2 3 true #aabbcc false");

  // Exact name, owner grants of any domain.
  addCal("Remote", "alice@example.org", kOtherDomain);
  // "Remote" is found although the call names kDomain and its owner grant is on kOtherDomain,
  // while "work" is not found because the name is compared with its case.
  EXPECT_TRUE(CalsUserCalendarExist(ctx, *pools, kDomain, "alice@example.org", "Work").value());
  EXPECT_FALSE(CalsUserCalendarExist(ctx, *pools, kDomain, "alice@example.org", "work").value());
  EXPECT_TRUE(CalsUserCalendarExist(ctx, *pools, kDomain, "alice@example.org", "Remote").value());
  EXPECT_FALSE(CalsUserCalendarExist(ctx, *pools, kDomain, "bob@example.org", "Work").value());

  auto got = CalsGetCalendar(ctx, *pools, kDomain, work);
  ASSERT_TRUE(got) << got.error().Message();
  // UpdatedAt stays unset in the expected value because CalsGetCalendar does not read it;
  // otherwise comparing whole calendars would fail on the stored time.
  types::Calendar want = calWith(work, "Work");
  want.ShowFromNWeeks = 2;
  want.ShowToNWeeks = 3;
  want.AllowFreebusy = true;
  want.Color = "#aabbcc";
  EXPECT_EQ(*got, want);
  // The error must be recognisable as the client's no-rows error, so that callers can tell a
  // calendar that does not exist from a query that failed.
  auto missing = CalsGetCalendar(ctx, *pools, kDomain, work + 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::trace::Is(missing.error(), common::pgdb::ErrNoRows));

  // An empty colour stays empty; the change time is set only as asked.
  types::Calendar changed = calWith(work, "Office");
  changed.NotifyAllWithAccess = true;
  ASSERT_TRUE(CalsUpdateCalendar(ctx, *pools, kDomain, changed));
  // The fraction has six digits because a PostgreSQL timestamp keeps microseconds; a finer value
  // would not come back equal.
  const Time stamp = Time::ParseRFC3339("2026-12-17T09:30:15.123456Z").value();
  changed.UpdatedAt = stamp;
  ASSERT_TRUE(CalsUpdateCalendarUpdatedAt(ctx, *pools, kDomain, changed));
  // The brackets make an empty colour visible as "[]". The time is compared as whole microseconds
  // since the epoch: the 123456000 nanoseconds divided by 1000 give 123456, the last six digits on
  // both sides.
  EXPECT_EQ(one("select name || ' ' || show_from_n_weeks || ' ' || show_to_n_weeks || ' ' || allow_freebusy || ' [' || "
                "color || '] ' || notify_all_with_access || ' ' || (extract(epoch from updated_at) * 1000000)::bigint "
                "from cals_calendars where id = " + std::to_string(work)),
            "Office 0 0 false [] true " + std::to_string(stamp.Unix() * 1000000 + stamp.Nanosecond() / 1000));
  // A colour longer than the column fails and changes nothing.
  changed.Color = "#1234567";
  EXPECT_FALSE(CalsUpdateCalendar(ctx, *pools, kDomain, changed));

  // Deleting a calendar takes its grants and objects; the attendee rows of their uids stay.
  grant(work, "bob@example.org", "read", false);
  // The object belongs to the calendar through cal_id, but the attendee row below knows only the
  // object's uid. This is why the two fare differently when the calendar is deleted.
  exec("insert into cals_objects (uid, updated_at, start, \"end\", cal_id) values ('m1', now(), now(), now(), " +
       std::to_string(work) + ")");
  exec("insert into cals_objects_attendees (object_uid, attendee, partstat) values ('m1', 'bob@example.org', 'ACCEPTED')");
  ASSERT_TRUE(CalsDeleteCalendar(ctx, *pools, kDomain, work));
  EXPECT_EQ(one("select count(*) from cals_calendars where id = " + std::to_string(work)), "0");
  EXPECT_TRUE(grantsOf(work).empty());
  EXPECT_EQ(one("select count(*) from cals_objects"), "0");
  EXPECT_EQ(one("select count(*) from cals_objects_attendees where object_uid = 'm1'"), "1");
  // Updating or deleting what is not there succeeds.
  EXPECT_TRUE(CalsDeleteCalendar(ctx, *pools, kDomain, work));
  EXPECT_TRUE(CalsUpdateCalendar(ctx, *pools, kDomain, calWith(work, "x")));
}

// Checks paging, search and the narrowing to one id against a single set of calendars, with
// alice's 25 on kDomain as the full list.
TEST_F(CalendarsTest, UserCalendarsArePagedWithoutOverlapAndSearchedAsTyped) {
  std::vector<int64_t> all;
  // The ids are collected in the order of creation, which must also be the list's order by id. The
  // 22 numbered calendars and the three added below make 25, so pages of 10 end with a short page
  // of 5.
  for (int i = 0; i < 22; ++i) all.push_back(addCal("Cal " + std::to_string(i), "alice@example.org"));
  const int64_t under = addCal("a_b", "alice@example.org");
  const int64_t axb = addCal("AXB", "alice@example.org");
  const int64_t pct = addCal("100%", "alice@example.org");
  all.insert(all.end(), {under, axb, pct});
  // This calendar and the next share the name "a_b" with one of alice's. A search for that name
  // must still give a total of 1, which holds only if both the owner and the domain limit the
  // list.
  const int64_t bobs = addCal("a_b", "bob@example.org");
  addCal("a_b", "alice@example.org", kOtherDomain);  // another domain's owner grant

  struct Case {
    std::string name;
    types::Pagination page;
    int64_t id;
    std::vector<int64_t> want;  // in list order
    int64_t total;
  };
  // A page that holds no rows also reports a total of 0, although 25 calendars exist, so a total
  // of 0 does not prove an empty list. The two wildcard cases have decoys: an unescaped "a_b"
  // would also match "AXB", and an unescaped "0%" would also match "Cal 0", "Cal 10" and "Cal 20".
  const std::vector<Case> cases = {
      {"page 0 is everything", {}, 0, all, 25},
      {"page past the end", pageOf(4, 10), 0, {}, 0},
      {"page size 0", pageOf(1, 0), 0, {}, 0},
      {"last page", pageOf(3, 10), 0, {all.begin() + 20, all.end()}, 25},
      {"underscore is no wildcard", searchFor("a_b"), 0, {under}, 1},
      {"percent is no wildcard", searchFor("0%"), 0, {pct}, 1},
      {"case is ignored", searchFor("axb"), 0, {axb}, 1},
      {"one of hers", {}, under, {under}, 1},
      {"another's id", {}, bobs, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ids, total] = alicePage(c.page, c.id);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(total, c.total);
  }

  // 25 calendars by 10: three pages that cover them all once.
  std::vector<int64_t> seen;
  for (int64_t p = 1; p <= 3; ++p) {
    auto [ids, total] = alicePage(pageOf(p, 10));
    EXPECT_EQ(total, 25);
    EXPECT_EQ(ids.size(), p < 3 ? 10u : 5u);
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
  // Comparing the joined pages with the full list, order included, catches a calendar that is
  // repeated on two pages as well as one that falls between them.
  EXPECT_EQ(seen, all);

  auto got = CalsGetUserCalendars(ctx, *pools, kDomain, "alice@example.org", under, {});
  ASSERT_TRUE(got && got->first.size() == 1);
  EXPECT_EQ(got->first[0].Name, "a_b");
  EXPECT_EQ(got->first[0].Color, "#aabbcc");
  // This list leaves the change time unread, so it must stay zero and not carry a made-up value.
  EXPECT_TRUE(got->first[0].UpdatedAt.IsZero());
}

// Takes a calendar through adding, listing, changing and revoking grants. The expected rows at the
// end build on all the steps before.
TEST_F(CalendarsTest, GrantsAreStoredOnceAndListedByKind) {
  const int64_t cal = addCal("Work", "alice@example.org");
  grant(cal, "bob@example.org", "read", false);
  grant(cal, "bob@example.org", "write", false);  // the same grantee again: left as it is
  grant(cal, "bob@example.org", "write", true);   // the name already holds a grant of another kind
  grant(cal, "sales", "write", true);
  grant(cal, "team_1", "read", true);
  grant(cal, "teamx1", "read", true);
  // Carol's grant lies on another domain but belongs to the same calendar, so the listing below
  // has to show it even though it is asked for with kDomain.
  grant(cal, "carol@example.org", "read", false, kOtherDomain);
  EXPECT_EQ(grantsOf(cal), (Strings{"alice@example.org all owner", "bob@example.org read user",
                                    "carol@example.org read user", "sales write group", "team_1 read group",
                                    "teamx1 read group"}));

  struct Case {
    bool isGroup;
    bool withOwner;
    types::Pagination page;
    Strings want;  // in list order
    int64_t total;
  };
  // The order is by domain first and grantee second, so carol precedes alice and bob because of
  // her grant's domain, not her name. Asking for the owner adds nothing to a list of groups, as
  // the owner's grant is a user grant. "M_1" finds "team_1" regardless of case, but would also
  // find "teamx1" if the underscore were a wildcard. Page 2 of size 2 skips two of the three
  // groups and leaves "teamx1".
  const std::vector<Case> cases = {
      {false, false, {}, {"carol@example.org", "bob@example.org"}, 2},
      {false, true, {}, {"carol@example.org", "alice@example.org", "bob@example.org"}, 3},
      {true, false, {}, {"sales", "team_1", "teamx1"}, 3},
      {true, true, searchFor("M_1"), {"team_1"}, 1},
      {true, false, pageOf(2, 2), {"teamx1"}, 3},
      {false, false, searchFor("sales"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.isGroup) + std::to_string(c.withOwner) + c.page.Search);
    auto got = CalsGetCalendarAccess(ctx, *pools, kDomain, cal, c.isGroup, c.withOwner, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, c.total);
    Strings names;
    for (const auto& g : got->first) {
      EXPECT_EQ(g.CalId, cal);
      EXPECT_EQ(g.IsGroup, c.isGroup);
      names.push_back(g.AccessTo);
    }
    EXPECT_EQ(names, c.want);
  }

  ASSERT_TRUE(CalsUpdateCalendarAccess(ctx, *pools, {.CalId = cal, .Domain = std::string(kDomain), .AccessTo = "sales",
                                                     .IsOwner = false, .Permissions = "read", .IsGroup = true}));
  // The kind must match: a user grant of that name is not a group grant.
  ASSERT_TRUE(CalsDeleteCalendarAccess(ctx, *pools, {.CalId = cal, .Domain = std::string(kDomain),
                                                     .AccessTo = "bob@example.org", .IsOwner = false,
                                                     .Permissions = "", .IsGroup = true}));
  ASSERT_TRUE(CalsDeleteCalendarAccess(ctx, *pools, {.CalId = cal, .Domain = std::string(kDomain), .AccessTo = "teamx1",
                                                     .IsOwner = false, .Permissions = "", .IsGroup = true}));
  EXPECT_EQ(grantsOf(cal), (Strings{"alice@example.org all owner", "bob@example.org read user",
                                    "carol@example.org read user", "sales read group", "team_1 read group"}));
}

TEST_F(CalendarsTest, AGrantWrittenWhileTheSameOneIsBeingWrittenSucceeds) {
  const int64_t cal = addCal("Work", "alice@example.org");
  // The first writer holds its new row uncommitted; the second waits on the unique key and, when
  // the first commits, must find the grant there instead of failing.
  auto first = mainPool->Begin(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Exec(ctx,
                          "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, permissions, is_group) "
                          "values ($1, 'example.org', 'bob@example.org', false, 'read', false)",
                          {cal}));
  Status second;
  // The second writer needs its own thread: it is blocked until the first commits, and on this
  // thread the commit below would never be reached.
  std::thread writer([&] {
    second = CalsAddCalendarAccess(ctx, *pools,
                                   {.CalId = cal, .Domain = std::string(kDomain), .AccessTo = "bob@example.org",
                                    .IsOwner = false, .Permissions = "write", .IsGroup = false});
  });
  // Gives the writer time to arrive at the insert and wait there before the commit releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(first->Commit(ctx));
  // The thread writes `second`, so the result may be read only after the join.
  writer.join();
  EXPECT_TRUE(second) << second.error().Message();
  // The first writer's "read" remains and the second's "write" is dropped, as with two grants made
  // one after the other.
  EXPECT_EQ(grantsOf(cal), (Strings{"alice@example.org all owner", "bob@example.org read user"}));
}

// Looks at the list through bob's eyes: direct grants, grants through groups, his own calendar,
// and one calendar he must not see.
TEST_F(CalendarsTest, SharedCalendarsComeOncePerCalendarWithTheFirstPermissionAndTheOwnersStatus) {
  exec("insert into mailboxes (email, domain, prefix, archived) values "
       "('alice@example.org', 'example.org', 'a', false), ('arch@example.org', 'example.org', 'b', true), "
       "('bob@example.org', 'example.org', 'c', false)");
  const int64_t alices = addCal("Alice a_b", "alice@example.org");
  const int64_t axb = addCal("Alice AXB", "alice@example.org");
  const int64_t archs = addCal("Archived", "arch@example.org");
  const int64_t gones = addCal("Gone", "gone@example.org");
  const int64_t bobs = addCal("Bob's own", "bob@example.org");
  const int64_t hidden = addCal("Hidden", "alice@example.org");
  grant(alices, "bob@example.org", "write", false);
  // The text that sorts first wins, not the wider right: "read" comes before "write", so bob's
  // direct "write" shows as "read" once he asks with the group "sales".
  grant(alices, "sales", "read", true);  // write directly, read through a group: read
  grant(axb, "bob@example.org", "write", false);
  grant(archs, "hr", "write", true);
  grant(gones, "bob@example.org", "read", false);
  grant(hidden, "bob@example.org", "read", false, kOtherDomain);  // a grant on another domain

  // An owner without a status leaves a trailing space in the text, because the status is the last
  // part and is empty; the expected strings keep that space.
  auto row = [](int64_t id, std::string rest) { return std::to_string(id) + " " + rest; };
  struct Case {
    Strings groups;
    int64_t calId;
    types::Pagination page;
    Strings want;  // "id name owner permissions status", in list order (by id)
    int64_t total;
  };
  // Without groups bob sees 4 calendars. With "sales" and "hr" the archived one joins them through
  // "hr", which makes 5, and page 2 of size 2 then holds the third and fourth by id. A calendar id
  // and a search apply together, so "gone" finds nothing within the archived calendar. Naming the
  // hidden calendar by id does not reveal it.
  const std::vector<Case> cases = {
      {{},
       0,
       {},
       {row(alices, "Alice a_b alice@example.org write "), row(axb, "Alice AXB alice@example.org write "),
        row(gones, "Gone gone@example.org read deleted"), row(bobs, "Bob's own bob@example.org all ")},
       4},
      {{"sales", "hr"},
       0,
       {},
       {row(alices, "Alice a_b alice@example.org read "), row(axb, "Alice AXB alice@example.org write "),
        row(archs, "Archived arch@example.org write archived"), row(gones, "Gone gone@example.org read deleted"),
        row(bobs, "Bob's own bob@example.org all ")},
       5},
      {{"sales", "hr"}, 0, searchFor("a_b"), {row(alices, "Alice a_b alice@example.org read ")}, 1},
      {{"sales", "hr"}, archs, searchFor("arch"), {row(archs, "Archived arch@example.org write archived")}, 1},
      {{"sales", "hr"}, archs, searchFor("gone"), {}, 0},
      {{"sales", "hr"}, 0, pageOf(2, 2), {row(archs, "Archived arch@example.org write archived"),
                                          row(gones, "Gone gone@example.org read deleted")}, 5},
      {{}, hidden, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.groups.size()) + "|" + std::to_string(c.calId) + "|" + c.page.Search);
    auto got = CalsGetSharedCalendars(ctx, *pools, kDomain, "  Bob@Example.ORG ", c.groups, c.calId, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, c.total);
    Strings rows;
    for (const auto& b : got->first) {
      rows.push_back(row(b.Id, b.Name + " " + b.Owner + " " + b.Permissions + " " + b.OwnerStatus));
      // Unlike CalsGetUserCalendars, this list does read the change time.
      EXPECT_FALSE(b.UpdatedAt.IsZero());
      EXPECT_TRUE(b.AllowFreebusy);
    }
    EXPECT_EQ(rows, c.want);
  }

  // Revoking every share of Alice's calendars keeps her owner grants and others' calendars.
  ASSERT_TRUE(DeleteAllSharedAccessForUserCalendars(ctx, *pools, kDomain, "alice@example.org"));
  EXPECT_EQ(grantsOf(alices), (Strings{"alice@example.org all owner"}));
  // Bob's grant here was made on another domain and is revoked too: what counts is who owns the
  // calendar, not the domain of the grant.
  EXPECT_EQ(grantsOf(hidden), (Strings{"alice@example.org all owner"}));
  EXPECT_EQ(grantsOf(archs), (Strings{"arch@example.org all owner", "hr write group"}));
  EXPECT_EQ(one("select count(*) from cals_calendars"), "6");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
