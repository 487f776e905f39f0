// Calendar objects against a real main storage database: the week window, busy time, the
// reconciliation of a uid's attendees by organizer and participants, and deleting copies of a uid.
#include "internal/plugins/mailstorage/pgsql2/sql/calendar_objects.hpp"

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/testsupport/localzone/localzone.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using common::timeutil::Time;
using Strings = std::vector<std::string>;

Time T(std::string_view rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// Calendars come from CalsAddCalendar, while objects and attendee rows are written with plain SQL,
// so a test's starting rows do not depend on the object functions it checks. Attendee rows hang on
// the uid and not on an object id: all copies of a uid, in whatever calendar, share one set of
// them.
class CalendarObjectsTest : public StorageSQLTest {
protected:
  // A calendar of `owner` with free/busy as given; its id.
  int64_t addCal(std::string owner, bool freebusy = true) {
    // The zero CalId in the grant is only a placeholder, since CalsAddCalendar puts the new id
    // into both the calendar and the grant. It does so only on success, so after a failure the
    // returned id is just the default of a fresh Calendar.
    types::Calendar cal;
    cal.Name = "Cal";
    cal.AllowFreebusy = freebusy;
    types::CalendarAccess grant{.CalId = 0, .Domain = std::string(kDomain), .AccessTo = std::move(owner),
                                .IsOwner = true, .Permissions = "all", .IsGroup = false};
    auto st = CalsAddCalendar(ctx, *pools, cal, grant);
    EXPECT_TRUE(st) << st.error().Message();
    return cal.Id;
  }
  // An object row with its data, written directly; its id.
  int64_t addObject(int64_t cal, std::string uid, std::string start, std::string organizer = "",
                    bool scheduled = false, bool transparent = false, std::string end = "") {
    // Without an end the object has no length, which lets most tests give a single time.
    if (end.empty()) end = start;
    // One statement writes both rows: the inner insert hands its new id to the insert into
    // cals_objects_data, so there is no object without data. The fixed updated_at of 2026-01-01 is
    // what later tests look for to see that a row was not touched.
    auto rows = mainPool->Query(ctx,
                                "with o as (insert into cals_objects (uid, updated_at, start, \"end\", transparent, "
                                "organizer, cal_id, scheduled) values ($1, '2026-01-01T00:00:00Z', $2, $3, $4, $5, "
                                "$6, $7) returning id) insert into cals_objects_data (object_id, data) "
                                "select id, '{}' from o returning object_id",
                                {uid, start, end, transparent, organizer, cal, scheduled});
    EXPECT_TRUE(rows) << rows.error().Message();
    // After a failed insert the id is 0 and the expectation above has already marked the test as
    // failed.
    return rows ? (*rows)[0].At<int64_t>(0).value() : 0;
  }
  // No object of the uid has to exist; one test writes rows for a uid that has none. ASSERT_TRUE
  // needs a void function and leaves only this helper, so the test that called it goes on after a
  // failure.
  void attendee(std::string uid, std::string address, std::string partstat) {
    auto r = mainPool->Exec(ctx, "insert into cals_objects_attendees (object_uid, attendee, partstat) values ($1, $2, $3)",
                            {uid, address, partstat});
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The attendee rows of `uid` as "address partstat", sorted.
  Strings attendeesOf(std::string uid) {
    // Sorting in the query makes the result independent of the order in which rows were written or
    // rewritten.
    return column("select attendee || ' ' || partstat from cals_objects_attendees where object_uid = $1 order by 1",
                  {uid});
  }
  // Keeps the order of the query's result, so comparing with a list of uids checks the order as
  // well. An error counts as a failure and gives an empty list, which a case that wants nothing
  // would otherwise take for a match.
  Strings uidsOf(const Result<std::vector<types::CalendarObject>>& objects) {
    EXPECT_TRUE(objects) << objects.error().Message();
    Strings out;
    if (objects) {
      for (const auto& o : *objects) out.push_back(o.Uid);
    }
    return out;
  }
};

TEST_F(CalendarObjectsTest, TheWeekWindowCountsLocalCalendarDaysAndTheTighterBoundWins) {
  // Weeks are counted in local time, so the zone is pinned for the whole test. With the zone of
  // the machine, the two cases around the clock changes would give different results from one
  // place to another.
  testsupport::localzone::ScopedZone berlin("Europe/Berlin");
  const int64_t cal = addCal("alice@example.org");
  // Around 2026-06-15T12:00Z: 2 weeks back is 06-01T12:00Z, 3 weeks ahead 07-06T12:00Z.
  addObject(cal, "before", "2026-05-31T12:00:00Z", "", false, false, "2026-06-05T00:00:00Z");
  // The objects lie on both sides of the two edges. The one before starts a day too early but ends
  // on 06-05, inside the window, and is still left out of the windowed cases: the start decides,
  // not an overlap.
  addObject(cal, "early", "2026-06-02T00:00:00Z");
  addObject(cal, "week2", "2026-06-25T00:00:00Z");
  addObject(cal, "late", "2026-07-05T00:00:00Z");
  addObject(cal, "after", "2026-07-07T00:00:00Z");
  // A scheduled object from January is far outside each window and each caller bound, yet it is
  // expected in every case over this calendar except the two that ask for one uid. Neither kind of
  // bound applies to scheduled objects.
  addObject(cal, "sched", "2026-01-01T00:00:00Z", "", true);
  // Clocks went forward on 03-29 and back on 10-25: a week from 04-01T12:00 local (10:00Z) back is
  // 03-25T12:00 local, 11:00Z; a week from 10-21T12:00 local (10:00Z) ahead is 10-28T11:00Z
  // (Python's zoneinfo agrees), not 168 hours.
  const int64_t dst = addCal("alice@example.org");
  // Each pair stands half an hour to either side of the true edge. Counting 168 hours would put
  // the spring edge at 10:00Z and let mar-1030 in, and the autumn edge at 10:00Z and drop
  // oct-1030.
  addObject(dst, "mar-1030", "2026-03-25T10:30:00Z");
  addObject(dst, "mar-1130", "2026-03-25T11:30:00Z");
  addObject(dst, "oct-1030", "2026-10-28T10:30:00Z");
  addObject(dst, "oct-1130", "2026-10-28T11:30:00Z");

  struct Case {
    std::string name;
    int64_t cal;
    int64_t from, to;
    std::optional<Time> start, end;
    std::string uid;
    Time now;
    Strings want;  // by id
  };
  const Time june = T("2026-06-15T12:00:00Z");
  // For each side the later start and the earlier end win. A caller start of 05-11 loses to
  // 06-01T12:00Z from the weeks, but an end of 06-22 beats 07-06, so week2 on 06-25 falls out. In
  // the case with caller bounds alone, early and late start exactly on the bounds and are both in.
  // Zero weeks leaves that side open, which is why the spring case also returns the October
  // objects. Asking for one uid does not lift the window.
  const std::vector<Case> cases = {
      {"window only", cal, 2, 3, {}, {}, "", june, {"early", "week2", "late", "sched"}},
      {"no window", cal, 0, 0, {}, {}, "", june, {"before", "early", "week2", "late", "after", "sched"}},
      {"caller start 5 weeks back is ignored", cal, 2, 3, T("2026-05-11T12:00:00Z"), {}, "", june,
       {"early", "week2", "late", "sched"}},
      {"caller end 1 week ahead wins", cal, 2, 3, {}, T("2026-06-22T12:00:00Z"), "", june, {"early", "sched"}},
      {"caller start inside wins", cal, 2, 3, T("2026-06-10T00:00:00Z"), {}, "", june, {"week2", "late", "sched"}},
      {"caller bounds alone", cal, 0, 0, T("2026-06-02T00:00:00Z"), T("2026-07-05T00:00:00Z"), "", june,
       {"early", "week2", "late", "sched"}},
      {"one uid", cal, 2, 3, {}, {}, "late", june, {"late"}},
      {"one uid outside", cal, 2, 3, {}, {}, "after", june, {}},
      {"spring", dst, 1, 0, {}, {}, "", T("2026-04-01T10:00:00Z"), {"mar-1130", "oct-1030", "oct-1130"}},
      {"autumn", dst, 0, 1, {}, {}, "", T("2026-10-21T10:00:00Z"), {"mar-1030", "mar-1130", "oct-1030"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The week counts are taken from the Calendar passed in, not from the stored row: the same
    // stored calendar gives different results here from case to case. The name differs from the
    // stored one and must have no effect.
    types::Calendar window;
    window.Id = c.cal;
    window.ShowFromNWeeks = c.from;
    window.ShowToNWeeks = c.to;
    window.Name = "not read";
    EXPECT_EQ(uidsOf(CalsGetCalendarObjects(ctx, *pools, kDomain, window, c.uid, c.start, c.end, c.now)), c.want);
  }

  // Only the id is set, so no week window applies and the object that the two-week window left out
  // is found.
  auto one = CalsGetCalendarObjects(ctx, *pools, kDomain, [&] {
    types::Calendar w;
    w.Id = cal;
    return w;
  }(), "before", {}, {}, june);
  // Checks the size too, because the next line takes the first element without looking.
  ASSERT_TRUE(one && one->size() == 1);
  const types::CalendarObject& o = (*one)[0];
  // Start and end differ for this object, so a mix-up of the two columns would show here.
  EXPECT_EQ(o.CalId, cal);
  EXPECT_EQ(o.Start, T("2026-05-31T12:00:00Z"));
  EXPECT_EQ(o.End, T("2026-06-05T00:00:00Z"));
  EXPECT_EQ(o.UpdatedAt, T("2026-01-01T00:00:00Z"));
}

// An object counts when its calendar allows free/busy and is granted to the person or one of the
// groups, and the person organizes it or has accepted it. Apart from the ones expected, each
// object below breaks one of these conditions, is transparent, or lies outside the time asked for.
TEST_F(CalendarObjectsTest, BusyTimeIsWhatThePersonOrganizesOrAcceptedInCalendarsItSees) {
  const int64_t own = addCal("bob@example.org");
  const int64_t viaGroup = addCal("alice@example.org");
  const int64_t noFreebusy = addCal("bob@example.org", false);
  const int64_t unseen = addCal("alice@example.org");
  // Bob has no grant of his own on this calendar, so its object may only turn up when the call
  // names the group sales.
  ASSERT_TRUE(CalsAddCalendarAccess(ctx, *pools, {.CalId = viaGroup, .Domain = std::string(kDomain),
                                                  .AccessTo = "sales", .IsOwner = false, .Permissions = "read",
                                                  .IsGroup = true}));
  const std::string in = "2026-06-10T09:00:00Z";
  const int64_t org = addObject(own, "org", in, "bob@example.org");
  const int64_t acc = addObject(own, "acc", in, "alice@example.org");
  attendee("acc", "bob@example.org", "ACCEPTED");
  // The state is compared exactly: accepted in lower case does not count as ACCEPTED.
  addObject(own, "lower", in, "alice@example.org");
  attendee("lower", "bob@example.org", "accepted");
  addObject(own, "tentative", in, "alice@example.org");
  attendee("tentative", "bob@example.org", "TENTATIVE");
  // Carol's acceptance must not make Bob busy. A query that looked for any accepted row of the uid
  // would return this object.
  attendee("tentative", "carol@example.org", "ACCEPTED");
  // Bob organizes this one, but a transparent object takes up no time.
  addObject(own, "transparent", in, "bob@example.org", false, true);
  addObject(own, "outside", "2026-07-05T09:00:00Z", "bob@example.org");
  // Bob owns the calendar of nofb, but it has free/busy switched off. He organizes unseen as well,
  // but has no grant on the calendar that holds it.
  addObject(noFreebusy, "nofb", in, "bob@example.org");
  addObject(unseen, "unseen", in, "bob@example.org");
  const int64_t group = addObject(viaGroup, "group", in, "alice@example.org");
  attendee("group", "bob@example.org", "ACCEPTED");
  // Bob is both organizer and accepted attendee here, and a second attendee has accepted too. The
  // object must still come back once, which a plain join with the attendee rows would not give.
  const int64_t two = addObject(own, "two", in, "bob@example.org");
  attendee("two", "bob@example.org", "ACCEPTED");
  attendee("two", "carol@example.org", "ACCEPTED");

  struct Case {
    std::string attendee;
    Strings groups;
    std::vector<int64_t> want;
  };
  // The expected ids stand in the order of insertion: group was written before two, so it comes
  // first even though it sits in another calendar. A group without grants, such as hr, changes
  // nothing.
  const std::vector<Case> cases = {
      {"bob@example.org", {}, {org, acc, two}},
      {"bob@example.org", {"hr", "sales"}, {org, acc, group, two}},
      {"Bob@example.org", {"sales"}, {}},  // taken as given: no grant, no organizer, no attendee row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attendee + " " + std::to_string(c.groups.size()));
    auto got = CalsGetBusyObjects(ctx, *pools, kDomain, c.attendee, c.groups, T("2026-06-01T00:00:00Z"),
                                  T("2026-06-30T00:00:00Z"));
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<int64_t> ids;
    for (const auto& o : *got) {
      ids.push_back(o.Id);
      EXPECT_EQ(o.Organizer, "");
      EXPECT_EQ(o.Start, T(in));
    }
    EXPECT_EQ(ids, c.want);
  }
}

// The attendee rows have two kinds of writer. For the organizer the list sent decides who is
// listed, but only the organizer's own state and those of newcomers are taken from it. For anyone
// else only the row of that user may change, and no row is added or removed.
TEST_F(CalendarObjectsTest, TheOrganizerSetsTheListAndEachParticipantOnlyItsOwnState) {
  const int64_t calA = addCal("alice@example.org");
  const int64_t calB = addCal("room@example.org");
  const Time written = T("2026-12-17T10:00:00Z");
  // This is the updated_at of addObject as PostgreSQL prints it, which holds for a session in UTC.
  const std::string initial = "2026-01-01 00:00:00+00";
  using A = types::CalendarAttendee;
  struct Case {
    std::string name;
    std::string user;
    std::vector<A> list;
    bool ok;
    Strings stored;          // the uid's rows afterwards
    std::vector<A> seen;     // the object's list afterwards
    bool copiesTouched;      // whether both copies took the written change time
  };
  // These are the stored rows before each case. Bob and Carol have answered differently, so an
  // answer that is overwritten or mixed up can be told from one that is kept.
  const std::vector<A> before = {{"alice@example.org", "ACCEPTED"}, {"bob@example.org", "ACCEPTED"},
                                 {"carol@example.org", "DECLINED"}};
  // In the first case Alice sends Bob as NEEDS-ACTION, but his stored ACCEPTED stays and is also
  // put into her list; Carol is missing from the list and loses her row; Dave is new and keeps the
  // state sent. A participant's list comes back as it was sent, even where it differs from the
  // rows. With Bob listed twice, both entries are already set to ACCEPTED when the call fails, so
  // the list can change although nothing is stored.
  const std::vector<Case> cases = {
      {"organizer drops one, adds one, cannot change another's answer",
       "alice@example.org",
       {{"alice@example.org", "ACCEPTED"}, {"bob@example.org", "NEEDS-ACTION"}, {"dave@example.org", "NEEDS-ACTION"}},
       true,
       {"alice@example.org ACCEPTED", "bob@example.org ACCEPTED", "dave@example.org NEEDS-ACTION"},
       {{"alice@example.org", "ACCEPTED"}, {"bob@example.org", "ACCEPTED"}, {"dave@example.org", "NEEDS-ACTION"}},
       false},
      {"organizer changes its own state",
       "alice@example.org",
       {{"alice@example.org", "TENTATIVE"}, {"bob@example.org", "DECLINED"}, {"carol@example.org", "ACCEPTED"}},
       true,
       {"alice@example.org TENTATIVE", "bob@example.org ACCEPTED", "carol@example.org DECLINED"},
       {{"alice@example.org", "TENTATIVE"}, {"bob@example.org", "ACCEPTED"}, {"carol@example.org", "DECLINED"}},
       false},
      {"organizer empties the list", "alice@example.org", {}, true, {}, {}, false},
      {"organizer twice in one list stores nothing",
       "alice@example.org",
       {{"bob@example.org", "ACCEPTED"}, {"bob@example.org", "DECLINED"}},
       false,
       {"alice@example.org ACCEPTED", "bob@example.org ACCEPTED", "carol@example.org DECLINED"},
       {{"bob@example.org", "ACCEPTED"}, {"bob@example.org", "ACCEPTED"}},
       false},
      {"participant changes only its own row",
       "bob@example.org",
       {{"alice@example.org", "DECLINED"}, {"bob@example.org", "TENTATIVE"}, {"carol@example.org", "ACCEPTED"}},
       true,
       {"alice@example.org ACCEPTED", "bob@example.org TENTATIVE", "carol@example.org DECLINED"},
       {{"alice@example.org", "DECLINED"}, {"bob@example.org", "TENTATIVE"}, {"carol@example.org", "ACCEPTED"}},
       true},
      {"organizer in another case is a participant",
       "Alice@example.org",
       {{"bob@example.org", "DECLINED"}},
       true,
       {"alice@example.org ACCEPTED", "bob@example.org ACCEPTED", "carol@example.org DECLINED"},
       {{"bob@example.org", "DECLINED"}},
       true},
      {"participant not listed changes no row",
       "erin@example.org",
       {{"erin@example.org", "ACCEPTED"}},
       true,
       {"alice@example.org ACCEPTED", "bob@example.org ACCEPTED", "carol@example.org DECLINED"},
       {{"erin@example.org", "ACCEPTED"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the uid m and must begin with the same rows. Attendee rows belong to the
    // uid and not to an object, so they are cleared with a statement of their own.
    exec("delete from cals_objects");
    exec("delete from cals_objects_attendees");
    // Two copies of one uid in two calendars; the update names only the first one by its id, and
    // the second shows what reaches the other copies.
    const int64_t a = addObject(calA, "m", "2026-06-10T09:00:00Z", "alice@example.org");
    addObject(calB, "m", "2026-06-10T09:00:00Z", "alice@example.org");
    for (const auto& b : before) attendee("m", b.Attendee, b.Partstat);

    types::CalendarObjectWithData o;
    o.Id = a;
    o.Uid = "m";
    o.CalId = calA;
    o.Organizer = "alice@example.org";
    o.Start = T("2026-06-11T09:00:00Z");
    o.End = T("2026-06-11T10:00:00Z");
    o.UpdatedAt = written;
    o.Data = R"({"v": 2})";
    // The call may rewrite this list, so it is compared with c.seen afterwards.
    o.Attendees = c.list;
    auto st = CalsUpdateCalendarObjectData(ctx, *pools, c.user, kDomain, o);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(attendeesOf("m"), c.stored);
    EXPECT_EQ(o.Attendees, c.seen);
    // The written copy takes its own time when the write lands; the other copy only from a participant.
    const std::string writtenText = "2026-12-17 10:00:00+00";
    // Time and data are read together: after the failing case both must still be those of
    // addObject, so no half of the update may stay behind.
    EXPECT_EQ(one("select updated_at::text || ' ' || data::text from cals_objects o join cals_objects_data d "
                  "on d.object_id = o.id where o.id = " + std::to_string(a)),
              c.ok ? writtenText + R"( {"v": 2})" : initial + " {}");
    EXPECT_EQ(one("select updated_at::text from cals_objects where cal_id = " + std::to_string(calB)),
              c.copiesTouched ? writtenText : initial);
  }
}

TEST_F(CalendarObjectsTest, AnObjectIsStoredWithItsDataAndAttendeesAndReadBack) {
  const int64_t cal = addCal("alice@example.org");
  const int64_t room1 = addCal("room1@example.org");
  const int64_t room2 = addCal("room2@example.org");
  types::CalendarObjectWithData o;
  o.Uid = "meet";
  o.CalId = cal;
  o.Organizer = "alice@example.org";
  // The offset is +02:00, so the object starts at 07:00Z. The comparison after reading back only
  // holds if the instant survives the trip through the database.
  o.Start = T("2026-06-11T09:00:00+02:00");
  o.End = T("2026-06-11T10:00:00+02:00");
  o.UpdatedAt = T("2026-06-01T08:00:00Z");
  o.Scheduled = true;
  // Spacing and key order differ from the form jsonb prints: it keeps the parsed document, not the
  // text, so a comes back before b.
  o.Data = R"({"b":1,   "a":[1,2]})";
  o.Attendees = {{"alice@example.org", "ACCEPTED"}, {"bob@example.org", "NEEDS-ACTION"}};
  ASSERT_TRUE(CalsAddCalendarObjectData(ctx, *pools, "alice@example.org", kDomain, o));
  // The call sets the id in the object passed in, and the comparison with want below relies on it.
  ASSERT_GT(o.Id, 0);
  EXPECT_EQ(attendeesOf("meet"), (Strings{"alice@example.org ACCEPTED", "bob@example.org NEEDS-ACTION"}));

  auto got = CalsGetCalendarObjectData(ctx, *pools, kDomain, cal, "meet");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  types::CalendarObjectWithData want = o;
  want.Data = R"({"a": [1, 2], "b": 1})";  // the database's form of the document
  EXPECT_EQ(**got, want);
  // Finding nothing is a success with an empty optional, not an error. Calendar and uid must both
  // match: the first call has the wrong uid, the second the wrong calendar.
  EXPECT_FALSE(CalsGetCalendarObjectData(ctx, *pools, kDomain, cal, "other")->has_value());
  EXPECT_FALSE(CalsGetCalendarObjectData(ctx, *pools, kDomain, room1, "meet")->has_value());

  // A second object of the uid in one calendar, or data that is no JSON, fails whole.
  types::CalendarObjectWithData twin = o;
  // The twin is written by the organizer with an empty list, which on an update would remove all
  // attendee rows. That these rows are still there afterwards shows the failed call left them
  // alone.
  twin.Id = 0;
  twin.Attendees = {};
  EXPECT_FALSE(CalsAddCalendarObjectData(ctx, *pools, "alice@example.org", kDomain, twin));
  types::CalendarObjectWithData broken = o;
  broken.CalId = room1;
  broken.Data = "not json";
  broken.Attendees = {};
  EXPECT_FALSE(CalsAddCalendarObjectData(ctx, *pools, "alice@example.org", kDomain, broken));
  // One object and one data row remain, so the object row of the broken copy did not stay without
  // its data.
  EXPECT_EQ(one("select count(*) || ' ' || (select count(*) from cals_objects_data) from cals_objects"), "1 1");
  EXPECT_EQ(attendeesOf("meet"), (Strings{"alice@example.org ACCEPTED", "bob@example.org NEEDS-ACTION"}));

  // Copies in the rooms' calendars, written by the rooms as participants.
  for (int64_t room : {room1, room2}) {
    // The uid may exist once in each calendar, so copies in other calendars are accepted. The
    // writer is neither the organizer nor listed, so the shared attendee rows stay as they are.
    types::CalendarObjectWithData copy = o;
    copy.Id = 0;
    copy.CalId = room;
    ASSERT_TRUE(CalsAddCalendarObjectData(ctx, *pools, "room@example.org", kDomain, copy));
  }
  auto ids = CalsGetObjectsIds(ctx, *pools, kDomain, "meet");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(ids->size(), 3u);

  // One answer changes one attendee row but gives all three copies the new change time, as the
  // count of 3 below shows.
  ASSERT_TRUE(CalsUpdateAttendee(ctx, *pools, "meet", kDomain, {"bob@example.org", "DECLINED"},
                                 T("2026-12-17T11:00:00Z")));
  EXPECT_EQ(attendeesOf("meet"), (Strings{"alice@example.org ACCEPTED", "bob@example.org DECLINED"}));
  EXPECT_EQ(one("select count(*) from cals_objects where uid = 'meet' and updated_at = '2026-12-17T11:00:00Z'"), "3");
}

TEST_F(CalendarObjectsTest, AttendeeRowsGoOnlyWithTheLastCopyOfTheirUid) {
  std::vector<int64_t> copies;
  // Each copy gets a calendar of its own, because a calendar takes only one object of a uid.
  for (int i = 0; i < 3; ++i) copies.push_back(addObject(addCal("room@example.org"), "m", "2026-06-10T09:00:00Z"));
  attendee("m", "bob@example.org", "ACCEPTED");
  // These rows belong to a uid without any object. They must outlast all the deletions below,
  // which may only clean up after their own uid.
  attendee("other", "bob@example.org", "ACCEPTED");
  const Strings rows = {"bob@example.org ACCEPTED"};

  ASSERT_TRUE(CalsDeleteCalendarObject(ctx, *pools, kDomain, copies[0]));
  EXPECT_EQ(attendeesOf("m"), rows);
  EXPECT_EQ(one("select count(*) from cals_objects where uid = 'm'"), "2");
  ASSERT_TRUE(CalsDeleteCalendarObject(ctx, *pools, kDomain, copies[0]));  // already gone: nothing happens
  ASSERT_TRUE(CalsDeleteCalendarObject(ctx, *pools, kDomain, copies[1]));
  EXPECT_EQ(attendeesOf("m"), rows);
  // Only now is no copy of the uid left, so its attendee rows go as well.
  ASSERT_TRUE(CalsDeleteCalendarObject(ctx, *pools, kDomain, copies[2]));
  EXPECT_TRUE(attendeesOf("m").empty());
  EXPECT_EQ(one("select count(*) from cals_objects_data"), "0");
  EXPECT_EQ(attendeesOf("other"), rows);
}

// Each deletion has to find out whether its copy is the last one. If two ran side by side and each
// still saw the other's copy, both would keep the attendee rows and nothing would remove them
// later.
TEST_F(CalendarObjectsTest, TwoDeletionsOfTheLastTwoCopiesAtOnceLeaveNoAttendeeRow) {
  const int64_t calA = addCal("room1@example.org");
  const int64_t calB = addCal("room2@example.org");
  // Whether the two calls really overlap depends on timing, so one round proves little. A new uid
  // per round keeps the rounds apart.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string uid = "m" + std::to_string(round);
    const int64_t a = addObject(calA, uid, "2026-06-10T09:00:00Z");
    const int64_t b = addObject(calB, uid, "2026-06-10T09:00:00Z");
    attendee(uid, "bob@example.org", "ACCEPTED");
    attendee(uid, "carol@example.org", "DECLINED");
    // Both threads wait here until the other has arrived, so that the two calls start as close
    // together as possible.
    std::latch go(2);
    // Each thread writes only its own status, and both are read after the joins, so they need no
    // lock.
    Status stA, stB;
    std::thread ta([&] {
      go.arrive_and_wait();
      stA = CalsDeleteCalendarObject(ctx, *pools, kDomain, a);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      stB = CalsDeleteCalendarObject(ctx, *pools, kDomain, b);
    });
    ta.join();
    tb.join();
    // Both calls must also succeed: a way of ordering them that made one fail, for instance by a
    // deadlock, would not do.
    ASSERT_TRUE(stA) << stA.error().Message();
    ASSERT_TRUE(stB) << stB.error().Message();
    EXPECT_TRUE(attendeesOf(uid).empty());
  }
  EXPECT_EQ(one("select count(*) from cals_objects"), "0");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
