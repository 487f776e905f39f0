// Meeting events and their approval records against a real main storage database: creation with
// a fresh uid, the creator's list with its bound time bounds, paging and search, the approval poll
// (once per event, per domain, in one transaction) and two domains of one database kept apart.
#include "internal/plugins/mailstorage/pgsql2/sql/events.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using common::timeutil::Time;
using Strings = std::vector<std::string>;

// The text must be valid RFC 3339, since the value is taken without a check of the result.
Time at(std::string_view rfc3339) { return Time::ParseRFC3339(rfc3339).value(); }

// The helpers act through the functions under test, apart from startApproval, which sets the
// approval columns by a statement of its own. All of them share the fixture's `ctx` and `pools`,
// so what one helper writes the next one reads.
class EventsTest : public StorageSQLTest {
protected:
  // A new event of `creator`; its id.
  int64_t addEvent(std::string subject, std::optional<Time> start, std::string_view domain = kDomain,
                   std::string creator = "alice@example.org") {
    types::Event e;
    e.Domain = std::string(domain);
    e.Creator = std::move(creator);
    e.Subject = std::move(subject);
    e.Start = start;
    // The domain argument is a name no test uses: the event goes where its own Domain says, so
    // creation works all the same.
    auto st = CreateEvent(ctx, *pools, "unused", e);
    // An ASSERT cannot stand here, because it returns without a value and this helper returns an
    // id. After a failure the id handed back is not usable.
    EXPECT_TRUE(st) << st.error().Message();
    return e.Id;
  }
  Strings subjects(const std::vector<types::Event>& events) {
    Strings out;
    for (const auto& e : events) out.push_back(e.Subject);
    return out;
  }
  // Subjects of the creator's events between the bounds.
  Strings between(std::optional<Time> from, std::optional<Time> to) {
    // The default Pagination neither cuts nor searches the list, so the tests of bounds see every
    // match.
    auto list = GetEvents(ctx, *pools, kDomain, "alice@example.org", from, to, {});
    EXPECT_TRUE(list) << list.error().Message();
    return list ? subjects(list->first) : Strings{};
  }
  // Starts the approval phase of the event, `minutesAgo` minutes ago, lasting `duration` minutes.
  void startApproval(int64_t id, int minutesAgo, int duration) {
    // Both times come from the database's clock. With 61 and 60 the phase ended a minute ago; with
    // 1 and 60 it has 59 minutes left.
    exec(fmt::format("update events_events set approval_created_at = now() - interval '{} minutes', "
                     "approval_duration_mins = {} where id = {}",
                     minutesAgo, duration, id));
  }
  // The record starts without a zone, free times or a decline, which the poll counts as
  // unanswered. A failed ASSERT leaves only this helper, not the test that called it.
  void addApproval(int64_t eventId, std::string token, std::string email, std::string_view domain = kDomain) {
    types::EventExternalApprovalData a;
    a.Token = std::move(token);
    a.Domain = std::string(domain);
    a.EventId = eventId;
    a.Email = std::move(email);
    auto st = CreateEventsExternalApprovalData(ctx, *pools, domain, a);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Success does not prove that a record changed: a token unknown to `domain` also gives no error.
  // A test that cares has to read the row afterwards.
  void answer(std::string token, std::string timezone, bool decline = false, std::string_view domain = kDomain) {
    types::EventExternalApprovalData a;
    a.Token = std::move(token);
    a.Timezone = std::move(timezone);
    a.FtData = {"2026-12-18T10:00:00Z/PT1H"};
    a.Decline = decline;
    auto st = UpdateEventsExternalApprovalData(ctx, *pools, domain, a);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::vector<types::EventApprovalSummary> poll(std::string_view domain = kDomain) {
    auto ready = GetReadyApprovalEvents(ctx, *pools, domain);
    EXPECT_TRUE(ready) << ready.error().Message();
    if (!ready) return {};
    // Sorting by id lets the tests address entries by place: they create their events one after
    // another and expect the earlier one to have the smaller id.
    std::sort(ready->begin(), ready->end(), [](auto& a, auto& b) { return a.EventId < b.EventId; });
    return *ready;
  }
};

TEST_F(EventsTest, AnEventReadsBackAsWrittenWithAFreshUid) {
  types::Event e;
  e.Domain = std::string(kDomain);
  e.Creator = "alice@example.org";
  e.Subject = "Plan";
  e.Message = "Agenda";
  e.MandatoryParticipants = {"bob@example.org"};
  e.OptionalParticipants = {"carol@example.com", "dave@example.com"};
  e.DurationMins = 45;
  // This is 07:00 UTC written with another offset; the comparison of the whole event below covers
  // it too.
  e.Start = at("2026-12-20T10:00:00+03:00");
  e.Status = 2;
  e.IncludeCreator = true;
  // One resource without office and id and one with both, so that the reading back covers absent
  // and present optional values.
  e.Resources = {{.CategoryId = 4, .OfficeId = std::nullopt, .Id = std::nullopt}, {.CategoryId = 5, .OfficeId = 2, .Id = 9}};
  e.CalObjectUid = "set-by-caller";
  e.ApprovalDurationMins = 60;
  e.ApprovalStartTime = at("2026-12-19T08:00:00Z");
  e.ApprovalSearchDepth = "week";
  e.ResourcesScriptsContexts = {{9, {{"room", types::Json("A1")}, {"seats", types::Json(12)}}}};
  // The argument names the other domain while the event carries kDomain. The event is found under
  // kDomain below, so the argument had no effect.
  ASSERT_TRUE(CreateEvent(ctx, *pools, kOtherDomain, e));
  EXPECT_GT(e.Id, 0);
  EXPECT_NE(e.CalObjectUid, "set-by-caller");
  // A random UUID as text has 36 characters in groups of 8, 4, 4, 4 and 12. Index 14 is the first
  // character of the third group (8 + 1 + 4 + 1), where the version digit 4 stands.
  EXPECT_EQ(e.CalObjectUid.size(), 36u);
  EXPECT_EQ(e.CalObjectUid[14], '4');
  // Absent values are stored as null and not left out. The keys stand in jsonb's order, shorter
  // ones first, not in the order of the struct.
  EXPECT_EQ(one("select resources::text from events_events"),
            R"([{"Id": null, "OfficeId": null, "CategoryId": 4}, {"Id": 9, "OfficeId": 2, "CategoryId": 5}])");
  // The resource id 9 becomes the text key "9", as JSON objects have only string keys; reading has
  // to turn it back into a number.
  EXPECT_EQ(one("select resources_scripts_contexts::text from events_events"), R"({"9": {"room": "A1", "seats": 12}})");

  auto read = GetEvent(ctx, *pools, kDomain, e.Id);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->has_value());
  // `e` already holds the Id and CalObjectUid that CreateEvent filled in, so the equality covers
  // these as well.
  EXPECT_EQ(**read, e);

  const int64_t second = addEvent("Other", std::nullopt);
  EXPECT_NE(GetEvent(ctx, *pools, kDomain, second).value()->CalObjectUid, e.CalObjectUid);
  auto unknown = GetEvent(ctx, *pools, kDomain, 999999);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

// Both domains' rows lie in the same tables, so only the domain condition of each statement keeps
// them apart. The calls run as kDomain with the other domain's id or token, and the rows are
// checked at the end.
TEST_F(EventsTest, ADomainCannotReachAnotherDomainsEventsOrApprovalsById) {
  const int64_t theirs = addEvent("Theirs", std::nullopt, kOtherDomain);
  addApproval(theirs, "tok-theirs", "x@example.com", kOtherDomain);

  auto read = GetEvent(ctx, *pools, kDomain, theirs);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  types::Event change;
  change.Id = theirs;
  change.Subject = "Hijacked";
  // Changing or deleting an unknown id is no error, so these checks alone show nothing; the
  // unchanged rows read further down are the proof.
  ASSERT_TRUE(UpdateEvent(ctx, *pools, kDomain, change));
  answer("tok-theirs", "+03:00");  // as kDomain
  ASSERT_TRUE(DeleteAllEventsExternalApprovalData(ctx, *pools, kDomain, theirs));
  ASSERT_TRUE(DeleteEvent(ctx, *pools, kDomain, theirs));
  // Booking differs from update and delete: an event the domain does not have is reported. The
  // `rfind` from position 0 that gives 0 means that the message starts with this text.
  auto booking = AddEventsResourcesCalsObjectsId(ctx, *pools, kDomain, theirs, 1, 2, 3);
  ASSERT_FALSE(booking);
  EXPECT_EQ(booking.error().Message().rfind(fmt::format("event {} does not exist", theirs), 0), 0u);
  auto token = GetEventsExternalApprovalData(ctx, *pools, kDomain, std::nullopt, "tok-theirs", false);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->has_value());

  EXPECT_EQ(one("select subject from events_events"), "Theirs");
  // Nothing before the bar shows that the answer sent as kDomain did not reach the record.
  EXPECT_EQ(one("select timezone || '|' || email from events_external_approval_data"), "|x@example.com");
  // The same record is found once the owner's domain asks, so the empty result above came from the
  // domain and not from a lost row.
  auto theirsToken = GetEventsExternalApprovalData(ctx, *pools, kOtherDomain, theirs, "x@example.com", true);
  ASSERT_TRUE(theirsToken);
  ASSERT_TRUE(theirsToken->has_value());
  EXPECT_EQ((*theirsToken)->Token, "tok-theirs");
}

TEST_F(EventsTest, DeletingAnEventTakesItsApprovalsAndBookings) {
  const int64_t id = addEvent("Plan", std::nullopt);
  const int64_t other = addEvent("Keep", std::nullopt);
  addApproval(id, "t1", "x@example.com");
  addApproval(other, "t2", "y@example.com");
  exec("insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks) values ('room', 1, 1)");
  // Makes two objects in the one calendar, with uids u1 and u2; the smaller id is booked for the
  // first event and the larger for the second. The column name "end" needs its quotes because it
  // is a reserved word.
  exec("insert into cals_objects(uid, updated_at, start, \"end\", cal_id) select 'u' || g, now(), now(), now(), "
       "(select max(id) from cals_calendars) from generate_series(1, 2) g");
  const int64_t cal = std::stoll(one("select max(id) from cals_calendars"));
  const int64_t obj1 = std::stoll(one("select min(id) from cals_objects"));
  const int64_t obj2 = std::stoll(one("select max(id) from cals_objects"));
  ASSERT_TRUE(AddEventsResourcesCalsObjectsId(ctx, *pools, kDomain, id, 7, obj1, cal));
  ASSERT_TRUE(AddEventsResourcesCalsObjectsId(ctx, *pools, kDomain, other, 8, obj2, cal));
  auto ids = GetEventResourcesCalsObjectsIds(ctx, *pools, kDomain, id);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, std::vector<int64_t>{obj1});
  EXPECT_EQ(ids->second, std::vector<int64_t>{cal});
  // The right event id under the wrong domain gives empty lists, not an error.
  auto foreign = GetEventResourcesCalsObjectsIds(ctx, *pools, kOtherDomain, id);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->first.empty());

  ASSERT_TRUE(DeleteEvent(ctx, *pools, kDomain, id));
  // The second event's approval and booking must survive, which shows that the deletion is bound
  // to the event and does not empty the tables.
  EXPECT_EQ(column("select token from events_external_approval_data"), Strings{"t2"});
  EXPECT_EQ(column("select resource_id::text from events_resources_cals_objects"), Strings{"8"});
}

TEST_F(EventsTest, TheCreatorsListPagesSearchesAndBindsItsBounds) {
  // The starts lie one hour apart, so the order by start is e00 to e24; the two digits keep the
  // names easy to compute from a place.
  for (int i = 0; i < 25; ++i) addEvent(fmt::format("e{:02}", i), at("2026-12-01T00:00:00Z").Add(std::chrono::hours(i)));
  // Having no start, this event would come first on page 1 and raise the total to 26 if the
  // creator were not part of the condition.
  addEvent("someone else's", std::nullopt, kDomain, "bob@example.org");
  std::set<std::string> seen;
  for (int page = 1; page <= 3; ++page) {
    auto list = GetEvents(ctx, *pools, kDomain, "alice@example.org", std::nullopt, std::nullopt, pageOf(page, 10));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->second, 25);
    // The insertion fails for a subject already seen on an earlier page. Together with the final
    // size of 25 this proves that the pages neither overlap nor leave a gap.
    for (const auto& e : list->first) EXPECT_TRUE(seen.insert(e.Subject).second);
    // Pages count from 1: page 3 of size 10 starts at place 20, so its first subject is e20 and it
    // holds the last five.
    EXPECT_EQ(list->first.front().Subject, fmt::format("e{:02}", (page - 1) * 10));
  }
  EXPECT_EQ(seen.size(), 25u);
  // Page 0 turns paging off and gives all 25 rows. A page past the end and a page size of 0 give
  // no rows, and then the total is 0 as well, not 25.
  for (const auto& [page, rows, total] : std::vector<std::tuple<types::Pagination, size_t, int64_t>>{
           {pageOf(0, 10), 25, 25}, {pageOf(4, 10), 0, 0}, {pageOf(1, 0), 0, 0}}) {
    auto list = GetEvents(ctx, *pools, kDomain, "alice@example.org", std::nullopt, std::nullopt, page);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->first.size(), rows);
    EXPECT_EQ(list->second, total);
  }

  exec("delete from events_events");
  // In a LIKE pattern the underscore stands for any one character, so an unescaped, case-blind
  // search for a_b would also find AXB. Only the literal match may come back.
  addEvent("a_b", std::nullopt);
  addEvent("AXB", std::nullopt);
  auto found = GetEvents(ctx, *pools, kDomain, "alice@example.org", std::nullopt, std::nullopt, searchFor("a_b"));
  ASSERT_TRUE(found);
  EXPECT_EQ(subjects(found->first), Strings{"a_b"});
}

TEST_F(EventsTest, TimeBoundsTakeWholeDaysAndInstantsInAnyOffset) {
  // An event without a start passes each pair of bounds below and is listed first.
  addEvent("undated", std::nullopt);
  // The starts sit on the edges: one second before the 10th, its first instant, late that day, the
  // first instant of the 11th and one second later.
  addEvent("day before", at("2026-12-09T23:59:59Z"));
  addEvent("midnight", at("2026-12-10T00:00:00Z"));
  addEvent("evening", at("2026-12-10T23:30:00Z"));
  addEvent("next midnight", at("2026-12-11T00:00:00Z"));
  addEvent("next day", at("2026-12-11T00:00:01Z"));
  // `to` at midnight of the 10th takes in that day and the first instant of the 11th.
  EXPECT_EQ(between(std::nullopt, at("2026-12-10T00:00:00Z")),
            (Strings{"undated", "day before", "midnight", "evening", "next midnight"}));
  // A `from` at +03:00 is the same instant as in UTC; its fraction of a second is dropped.
  EXPECT_EQ(between(at("2026-12-10T03:00:00.999+03:00"), std::nullopt),
            (Strings{"undated", "midnight", "evening", "next midnight", "next day"}));
  EXPECT_EQ(between(at("2026-12-10T00:00:00Z"), std::nullopt), between(at("2026-12-10T03:00:00+03:00"), std::nullopt));
  // A `to` on the day before `from` still meets it in one instant: the 9th plus a whole day ends
  // at midnight of the 10th, which is included.
  EXPECT_EQ(between(at("2026-12-10T00:00:00Z"), at("2026-12-09T00:00:00Z")), (Strings{"undated", "midnight"}));
}

TEST_F(EventsTest, ThePollHandsEachReadyEventOutOnce) {
  const int64_t answered = addEvent("answered", std::nullopt);
  const int64_t expired = addEvent("expired", std::nullopt);
  const int64_t waiting = addEvent("waiting", std::nullopt);
  const int64_t declined = addEvent("declined", std::nullopt);
  const int64_t alone = addEvent("no records", std::nullopt);
  addApproval(answered, "a1", "x@example.com");
  addApproval(answered, "a2", "y@example.com");
  answer("a1", "+03:00");
  // A decline that comes with a zone counts as an answer, so this event has both of its answers.
  answer("a2", "Europe/Paris", true);
  addApproval(expired, "e1", "x@example.com");
  addApproval(expired, "e2", "z@example.com");
  answer("e1", "+03:00");
  addApproval(waiting, "w1", "x@example.com");
  addApproval(declined, "d1", "x@example.com");
  answer("d1", "", true);  // declined without a zone: still unanswered
  // The phases start only after the records and answers are in place. Three events are still
  // within their 60 minutes; two are past them.
  startApproval(answered, 1, 60);
  startApproval(expired, 61, 60);
  startApproval(waiting, 1, 60);
  startApproval(declined, 1, 60);
  startApproval(alone, 90, 60);

  const auto ready = poll();
  ASSERT_EQ(ready.size(), 3u);
  // Ready 59 minutes before its time is over, because both participants answered; hence ByTime is
  // false.
  EXPECT_EQ(ready[0], (types::EventApprovalSummary{.EventId = answered, .ByTime = false,
                                                   .ExternalParticipantsList = {{"x@example.com", true},
                                                                                {"y@example.com", true}}}));
  // Time ran out with one answer of two; the flag beside each address tells who answered.
  EXPECT_EQ(ready[1], (types::EventApprovalSummary{.EventId = expired, .ByTime = true,
                                                   .ExternalParticipantsList = {{"x@example.com", true},
                                                                                {"z@example.com", false}}}));
  // An event without external participants still becomes ready when its time is over, with an
  // empty list.
  EXPECT_EQ(ready[2], (types::EventApprovalSummary{.EventId = alone, .ByTime = true, .ExternalParticipantsList = {}}));
  EXPECT_TRUE(poll().empty());
  // Being handed out clears ApprovalCreatedAt, which is why the second poll was empty. The two
  // events not yet ready keep theirs and stay open for later polls.
  EXPECT_FALSE(GetEvent(ctx, *pools, kDomain, answered).value()->ApprovalCreatedAt.has_value());
  EXPECT_TRUE(GetEvent(ctx, *pools, kDomain, waiting).value()->ApprovalCreatedAt.has_value());
  EXPECT_TRUE(GetEvent(ctx, *pools, kDomain, declined).value()->ApprovalCreatedAt.has_value());
}

TEST_F(EventsTest, EachDomainPollsOnlyItsOwnEvents) {
  const int64_t mine = addEvent("mine", std::nullopt);
  const int64_t theirs = addEvent("theirs", std::nullopt, kOtherDomain);
  startApproval(mine, 90, 60);
  startApproval(theirs, 90, 60);
  auto ready = poll(kDomain);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].EventId, mine);
  // The first domain's poll must leave this mark in place, or the other domain would never be told
  // of its event.
  EXPECT_TRUE(GetEvent(ctx, *pools, kOtherDomain, theirs).value()->ApprovalCreatedAt.has_value());
  ready = poll(kOtherDomain);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].EventId, theirs);
}

TEST_F(EventsTest, APollWhoseReadingFailsLeavesItsEventsForTheNext) {
  const int64_t good = addEvent("good", std::nullopt);
  const int64_t bad = addEvent("bad", std::nullopt);
  // A record without an address cannot become an entry of the summary: the poll's reading fails.
  exec("alter table events_external_approval_data alter column email drop not null");
  // Written directly, since addApproval takes the address as a string and cannot pass null.
  exec(fmt::format("insert into events_external_approval_data(token, domain, event_id, email) "
                   "values ('b1', '{}', {}, null)",
                   kDomain, bad));
  startApproval(good, 90, 60);
  startApproval(bad, 90, 60);
  auto failed = GetReadyApprovalEvents(ctx, *pools, kDomain);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("has no address"), std::string::npos) << failed.error().Message();
  // Both marks remain, also that of the event whose records could be read: the poll clears all its
  // events or none.
  EXPECT_EQ(one("select count(*) from events_events where approval_created_at is not null"), "2");

  exec("update events_external_approval_data set email = 'x@example.com'");
  const auto ready = poll();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].EventId, good);
  EXPECT_EQ(ready[1].EventId, bad);
}

TEST_F(EventsTest, TwoConcurrentPollsHandEachEventOutOnce) {
  // Each of the 1000 events is an hour past its end, so both polls find the same set ready when
  // they start together.
  exec(fmt::format("insert into events_events(domain, creator, cal_object_uid, approval_created_at, "
                   "approval_duration_mins) select '{}', 'a', 'u' || g, now() - interval '2 hours', 60 "
                   "from generate_series(1, 1000) g",
                   kDomain));
  std::vector<types::EventApprovalSummary> first, second;
  // Each thread fills its own list, and the lists are read only after both joins, so they need no
  // lock.
  std::thread t1([&] { first = poll(); });
  std::thread t2([&] { second = poll(); });
  t1.join();
  t2.join();
  std::set<int64_t> ids;
  for (const auto* list : {&first, &second}) {
    // An id that fails to insert was handed out twice. How the events split between the polls is
    // left open; one may get them all.
    for (const auto& s : *list) EXPECT_TRUE(ids.insert(s.EventId).second) << s.EventId;
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_TRUE(poll().empty());
}

TEST_F(EventsTest, ApprovalRecordsAreFoundByTokenOrAddress) {
  const int64_t id = addEvent("Plan", std::nullopt);
  const int64_t other = addEvent("Other", std::nullopt);
  addApproval(id, "t1", "x@example.com");
  // The same address on two events: a search by address needs the event id to tell t1 from t2.
  addApproval(other, "t2", "x@example.com");
  answer("t1", "+01:00");
  types::EventExternalApprovalData dup;
  dup.Token = "t1";
  dup.Domain = std::string(kDomain);
  dup.EventId = other;
  // The token is unique across events, so reusing t1 for another event fails.
  EXPECT_FALSE(CreateEventsExternalApprovalData(ctx, *pools, kDomain, dup));

  auto byToken = GetEventsExternalApprovalData(ctx, *pools, kDomain, std::nullopt, "t1", false);
  ASSERT_TRUE(byToken);
  ASSERT_TRUE(byToken->has_value());
  EXPECT_EQ(**byToken, (types::EventExternalApprovalData{.Token = "t1", .Domain = std::string(kDomain), .EventId = id,
                                                          .Email = "x@example.com", .Timezone = "+01:00",
                                                          .FtData = {"2026-12-18T10:00:00Z/PT1H"}, .Decline = false}));
  auto byEmail = GetEventsExternalApprovalData(ctx, *pools, kDomain, other, "x@example.com", true);
  ASSERT_TRUE(byEmail && byEmail->has_value());
  EXPECT_EQ((*byEmail)->Token, "t2");
  // The value is compared as plain text and matches no address. Pasted into the statement it would
  // end the string and make the condition true for each row.
  auto none = GetEventsExternalApprovalData(ctx, *pools, kDomain, std::nullopt, "x@example.com' or '1'='1", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto list = GetEventsExternalApprovalDataByEventId(ctx, *pools, kDomain, id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Token, "t1");
  ASSERT_TRUE(DeleteAllEventsExternalApprovalData(ctx, *pools, kDomain, id));
  EXPECT_EQ(column("select token from events_external_approval_data"), Strings{"t2"});
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
