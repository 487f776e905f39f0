// The PostgreSQL storage plug-in's calendars, calendar objects and address books: each operation
// hands its arguments to the statements of the domain's main storage database, adding the owner
// grants, the grantee's normal form, the lookups by uid and the batch deletions.

#include <source_location>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/books.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/calendar_objects.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
namespace unicode = common::helpers::unicode;
using common::timeutil::Time;

namespace {

// A grantee as stored: a group's name as given, an address trimmed and lower-cased.
std::string granteeOf(std::string_view grantee, bool isGroup) {
  if (isGroup) return std::string(grantee);
  // Lower-casing runs first and trimming second, so " Office " becomes "office". The outer
  // std::string is built within the same full expression, while the lowered temporary still
  // exists, so the result owns its text even if TrimSpace hands back only a view.
  // AddCalendarAccess and AddBookAccess both store their grantees through here, which makes
  // differently typed spellings of one address end up as one name.
  return std::string(unicode::TrimSpace(unicode::ToLower(grantee)));
}

}  // namespace

// --- Calendars -------------------------------------------------------------------------------

Status pgStorage::AddUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                                  std::string_view name, int64_t showFromWeeks, int64_t showToWeeks,
                                  bool allowFreebusy, std::string_view color, bool notifyAllWithAccess) {
  // The registry comes back as a result: an error is returned unchanged before any statement runs.
  // On success the double dereference further down first opens the result and then follows the
  // pointer inside it. Each method of this class below starts with the same check, and
  // dereferencing without it would be undefined on failure.
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Only the settings passed in are filled. The id and the update time keep their defaults,
  // because the calendar does not exist in the database yet.
  types::Calendar cal;
  cal.Name = std::string(name);
  cal.ShowFromNWeeks = showFromWeeks;
  cal.ShowToNWeeks = showToWeeks;
  cal.AllowFreebusy = allowFreebusy;
  cal.Color = std::string(color);
  cal.NotifyAllWithAccess = notifyAllWithAccess;
  // The creator gets an ordinary access entry, marked as owner and with the permissions "all". Its
  // CalId is 0 since no id is known at this point, so the real one has to be put in when the
  // calendar row is added.
  types::CalendarAccess owner{.CalId = 0, .Domain = std::string(domain), .AccessTo = std::string(user),
                              .IsOwner = true, .Permissions = "all", .IsGroup = false};
  // Calendar and owner grant travel in one call, so that the statement can link the grant to the
  // row it has just created. Splitting them here would need the new id, which this method never
  // sees.
  return traced(sql::CalsAddCalendar(ctx, **pools, cal, owner));
}

// Shares its statement with GetUserCalendar. The 0 in the place of the calendar id asks for the
// user's list rather than for one calendar, and the page decides which part of that list comes
// back.
Result<Page<types::Calendar>> pgStorage::GetUserCalendars(const Context& ctx, std::string_view domain,
                                                          std::string_view user, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsGetUserCalendars(ctx, **pools, domain, user, 0, page));
}

// Runs the list statement narrowed to one id, with default pagination. An empty list is not an
// error: the caller gets an empty optional and must test it. An id of 0 is the same value
// GetUserCalendars sends for a whole list, so it does not pick out a single calendar.
Result<std::optional<types::Calendar>> pgStorage::GetUserCalendar(const Context& ctx, std::string_view domain,
                                                                  std::string_view user, int64_t calendarId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto list = sql::CalsGetUserCalendars(ctx, **pools, domain, user, calendarId, {});
  if (!list) return Fail(trace::Trace(list.error()));
  if (list->first.empty()) return std::optional<types::Calendar>();
  // The list is local and not used again, so its first entry is moved out instead of copied.
  return std::optional<types::Calendar>(std::move(list->first.front()));
}

// The user parameter is unnamed because it plays no part: the row to change is determined by the
// domain and the calendar passed in alone.
Status pgStorage::UpdateUserCalendar(const Context& ctx, std::string_view domain, std::string_view,
                                     const types::Calendar& calendar) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsUpdateCalendar(ctx, **pools, domain, calendar));
}

// Works in two modes. With an id it deletes that one calendar and ignores user and page; without
// one it deletes the calendars found on the requested page of the user's list.
Status pgStorage::DeleteUserCalendar(const Context& ctx, std::string_view domain, std::string_view user,
                                     std::optional<int64_t> calendarId, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // This tests whether an id was given, not whether it is nonzero, so an optional holding 0 still
  // takes the single-calendar path and never falls through to the batch.
  if (calendarId) return traced(sql::CalsDeleteCalendar(ctx, **pools, domain, *calendarId));
  // Only one page is fetched, so calendars beyond it remain. The page is read completely before
  // the first deletion, and removing rows therefore cannot shift the entries being walked.
  auto list = GetUserCalendars(ctx, domain, user, page);
  if (!list) return Fail(trace::Trace(list.error()));
  for (const auto& cal : list->first) {
    // One call per calendar, stopping at the first error. If the second of three fails, the third
    // is not attempted, and the caller learns only of the error, not of how far the loop came.
    if (auto st = sql::CalsDeleteCalendar(ctx, **pools, domain, cal.Id); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Looks the calendar up by domain and id without involving a user, unlike GetUserCalendar. The
// statement's result, error included, is passed on as it is.
Result<types::Calendar> pgStorage::GetCalendar(const Context& ctx, std::string_view domain, int64_t calendarId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::CalsGetCalendar(ctx, **pools, domain, calendarId);
}

// Marks the calendar as changed by giving it a new update time. The calendar built here carries
// nothing but its id and that time, so it must go only to the statement for the update time; sent
// to CalsUpdateCalendar it would bring default values for the name, color and the rest.
Status pgStorage::UpdateCalendarCtag(const Context& ctx, std::string_view domain, int64_t calendarId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::Calendar cal;
  cal.Id = calendarId;
  // The time comes from the storage's own clock member, not from the database, so whatever clock
  // is installed there decides the value.
  cal.UpdatedAt = now_();
  return traced(sql::CalsUpdateCalendarUpdatedAt(ctx, **pools, domain, cal));
}

// Adds a grant for someone other than the owner: IsOwner is fixed to false here, and the owner's
// entry comes from AddUserCalendar.
Status pgStorage::AddCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                                    std::string_view grantee, std::string_view permissions, bool isGroup) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsAddCalendarAccess(
      ctx, **pools,
      {.CalId = calendarId, .Domain = std::string(domain), .AccessTo = granteeOf(grantee, isGroup),
       .IsOwner = false, .Permissions = std::string(permissions), .IsGroup = isGroup}));
}

// isGroup chooses between group grants and user grants, so seeing both takes two calls. withOwner
// tells the statement whether the owner's entry belongs in the list.
Result<Page<types::CalendarAccess>> pgStorage::GetCalendarAccess(const Context& ctx, std::string_view domain,
                                                                 int64_t calendarId, bool isGroup, bool withOwner,
                                                                 const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsGetCalendarAccess(ctx, **pools, domain, calendarId, isGroup, withOwner, page));
}

// The permissions given replace the earlier ones as a whole string. The entry is described by
// calendar, domain, grantee and isGroup, with IsOwner fixed to false as for any shared grant.
Status pgStorage::UpdateCalendarAccess(const Context& ctx, std::string_view domain, int64_t calendarId,
                                       std::string_view grantee, bool isGroup, std::string_view permissions) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsUpdateCalendarAccess(
      ctx, **pools,
      {.CalId = calendarId, .Domain = std::string(domain), .AccessTo = std::string(grantee), .IsOwner = false,
       .Permissions = std::string(permissions), .IsGroup = isGroup}));
}

// Removes one named grant, or, when the grantee is empty, the grants on one page of the calendar's
// list. The returned names tell the caller whose access has gone, and in the batch case they are
// the only way to learn it.
Result<std::vector<std::string>> pgStorage::DeleteCalendarAccess(const Context& ctx, std::string_view domain,
                                                                 int64_t calendarId, std::string_view grantee,
                                                                 bool isGroup, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::CalendarAccess access{.CalId = calendarId, .Domain = std::string(domain), .AccessTo = std::string(grantee),
                               .IsOwner = false, .Permissions = "", .IsGroup = isGroup};
  if (!grantee.empty()) {
    if (auto st = sql::CalsDeleteCalendarAccess(ctx, **pools, access); !st) return Fail(trace::Trace(st.error()));
    return std::vector<std::string>{access.AccessTo};
  }
  // The false argument leaves the owner out of the list, so clearing the shares does not take the
  // calendar away from its owner. Groups and users are cleared separately, as isGroup selects one
  // kind.
  auto list = GetCalendarAccess(ctx, domain, calendarId, isGroup, false, page);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<std::string> removed;
  for (const auto& g : list->first) {
    // One access record serves the whole loop; only the name changes, while calendar, domain and
    // kind stay as set above.
    access.AccessTo = g.AccessTo;
    // An error ends the method without the names gathered so far. With three grants and a failure
    // on the second, the first deletion has already been carried out, yet the caller receives just
    // the error.
    if (auto st = sql::CalsDeleteCalendarAccess(ctx, **pools, access); !st) return Fail(trace::Trace(st.error()));
    removed.push_back(g.AccessTo);
  }
  return removed;
}

// Takes the user's groups along with the user, because a calendar may be shared with either. The
// groups are not looked up here, so the caller has to supply the current memberships.
Result<Page<types::SharedCalendar>> pgStorage::GetSharedCalendars(const Context& ctx, std::string_view domain,
                                                                  std::string_view user,
                                                                  std::span<const std::string> groups,
                                                                  int64_t calendarId, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsGetSharedCalendars(ctx, **pools, domain, user, groups, calendarId, page));
}

Status pgStorage::DeleteAllSharedAccessForUserCalendars(const Context& ctx, std::string_view domain,
                                                        std::string_view user) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::DeleteAllSharedAccessForUserCalendars(ctx, **pools, domain, user);
}

// --- Calendar objects, attendees and busy time --------------------------------------------------

Status pgStorage::AddCalendarObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                                        const types::CalendarObjectWithData& object) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The statement works on a copy. The caller's object stays as it was, and anything filled in
  // while storing is dropped when the method returns.
  types::CalendarObjectWithData copy = object;
  // User comes before domain in this call, the reverse of this method's own parameters. Both are
  // string views, so swapping them would still compile.
  return traced(sql::CalsAddCalendarObjectData(ctx, **pools, user, domain, copy));
}

Status pgStorage::UpdateCalendarObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                                           const types::CalendarObjectWithData& object) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::CalendarObjectWithData copy = object;
  return traced(sql::CalsUpdateCalendarObjectData(ctx, **pools, user, domain, copy));
}

// Start and end are optional and are passed on as they are, so a caller may leave either side of
// the range open. The current time goes along as a separate argument.
Result<std::vector<types::CalendarObject>> pgStorage::GetCalendarObjects(const Context& ctx, std::string_view domain,
                                                                         const types::Calendar& calendar,
                                                                         const std::optional<Time>& start,
                                                                         const std::optional<Time>& end) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsGetCalendarObjects(ctx, **pools, domain, calendar, "", start, end, now_()));
}

Result<types::CalendarObjectWithData> pgStorage::GetCalendarObjectData(const Context& ctx, std::string_view domain,
                                                                       int64_t calendarId,
                                                                       std::string_view objectUid) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto object = sql::CalsGetCalendarObjectData(ctx, **pools, domain, calendarId, objectUid);
  if (!object) return Fail(trace::Trace(object.error()));
  // An object that was not found comes back as a default-constructed value and counts as success.
  // Callers that must tell the two apart have to look at the fields, since no error is raised.
  return object->value_or(types::CalendarObjectWithData{});
}

// The delete statement needs the row id, so the uid is first looked up within this calendar. Of
// the calendar passed to that lookup only the id is set, and both time bounds are left empty so
// that the object's date does not matter.
Status pgStorage::DeleteCalendarObject(const Context& ctx, std::string_view domain, int64_t calendarId,
                                       std::string_view objectUid) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::Calendar cal;
  cal.Id = calendarId;
  auto found = sql::CalsGetCalendarObjects(ctx, **pools, domain, cal, objectUid, {}, {}, now_());
  if (!found) return Fail(trace::Trace(found.error()));
  // Deleting a uid that is not there succeeds, which makes repeating the call harmless.
  if (found->empty()) return {};
  return traced(sql::CalsDeleteCalendarObject(ctx, **pools, domain, found->front().Id));
}

// For callers that already hold the row id, for example from GetCalsObjectsIds. It skips the
// lookup by uid that DeleteCalendarObject performs.
Status pgStorage::DeleteCalendarObjectById(const Context& ctx, std::string_view domain, int64_t objectId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsDeleteCalendarObject(ctx, **pools, domain, objectId));
}

// The search covers the domain and names no calendar, so one uid can yield several ids when the
// same event lies in more than one calendar.
Result<std::vector<int64_t>> pgStorage::GetCalsObjectsIds(const Context& ctx, std::string_view domain,
                                                          std::string_view objectUid) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::CalsGetObjectsIds(ctx, **pools, domain, objectUid);
}

Result<std::vector<types::CalendarAttendee>> pgStorage::GetAttendees(const Context& ctx, std::string_view domain,
                                                                     std::string_view objectUid) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // This method opens its own connection and transaction, because CalsGetAttendees takes a
  // transaction instead of the registry. The connection is declared before the transaction and so
  // outlives it when both are destroyed.
  auto conn = (*pools)->Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto tx = (*conn)->Begin(ctx, {.isolation = pgdb::TxOptions::Isolation::ReadCommitted});
  if (!tx) return Fail(trace::Trace(tx.error()));
  // The outcome is kept and checked only after the commit below. Returning on the error right here
  // would skip that step.
  auto attendees = sql::CalsGetAttendees(ctx, *tx, objectUid);
  // Committed on every path: the read changed nothing, and a failed transaction ends either way.
  (void)tx->Commit(ctx);
  if (!attendees) return Fail(trace::Trace(attendees.error()));
  return std::move(*attendees);
}

Status pgStorage::UpdateAttendee(const Context& ctx, std::string_view domain, std::string_view objectUid,
                                 const types::CalendarAttendee& attendee) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The uid precedes the domain here, again two string views that the compiler would not tell
  // apart. The current time is read at the call and handed over with the attendee's new data.
  return traced(sql::CalsUpdateAttendee(ctx, **pools, objectUid, domain, attendee, now_()));
}

// Both ends of the period are required, unlike in GetCalendarObjects. The search goes by attendee
// and groups rather than by calendar.
Result<std::vector<types::CalendarObject>> pgStorage::GetBusyObjects(const Context& ctx, std::string_view domain,
                                                                     std::string_view attendee,
                                                                     std::span<const std::string> groups,
                                                                     const Time& start, const Time& end) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::CalsGetBusyObjects(ctx, **pools, domain, attendee, groups, start, end));
}

// --- Address books ---------------------------------------------------------------------------

Status pgStorage::AddUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                              std::string_view name) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::Book book;
  book.Name = std::string(name);
  // Same scheme as for calendars: the creator becomes owner with the permissions "all", and BookId
  // stays 0 until the book has been stored and has an id.
  types::BookAccess owner{.BookId = 0, .Domain = std::string(domain), .AccessTo = std::string(user), .IsOwner = true,
                          .Permissions = "all", .IsGroup = false};
  return traced(sql::BooksAddBook(ctx, **pools, book, owner));
}

Result<Page<types::Book>> pgStorage::GetUserBooks(const Context& ctx, std::string_view domain, std::string_view user,
                                                  const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksGetUserBooks(ctx, **pools, domain, user, 0, page));
}

// As with GetUserCalendar, one id narrows the list statement, nothing found gives an empty
// optional, and 0 is the value the full listing uses.
Result<std::optional<types::Book>> pgStorage::GetUserBook(const Context& ctx, std::string_view domain,
                                                          std::string_view user, int64_t bookId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto list = sql::BooksGetUserBooks(ctx, **pools, domain, user, bookId, {});
  if (!list) return Fail(trace::Trace(list.error()));
  if (list->first.empty()) return std::optional<types::Book>();
  return std::optional<types::Book>(std::move(list->first.front()));
}

Status pgStorage::UpdateUserBook(const Context& ctx, std::string_view domain, std::string_view,
                                 const types::Book& book) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksUpdateBook(ctx, **pools, domain, book));
}

// With an id, user and page are ignored; without one, the books on a single page are deleted one
// after another. The first error ends the loop, and deletions already made are not undone here.
Status pgStorage::DeleteUserBook(const Context& ctx, std::string_view domain, std::string_view user,
                                 std::optional<int64_t> bookId, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (bookId) return traced(sql::BooksDeleteBook(ctx, **pools, domain, *bookId));
  auto list = GetUserBooks(ctx, domain, user, page);
  if (!list) return Fail(trace::Trace(list.error()));
  for (const auto& book : list->first) {
    if (auto st = sql::BooksDeleteBook(ctx, **pools, domain, book.Id); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status pgStorage::UpdateBookCtag(const Context& ctx, std::string_view domain, int64_t bookId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Only id and update time are set, enough for the statement that touches the book's time but not
  // for BooksUpdateBook, which takes a complete book.
  types::Book book;
  book.Id = bookId;
  book.UpdatedAt = now_();
  return traced(sql::BooksUpdateBookUpdatedAt(ctx, **pools, domain, book));
}

Status pgStorage::AddBookAccess(const Context& ctx, std::string_view domain, int64_t bookId, std::string_view grantee,
                                std::string_view permissions, bool isGroup) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksAddBookAccess(
      ctx, **pools,
      {.BookId = bookId, .Domain = std::string(domain), .AccessTo = granteeOf(grantee, isGroup), .IsOwner = false,
       .Permissions = std::string(permissions), .IsGroup = isGroup}));
}

// Has no withOwner switch, unlike GetCalendarAccess, so the caller cannot choose here whether the
// owner's entry is listed.
Result<Page<types::BookAccess>> pgStorage::GetBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                                                         bool isGroup, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksGetBookAccess(ctx, **pools, domain, bookId, isGroup, page));
}

Status pgStorage::UpdateBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                                   std::string_view grantee, bool isGroup, std::string_view permissions) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksUpdateBookAccess(
      ctx, **pools,
      {.BookId = bookId, .Domain = std::string(domain), .AccessTo = std::string(grantee), .IsOwner = false,
       .Permissions = std::string(permissions), .IsGroup = isGroup}));
}

// Removes a single grant and reports only success or failure. There is no batch mode as in
// DeleteCalendarAccess: an empty grantee does not mean a whole page of grants.
Status pgStorage::DeleteBookAccess(const Context& ctx, std::string_view domain, int64_t bookId,
                                   std::string_view grantee, bool isGroup) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksDeleteBookAccess(ctx, **pools,
                                           {.BookId = bookId, .Domain = std::string(domain),
                                            .AccessTo = std::string(grantee), .IsOwner = false, .Permissions = "",
                                            .IsGroup = isGroup}));
}

Result<Page<types::SharedBook>> pgStorage::GetSharedBooks(const Context& ctx, std::string_view domain,
                                                          std::string_view user, std::span<const std::string> groups,
                                                          int64_t bookId, const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The span only refers to the caller's strings, so they are copied into a vector of their own
  // that lives until the statement returns. No groups gives an empty vector.
  const std::vector<std::string> groupList(groups.begin(), groups.end());
  return traced(sql::BooksGetSharedBooks(ctx, **pools, domain, user, groupList, bookId, page));
}

Status pgStorage::DeleteAllSharedAccessForUserBooks(const Context& ctx, std::string_view domain,
                                                    std::string_view user) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::DeleteAllSharedAccessForUserBooks(ctx, **pools, domain, user);
}

Status pgStorage::AddBookObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                                    const types::BookObjectWithData& object) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::BookObjectWithData copy = object;
  return traced(sql::BooksAddBookObjectData(ctx, **pools, user, domain, copy));
}

Status pgStorage::UpdateBookObjectData(const Context& ctx, std::string_view domain, std::string_view user,
                                       const types::BookObjectWithData& object) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The object goes in directly, without the copy that AddBookObjectData makes. User again comes
  // before domain.
  return traced(sql::BooksUpdateBookObjectData(ctx, **pools, user, domain, object));
}

Result<std::vector<types::BookObject>> pgStorage::GetBookObjects(const Context& ctx, std::string_view domain,
                                                                 const types::Book& book) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::BooksGetBookObjects(ctx, **pools, domain, book, ""));
}

Result<types::BookObjectWithData> pgStorage::GetBookObjectData(const Context& ctx, std::string_view domain,
                                                               int64_t bookId, std::string_view objectUid) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto object = sql::BooksGetBookObjectData(ctx, **pools, domain, bookId, objectUid);
  if (!object) return Fail(trace::Trace(object.error()));
  // As for calendar objects, a missing contact is returned as a default-constructed value, not as
  // an error.
  return object->value_or(types::BookObjectWithData{});
}

Status pgStorage::DeleteBookObject(const Context& ctx, std::string_view domain, int64_t bookId,
                                   std::string_view objectUid) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  types::Book book;
  book.Id = bookId;
  // Turns the uid into a row id within this one book, as the delete statement accepts only the id.
  // A uid that is not found ends in success without deleting.
  auto found = sql::BooksGetBookObjects(ctx, **pools, domain, book, objectUid);
  if (!found) return Fail(trace::Trace(found.error()));
  if (found->empty()) return {};
  return traced(sql::BooksDeleteBookObject(ctx, **pools, domain, found->front().Id));
}

}  // namespace vesk::plugins::mailstorage::pgsql2
