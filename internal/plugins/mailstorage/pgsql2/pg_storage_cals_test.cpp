// The plug-in object's calendar, calendar-object and address-book operations against a real main
// storage database: owner grants, grantees' normal form, first-match reads, batch deletions,
// deletion by uid and change tags from the object's clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

using common::timeutil::Time;
using sql::kDomain;
using Strings = std::vector<std::string>;

// Drives one storage object through its calendar and address-book operations, then reads the
// tables with plain SQL, so what was stored is checked apart from what the object reports. The
// fixture freezes the object's clock at this instant, which lets window reads and change tags be
// compared exactly. Helpers add a calendar or a book and hand back its id, which the tests feed to
// the grant, read, update and delete calls. The last test stands apart from the fixture, as it
// needs an object on which Init was never called.
const Time kNow = Time::ParseRFC3339("2026-12-17T09:30:15.123456Z").value();

class PgStorageCalsTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    if (!db) return;
    // With the clock held still, tags and windows can be tested for equality instead of within a
    // tolerance.
    storage.SetClock([] { return kNow; });
    ASSERT_TRUE(storage.Init(ctx));
  }
  // A calendar of `owner`; its id.
  int64_t addCal(std::string_view owner, std::string_view name = "Cal") {
    auto st = storage.AddUserCalendar(ctx, kDomain, owner, name, 0, 0, true, "#000000", false);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a
    // result can't do. After a failed add the id below would be that of an earlier calendar.
    EXPECT_TRUE(st) << st.error().Message();
    // Adding returns a status without the id, so the newest row is taken as the one just made.
    // This holds while ids grow and nothing else adds calendars in the same database.
    return std::stoll(one("select max(id) from cals_calendars"));
  }
  int64_t addBook(std::string_view owner, std::string_view name = "Book") {
    auto st = storage.AddUserBook(ctx, kDomain, owner, name);
    EXPECT_TRUE(st) << st.error().Message();
    return std::stoll(one("select max(id) from books_books"));
  }

  pgStorage storage;
};

TEST_F(PgStorageCalsTest, OwnersAreRecordedAsGivenAndGranteesInTheirStoredForm) {
  // The capitals and the trailing blank are the point: the owner's grant must keep both.
  const int64_t cal = addCal("Alice@Example.org ");
  const int64_t book = addBook("Alice@Example.org ");
  EXPECT_EQ(column("select access_to || '|' || permissions || '|' || is_owner from cals_calendars_access"),
            (Strings{"Alice@Example.org |all|true"}));
  EXPECT_EQ(column("select access_to || '|' || permissions || '|' || is_owner from books_books_access"),
            (Strings{"Alice@Example.org |all|true"}));

  ASSERT_TRUE(storage.AddCalendarAccess(ctx, kDomain, cal, " Bob@X.COM ", "read", false));
  ASSERT_TRUE(storage.AddCalendarAccess(ctx, kDomain, cal, " Bob@X.COM ", "write", true));
  ASSERT_TRUE(storage.AddBookAccess(ctx, kDomain, book, " Bob@X.COM ", "read", false));
  ASSERT_TRUE(storage.AddBookAccess(ctx, kDomain, book, " Bob@X.COM ", "write", true));
  // The brackets make leading and trailing blanks visible in the comparison.
  const Strings stored = {"[ Bob@X.COM ] write group", "[bob@x.com] read user"};
  const std::string grants = " || '] ' || permissions || ' ' || case when is_group then 'group' else 'user' end ";
  EXPECT_EQ(column("select '[' || access_to" + grants + "from cals_calendars_access where not is_owner order by 1"),
            stored);
  EXPECT_EQ(column("select '[' || access_to" + grants + "from books_books_access where not is_owner order by 1"),
            stored);

  // Changes and revocations take the grantee as given: the stored form names the grant.
  ASSERT_TRUE(storage.UpdateCalendarAccess(ctx, kDomain, cal, " Bob@X.COM ", false, "all"));
  // The query below sees the value of this second update, "write"; the one before it is checked
  // for success alone.
  ASSERT_TRUE(storage.UpdateCalendarAccess(ctx, kDomain, cal, "bob@x.com", false, "write"));
  ASSERT_TRUE(storage.UpdateBookAccess(ctx, kDomain, book, "bob@x.com", false, "write"));
  EXPECT_EQ(column("select access_to || ' ' || permissions from cals_calendars_access where access_to = 'bob@x.com'"),
            (Strings{"bob@x.com write"}));
  EXPECT_EQ(column("select access_to || ' ' || permissions from books_books_access where access_to = 'bob@x.com'"),
            (Strings{"bob@x.com write"}));
  auto removed = storage.DeleteCalendarAccess(ctx, kDomain, cal, " Bob@X.COM ", true, {});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, (Strings{" Bob@X.COM "}));
  ASSERT_TRUE(storage.DeleteBookAccess(ctx, kDomain, book, " Bob@X.COM ", true));
  EXPECT_EQ(one("select count(*) from cals_calendars_access where is_group"), "0");
  EXPECT_EQ(one("select count(*) from books_books_access where is_group"), "0");

  auto grantsPage = storage.GetCalendarAccess(ctx, kDomain, cal, false, true, {});
  ASSERT_TRUE(grantsPage) << grantsPage.error().Message();
  EXPECT_EQ(grantsPage->second, 2);
  auto bookGrants = storage.GetBookAccess(ctx, kDomain, book, false, {});
  ASSERT_TRUE(bookGrants) << bookGrants.error().Message();
  // The book has the same two rows left, yet its listing leaves the owner out.
  ASSERT_EQ(bookGrants->first.size(), 1u);
  EXPECT_EQ(bookGrants->first[0].AccessTo, "bob@x.com");
}

TEST_F(PgStorageCalsTest, FirstMatchReadsGiveNoneForAnothersId) {
  const int64_t mine = addCal("alice@example.org", "Mine");
  const int64_t theirs = addCal("bob@example.org", "Theirs");
  const int64_t myBook = addBook("alice@example.org", "Mine");
  const int64_t theirBook = addBook("bob@example.org", "Theirs");

  auto cal = storage.GetUserCalendar(ctx, kDomain, "alice@example.org", mine);
  ASSERT_TRUE(cal) << cal.error().Message();
  ASSERT_TRUE(cal->has_value());
  EXPECT_EQ((*cal)->Name, "Mine");
  // Another user's id is not a failure: the call succeeds with an empty optional, so callers have
  // to test both the result and the optional inside it.
  cal = storage.GetUserCalendar(ctx, kDomain, "alice@example.org", theirs);
  ASSERT_TRUE(cal) << cal.error().Message();
  EXPECT_FALSE(cal->has_value());
  auto book = storage.GetUserBook(ctx, kDomain, "alice@example.org", myBook);
  ASSERT_TRUE(book && book->has_value());
  EXPECT_EQ((*book)->Name, "Mine");
  book = storage.GetUserBook(ctx, kDomain, "alice@example.org", theirBook);
  ASSERT_TRUE(book) << book.error().Message();
  EXPECT_FALSE(book->has_value());

  // Reads by id alone are the caller's to check.
  auto any = storage.GetCalendar(ctx, kDomain, theirs);
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->Name, "Theirs");
  // By id alone, a missing row is a failure and not an empty optional. `theirs` is the newest
  // calendar, so an id 100 above it can't exist.
  EXPECT_FALSE(storage.GetCalendar(ctx, kDomain, theirs + 100));
  EXPECT_EQ(storage.GetUserCalendars(ctx, kDomain, "bob@example.org", {})->second, 1);
  EXPECT_EQ(storage.GetUserBooks(ctx, kDomain, "bob@example.org", {})->second, 1);
  // Starts from the row as read, so the update writes the other fields back with the values they
  // had.
  types::Calendar renamed = *any;
  renamed.Name = "Renamed";
  // The row is found by the id inside the struct, and the address passed does not narrow it: Bob's
  // calendar is renamed in a call made under Alice's address. The book update below works alike.
  ASSERT_TRUE(storage.UpdateUserCalendar(ctx, kDomain, "alice@example.org", renamed));
  types::Book renamedBook;
  renamedBook.Id = theirBook;
  renamedBook.Name = "Renamed";
  ASSERT_TRUE(storage.UpdateUserBook(ctx, kDomain, "alice@example.org", renamedBook));
  EXPECT_EQ(one("select name from cals_calendars where id = " + std::to_string(theirs)), "Renamed");
  EXPECT_EQ(one("select name from books_books where id = " + std::to_string(theirBook)), "Renamed");
}

TEST_F(PgStorageCalsTest, BatchDeletionsTakeThePageOrEverything) {
  for (int i = 0; i < 12; ++i) {
    addCal("alice@example.org");
    addBook("alice@example.org");
  }
  const int64_t bobs = addCal("bob@example.org");
  const int64_t bobsBook = addBook("bob@example.org");
  // Without an id the deletion is a batch over the owner's calendars, bounded by the page. Page 1
  // of 10 takes 10 of Alice's 12; her 2 and Bob's 1 make the 3 expected below.
  ASSERT_TRUE(storage.DeleteUserCalendar(ctx, kDomain, "alice@example.org", std::nullopt, sql::pageOf(1, 10)));
  ASSERT_TRUE(storage.DeleteUserBook(ctx, kDomain, "alice@example.org", std::nullopt, sql::pageOf(1, 10)));
  EXPECT_EQ(one("select count(*) from cals_calendars"), "3");
  EXPECT_EQ(one("select count(*) from books_books"), "3");
  // An empty page sets no bound, so Alice's last two go. Bob's rows stay, because a batch is
  // limited to the given owner.
  ASSERT_TRUE(storage.DeleteUserCalendar(ctx, kDomain, "alice@example.org", std::nullopt, {}));
  ASSERT_TRUE(storage.DeleteUserBook(ctx, kDomain, "alice@example.org", std::nullopt, {}));
  EXPECT_EQ(column("select id::text from cals_calendars"), (Strings{std::to_string(bobs)}));
  EXPECT_EQ(column("select id::text from books_books"), (Strings{std::to_string(bobsBook)}));
  // With an id, that one, whoever asks.
  ASSERT_TRUE(storage.DeleteUserCalendar(ctx, kDomain, "alice@example.org", bobs, {}));
  ASSERT_TRUE(storage.DeleteUserBook(ctx, kDomain, "alice@example.org", bobsBook, {}));
  EXPECT_EQ(one("select count(*) from cals_calendars"), "0");
  EXPECT_EQ(one("select count(*) from books_books"), "0");
}

TEST_F(PgStorageCalsTest, DeletingGrantsWithoutAGranteeRemovesThePagesGranteesButNeverTheOwner) {
  const int64_t cal = addCal("alice@example.org");
  // Added out of alphabetical order, so the sorted answer below can't be mere insertion order.
  for (std::string who : {"carol@example.org", "bob@example.org", "dave@example.org"}) {
    ASSERT_TRUE(storage.AddCalendarAccess(ctx, kDomain, cal, who, "read", false));
  }
  // The one group grant: the deletion of users has to pass it by, and the full withdrawal at the
  // end has to take it.
  ASSERT_TRUE(storage.AddCalendarAccess(ctx, kDomain, cal, "sales", "read", true));
  // An empty grantee stands for all grantees of the kind the flag names, here users. The owner is
  // a user too but is left out of both the deletion and the list returned.
  auto removed = storage.DeleteCalendarAccess(ctx, kDomain, cal, "", false, {});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, (Strings{"bob@example.org", "carol@example.org", "dave@example.org"}));
  EXPECT_EQ(column("select access_to from cals_calendars_access order by 1"),
            (Strings{"alice@example.org", "sales"}));
  // Sharing is withdrawn whole; the owner stays.
  ASSERT_TRUE(storage.DeleteAllSharedAccessForUserCalendars(ctx, kDomain, "alice@example.org"));
  EXPECT_EQ(column("select access_to from cals_calendars_access"), (Strings{"alice@example.org"}));
}

TEST_F(PgStorageCalsTest, ObjectsAreDeletedByUidAndChangeTagsComeFromTheClock) {
  const int64_t cal = addCal("alice@example.org");
  const int64_t book = addBook("alice@example.org");
  types::CalendarObjectWithData event;
  event.Uid = "meet";
  event.CalId = cal;
  event.Organizer = "alice@example.org";
  // The event runs from 24 to 25 hours after the clock; the spans used further down are chosen
  // around these times.
  event.Start = kNow.Add(std::chrono::hours(24));
  event.End = kNow.Add(std::chrono::hours(25));
  event.UpdatedAt = kNow;
  event.Data = "{}";
  event.Attendees = {{"alice@example.org", "ACCEPTED"}, {"bob@example.org", "NEEDS-ACTION"}};
  ASSERT_TRUE(storage.AddCalendarObjectData(ctx, kDomain, "alice@example.org", event));
  types::BookObjectWithData card;
  card.Uid = "card";
  card.BookId = book;
  card.UpdatedAt = kNow;
  card.Data = "{}";
  ASSERT_TRUE(storage.AddBookObjectData(ctx, kDomain, "alice@example.org", card));

  auto attendees = storage.GetAttendees(ctx, kDomain, "meet");
  ASSERT_TRUE(attendees) << attendees.error().Message();
  EXPECT_EQ(attendees->size(), 2u);
  // The attendee is found by the event's uid and the address. The read of the event's data below
  // must then show Bob as ACCEPTED.
  ASSERT_TRUE(storage.UpdateAttendee(ctx, kDomain, "meet", {"bob@example.org", "ACCEPTED"}));
  // The 48-hour span covers the event and Bob is one of its attendees, so neither the times nor
  // the attendee list explains the empty answer.
  auto busy = storage.GetBusyObjects(ctx, kDomain, "bob@example.org", {}, kNow, kNow.Add(std::chrono::hours(48)));
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_TRUE(busy->empty());  // Bob sees no calendar of Alice's
  auto data = storage.GetCalendarObjectData(ctx, kDomain, cal, "meet");
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->Attendees, (std::vector<types::CalendarAttendee>{{"alice@example.org", "ACCEPTED"},
                                                                   {"bob@example.org", "ACCEPTED"}}));
  // An unknown uid succeeds and gives an object with Id 0, unlike the user reads with their empty
  // optional. Callers must look at Id before they use the data.
  auto none = storage.GetCalendarObjectData(ctx, kDomain, cal, "other");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Id, 0);
  auto noCard = storage.GetBookObjectData(ctx, kDomain, book, "other");
  ASSERT_TRUE(noCard) << noCard.error().Message();
  EXPECT_EQ(noCard->Id, 0);

  // A window of one week ahead of the clock holds the event.
  types::Calendar window;
  window.Id = cal;
  window.ShowToNWeeks = 1;
  EXPECT_EQ(storage.GetCalendarObjects(ctx, kDomain, window, std::nullopt, std::nullopt)->size(), 1u);
  // An explicit bound at the clock's own instant shuts out an event that starts 24 hours later,
  // although the one-week window alone would hold it.
  EXPECT_EQ(storage.GetCalendarObjects(ctx, kDomain, window, std::nullopt, kNow)->size(), 0u);
  EXPECT_EQ(storage.GetCalsObjectsIds(ctx, kDomain, "meet")->size(), 1u);

  ASSERT_TRUE(storage.UpdateCalendarCtag(ctx, kDomain, cal));
  ASSERT_TRUE(storage.UpdateBookCtag(ctx, kDomain, book));
  // PostgreSQL keeps timestamps to the microsecond, so the nanoseconds are divided by 1000:
  // .123456 s is 123456000 ns, which adds 123456 to the seconds times 1000000.
  const std::string micros = std::to_string(kNow.Unix() * 1000000 + kNow.Nanosecond() / 1000);
  EXPECT_EQ(one("select (extract(epoch from updated_at) * 1000000)::bigint from cals_calendars"), micros);
  EXPECT_EQ(one("select (extract(epoch from updated_at) * 1000000)::bigint from books_books"), micros);
  // The event was stored with UpdatedAt at kNow, so its row has to show the same microseconds as
  // the two tags.
  EXPECT_EQ(one("select (extract(epoch from updated_at) * 1000000)::bigint from cals_objects"), micros);

  // Deleting an unknown uid succeeds and removes nothing, so repeating a deletion does no harm.
  ASSERT_TRUE(storage.DeleteCalendarObject(ctx, kDomain, cal, "unknown"));
  ASSERT_TRUE(storage.DeleteBookObject(ctx, kDomain, book, "unknown"));
  // The two counts are joined as text, not added: one event and one card read "11", and none of
  // either reads "00".
  EXPECT_EQ(one("select count(*) from cals_objects") + one("select count(*) from books_objects"), "11");
  ASSERT_TRUE(storage.DeleteCalendarObject(ctx, kDomain, cal, "meet"));
  ASSERT_TRUE(storage.DeleteBookObject(ctx, kDomain, book, "card"));
  EXPECT_EQ(one("select count(*) from cals_objects") + one("select count(*) from books_objects"), "00");
  // The two attendee rows must go along with their event; no separate call deletes them.
  EXPECT_EQ(one("select count(*) from cals_objects_attendees"), "0");
}

// Needs no database: without Init the operations fail before any connection could matter.
TEST(PgStorageCalsNoInit, OperationsBeforeInitFail) {
  pgStorage storage;
  const Context ctx = Context::Background();
  auto st = storage.AddUserCalendar(ctx, "example.org", "a@example.org", "Cal", 0, 0, false, "", false);
  ASSERT_FALSE(st);
  // UnTrace takes off the trace text put around the error, which leaves the bare message to
  // compare.
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "pgStorage is not initialised");
  EXPECT_FALSE(storage.GetUserBooks(ctx, "example.org", "a@example.org", {}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
