/*
 * Reads and writes calendar objects with plain SQL against the main database of a domain. An
 * object is spread over a row of its own, a data row keyed by its id, and attendee rows keyed by
 * its uid, so copies of one uid in several calendars share their attendees. Both object writes
 * change the first two and then call CalsUpdateAttendees inside the same transaction, which
 * follows the organizer's or the participant's path. Deletion locks all copies of the uid before
 * it decides whether the attendees go too. Statements with optional conditions number their
 * placeholders from the growing parameter list, so text and parameters must be built in step.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/calendar_objects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using common::timeutil::Time;

namespace {

// The order is the contract with readObject, which reads by position: a column added or moved here
// must change there as well, and so must the separate column list in CalsGetCalendarObjectData.
// "end" is quoted because it is a reserved word in SQL.
constexpr std::string_view kObjectColumns =
    "id, uid, updated_at, start, \"end\", transparent, organizer, cal_id, scheduled";

// The nine object columns of kObjectColumns, from `first` on.
Status readObject(const pgdb::Row& row, int first, types::CalendarObject& o) {
  return readColumns(row, first, o.Id, o.Uid, o.UpdatedAt, o.Start, o.End, o.Transparent, o.Organizer, o.CalId,
                     o.Scheduled);
}

// "$first, $first+1, ..." for `n` parameters, joined by `sep`.
std::string placeholders(size_t first, size_t n, std::string_view sep) {
  // For example, first 2, n 2 and "," give "$2,$3". With n 0 the result is empty.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    fmt::format_to(std::back_inserter(out), "${}", first + i);
  }
  return out;
}

// The organizer's write: its list replaces the stored one, but no one else's stored state.
Status organizerWrites(const Context& ctx, pgdb::Tx& tx, std::string_view user, types::CalendarObjectWithData& object,
                       const std::vector<types::CalendarAttendee>& stored) {
  // Addresses are compared byte for byte, so a different spelling or case counts as another
  // attendee.
  auto listed = [&](const std::string& address) {
    return std::any_of(object.Attendees.begin(), object.Attendees.end(),
                       [&](const types::CalendarAttendee& a) { return a.Attendee == address; });
  };
  // The uid takes $1, so the list is never empty and a size above 1 means that someone has to be
  // removed. With two removed attendees it holds three values, and placeholders(2, 2, ",") gives
  // "$2,$3". Without the size check the statement would contain "in ()", which PostgreSQL rejects.
  pgdb::Params removed{object.Uid};
  for (const auto& s : stored) {
    if (!listed(s.Attendee)) removed.emplace_back(s.Attendee);
  }
  if (removed.size() > 1) {
    auto r = tx.Exec(ctx,
                     fmt::format("delete from cals_objects_attendees where object_uid = $1 and attendee in ({});",
                                 placeholders(2, removed.size() - 1, ",")),
                     removed);
    if (!r) return Fail(trace::Trace(r.error()));
  }
  // The organizer may set only their own state. Each other attendee already stored gets the stored
  // state back, written into the caller's object, and a newly listed one keeps the state it came
  // with. This has to happen before the insert below, which overwrites existing rows.
  for (auto& a : object.Attendees) {
    if (a.Attendee == user) continue;
    auto s = std::find_if(stored.begin(), stored.end(),
                          [&](const types::CalendarAttendee& x) { return x.Attendee == a.Attendee; });
    if (s != stored.end()) a.Partstat = s->Partstat;
  }
  // A VALUES list cannot be empty. With no attendees the work is already done, since the deletion
  // above has removed all stored rows.
  if (object.Attendees.empty()) return {};
  pgdb::Params args;
  std::string values;
  // Each attendee adds three parameters, and the numbers are taken before these are appended: the
  // first gets ($1, $2, $3), the second ($4, $5, $6).
  for (const auto& a : object.Attendees) {
    if (!values.empty()) values += ",";
    fmt::format_to(std::back_inserter(values), "(${}, ${}, ${})", args.size() + 1, args.size() + 2, args.size() + 3);
    args.emplace_back(object.Uid);
    args.emplace_back(a.Attendee);
    args.emplace_back(a.Partstat);
  }
  // New attendees are inserted and known ones updated in one statement. For the others who are
  // already stored, the update writes back the same state. An address may occur only once in the
  // list, because PostgreSQL refuses to update the same row twice in one ON CONFLICT statement.
  auto r = tx.Exec(ctx,
                   fmt::format("insert into cals_objects_attendees (object_uid, attendee, partstat) values {} on "
                               "conflict (object_uid, attendee) do update set partstat = EXCLUDED.partstat;",
                               values),
                   args);
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

// A participant's write: its own state, and the change time of every copy of the uid.
Status participantWrites(const Context& ctx, pgdb::Tx& tx, std::string_view user,
                         const types::CalendarObjectWithData& object) {
  // Only the user's own entry is taken from the submitted object. Changes it makes to the list or
  // to the states of others are ignored, and a user who is not listed stores no state. As this is
  // an update and not an insert, a participant cannot add themselves.
  auto own = std::find_if(object.Attendees.begin(), object.Attendees.end(),
                          [&](const types::CalendarAttendee& a) { return a.Attendee == user; });
  if (own != object.Attendees.end()) {
    auto r = tx.Exec(ctx, "update cals_objects_attendees set partstat = $1 where object_uid = $2 and attendee = $3",
                     {own->Partstat, object.Uid, own->Attendee});
    if (!r) return Fail(trace::Trace(r.error()));
  }
  // Runs even when no state was stored. It selects by uid and not by id, so the copies in other
  // calendars show the change too.
  auto r = tx.Exec(ctx, "update cals_objects set updated_at = $1 where uid = $2;",
                   {timeParam(object.UpdatedAt), object.Uid});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace

Status CalsAddCalendarObjectData(const Context& ctx, pool::Pool& pools, std::string_view user,
                                 std::string_view domain, types::CalendarObjectWithData& object) {
  // The new id stays in this local until the transaction has succeeded, so that a failure leaves
  // object.Id as it was.
  int64_t id = 0;
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    auto newID = insertReturningID(ctx, tx,
                                   "insert into cals_objects(uid, updated_at, start, \"end\", transparent, organizer, "
                                   "cal_id, scheduled) values($1, $2, $3, $4, $5, $6, $7, $8) returning id",
                                   {object.Uid, timeParam(object.UpdatedAt), timeParam(object.Start),
                                    timeParam(object.End), object.Transparent, object.Organizer, object.CalId,
                                    object.Scheduled});
    if (!newID) return Fail(trace::Trace(newID.error()));
    id = *newID;
    // The data row refers to the object by its new id, so it can only be written after the insert
    // above has returned it.
    auto r = tx.Exec(ctx, "insert into cals_objects_data (object_id, data) values($1, $2)", {id, object.Data});
    if (!r) return Fail(trace::Trace(r.error()));
    // Comes last so that, on a participant's write, the update of the change time by uid also
    // reaches the row just inserted.
    if (auto a = CalsUpdateAttendees(ctx, tx, user, object); !a) return Fail(trace::Trace(a.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  object.Id = id;
  return {};
}

Status CalsUpdateCalendarObjectData(const Context& ctx, pool::Pool& pools, std::string_view user,
                                    std::string_view domain, types::CalendarObjectWithData& object) {
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    // Data and object row are both found by object.Id, so the caller must have set it. object.Uid
    // is not written here, but it selects the attendee rows reconciled below and must be the uid
    // of that same object.
    auto r = tx.Exec(ctx, "update cals_objects_data set data = $1 where object_id = $2", {object.Data, object.Id});
    if (!r) return Fail(trace::Trace(r.error()));
    r = tx.Exec(ctx,
                "update cals_objects set start = $1, \"end\" = $2, updated_at = $3, transparent = $4, "
                "organizer = $5, scheduled = $6 where id = $7;",
                {timeParam(object.Start), timeParam(object.End), timeParam(object.UpdatedAt), object.Transparent,
                 object.Organizer, object.Scheduled, object.Id});
    if (!r) return Fail(trace::Trace(r.error()));
    if (auto a = CalsUpdateAttendees(ctx, tx, user, object); !a) return Fail(trace::Trace(a.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<types::CalendarObject>> CalsGetCalendarObjects(const Context& ctx, pool::Pool& pools,
                                                                  std::string_view domain, const types::Calendar& cal,
                                                                  std::string_view uid,
                                                                  const std::optional<Time>& start,
                                                                  const std::optional<Time>& end, const Time& now) {
  // ShowFromNWeeks 2 puts the bound 14 local days before `now`. With `now` on 15 June that is 1
  // June: a `start` of 10 June is later and replaces it, one of 20 May does not. With 0 weeks only
  // `start` can set a bound, and without it there is none.
  std::optional<Time> lower;
  if (cal.ShowFromNWeeks != 0) lower = common::timeutil::AddLocalDays(now, static_cast<int>(-7 * cal.ShowFromNWeeks));
  if (start && (!lower || *start > *lower)) lower = start;
  // The mirror image: here the earlier of the two bounds wins, so a caller can narrow the
  // calendar's window but not widen it.
  std::optional<Time> upper;
  if (cal.ShowToNWeeks != 0) upper = common::timeutil::AddLocalDays(now, static_cast<int>(7 * cal.ShowToNWeeks));
  if (end && (!upper || *end < *upper)) upper = end;

  // The calendar id is $1. Each optional condition appends its value first and then uses
  // args.size() as its number, so the numbering holds for any combination: a uid is $2 on its own
  // and $4 after both bounds.
  pgdb::Params args{cal.Id};
  std::string bounds;
  if (lower) {
    args.emplace_back(timeParam(*lower));
    // The scheduled test is repeated inside each bound's own brackets, so a scheduled object
    // passes both of them, while any other must satisfy each bound that is set.
    fmt::format_to(std::back_inserter(bounds), " and (start >= ${} or scheduled = true)", args.size());
  }
  if (upper) {
    args.emplace_back(timeParam(*upper));
    fmt::format_to(std::back_inserter(bounds), " and (start <= ${} or scheduled = true)", args.size());
  }
  std::string uidCond;
  if (!uid.empty()) {
    args.emplace_back(uid);
    uidCond = fmt::format(" and uid = ${}", args.size());
  }
  auto rows = queryMain(ctx, pools, domain,
                        fmt::format("with o as (select * from cals_objects where cal_id = $1 {} {}) "
                                    "select {} from o order by id",
                                    bounds, uidCond, kObjectColumns),
                        args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<types::CalendarObject> objects;
  objects.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    types::CalendarObject o;
    // One row that cannot be read fails the whole call, so callers never get a list that is
    // silently short.
    if (auto st = readObject(row, 0, o); !st) return Fail(trace::Trace(st.error()));
    objects.push_back(std::move(o));
  }
  return objects;
}

Result<std::optional<types::CalendarObjectWithData>> CalsGetCalendarObjectData(const Context& ctx, pool::Pool& pools,
                                                                              std::string_view domain, int64_t calId,
                                                                              std::string_view uid) {
  auto conn = pools.Get(ctx, domain, "");
  if (!conn) return Fail(trace::Trace(conn.error()));
  // The inner join leaves out an object that has no data row, so such an object is reported as not
  // found.
  auto rows = (*conn)->Query(ctx,
                             "with o as (select * from cals_objects where cal_id = $1 and uid = $2) "
                             "select o.id, o.uid, o.updated_at, o.start, o.\"end\", o.transparent, o.organizer, "
                             "o.cal_id, o.scheduled, od.data from o join cals_objects_data od on od.object_id = o.id "
                             "limit 1",
                             {calId, uid});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // Not finding the object is a success with an empty optional, which callers must tell apart from
  // an error.
  if (rows->Empty()) return std::optional<types::CalendarObjectWithData>();
  types::CalendarObjectWithData o;
  if (auto st = readObject((*rows)[0], 0, o); !st) return Fail(trace::Trace(st.error()));
  // The object columns take positions 0 to 8, so the data is at 9. This index moves if a column is
  // added to the select.
  if (auto st = readColumns((*rows)[0], 9, o.Data); !st) return Fail(trace::Trace(st.error()));
  // CalsGetAttendees needs a transaction, so one is opened on the same pool just for this read.
  // The attendees are fetched by uid and are therefore the same for every calendar that holds a
  // copy.
  auto st = pgdb::InTx(
      ctx, **conn,
      [&](pgdb::Tx& tx) -> Status {
        auto attendees = CalsGetAttendees(ctx, tx, o.Uid);
        if (!attendees) return Fail(trace::Trace(attendees.error()));
        o.Attendees = std::move(*attendees);
        return {};
      },
      {.isolation = pgdb::TxOptions::Isolation::ReadCommitted});
  if (!st) return Fail(trace::Trace(st.error()));
  return std::optional<types::CalendarObjectWithData>(std::move(o));
}

Result<std::vector<types::CalendarAttendee>> CalsGetAttendees(const Context& ctx, pgdb::Tx& tx,
                                                              std::string_view uid) {
  // Reading through the caller's transaction lets CalsUpdateAttendees compare against the rows as
  // that transaction sees them, including its own earlier writes.
  auto rows = tx.Query(ctx, "select attendee,  partstat from cals_objects_attendees where object_uid = $1", {uid});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<types::CalendarAttendee> attendees;
  attendees.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    types::CalendarAttendee a;
    if (auto st = readColumns(row, 0, a.Attendee, a.Partstat); !st) return Fail(trace::Trace(st.error()));
    attendees.push_back(std::move(a));
  }
  return attendees;
}

Status CalsDeleteCalendarObject(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t objectId) {
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    // Every object of the uid stays locked to the end, in one order, so that a concurrent deletion
    // of another copy waits and then sees this one gone (each statement reads anew).
    auto locked = tx.Query(ctx,
                           "select uid from cals_objects where uid = (select uid from cals_objects where id = $1) "
                           "order by id for update",
                           {objectId});
    if (!locked) return Fail(trace::Trace(locked.error()));
    // No row means that the object does not exist, perhaps because a concurrent deletion got there
    // first. The call then succeeds without changing anything, so deleting twice does no harm.
    if (locked->Empty()) return {};
    // All locked rows carry the same uid, so the first will do. It must be taken before the
    // delete, after which the id no longer leads to it.
    auto uid = (*locked)[0].At<std::string>(0);
    if (!uid) return Fail(trace::Trace(uid.error()));
    auto r = tx.Exec(ctx, "delete from cals_objects where id = $1;", {objectId});
    if (!r) return Fail(trace::Trace(r.error()));
    // Must follow the delete above, or the object itself would still count as a remaining copy.
    // With two copies the first deletion keeps the attendee rows, and the second, finding no copy
    // left, removes them.
    r = tx.Exec(ctx,
                "delete from cals_objects_attendees where object_uid = $1 "
                "and not exists(select 1 from cals_objects where uid = $1)",
                {*uid});
    if (!r) return Fail(trace::Trace(r.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<types::CalendarObject>> CalsGetBusyObjects(const Context& ctx, pool::Pool& pools,
                                                              std::string_view domain, std::string_view attendee,
                                                              std::span<const std::string> groups, const Time& start,
                                                              const Time& end) {
  // The parameters must follow this order: domain $1, attendee $2, then one for each group, added
  // by groupGrantFilter, then the four below. With two groups, $3 and $4 are the groups, $5 and $6
  // the range, $7 and $8 the attendee. With none, the range starts at $3.
  pgdb::Params args{domain, attendee};
  const std::string groupCond = groupGrantFilter(args, groups);
  const size_t g = groups.size();
  args.emplace_back(timeParam(start));
  args.emplace_back(timeParam(end));
  args.emplace_back(attendee);
  args.emplace_back(attendee);
  // The steps narrow down from grants to calendars with free/busy allowed, then to their opaque
  // objects in the range, then to those of this attendee. The left join keeps an organizer's
  // object that has no attendee rows. For one with five attendees the join yields five rows, which
  // "distinct on (o.id)" reduces to one.
  const std::string statement = fmt::format(
      "with calendars_access as (select * from cals_calendars_access where domain = $1 and "
      "((is_group = false and access_to = $2) {})), "
      "calendars as (select * from cals_calendars where id in (select cal_id from calendars_access) "
      "and allow_freebusy is true), "
      "timed_objects as (select * from cals_objects where cal_id in (select id from calendars) "
      "and start >= ${} and start <= ${} and transparent is false), "
      "attendee_objects as (select distinct on (o.id) o.id, o.uid, o.updated_at, o.start, o.\"end\", "
      "o.transparent, o.cal_id, o.scheduled "
      "from timed_objects o left join cals_objects_attendees a on o.uid = a.object_uid "
      "where (a.attendee = ${} and a.partstat = 'ACCEPTED') or o.organizer = ${} order by o.id) "
      "select * from attendee_objects;",
      groupCond, g + 3, g + 4, g + 5, g + 6);
  auto rows = queryMain(ctx, pools, domain, statement, args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<types::CalendarObject> objects;
  objects.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    types::CalendarObject o;
    // readObject does not fit here: the statement selects eight columns without the organizer, so
    // everything after `transparent` sits one position earlier.
    if (auto st = readColumns(row, 0, o.Id, o.Uid, o.UpdatedAt, o.Start, o.End, o.Transparent, o.CalId, o.Scheduled);
        !st) {
      return Fail(trace::Trace(st.error()));
    }
    objects.push_back(std::move(o));
  }
  return objects;
}

Status CalsUpdateAttendees(const Context& ctx, pgdb::Tx& tx, std::string_view user,
                           types::CalendarObjectWithData& object) {
  // Read before anything is written, because the organizer's path needs the old list to find
  // removed attendees and to restore the states of the others.
  auto stored = CalsGetAttendees(ctx, tx, object.Uid);
  if (!stored) return Fail(trace::Trace(stored.error()));
  const Status st = user == object.Organizer ? organizerWrites(ctx, tx, user, object, *stored)
                                             : participantWrites(ctx, tx, user, object);
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status CalsUpdateAttendee(const Context& ctx, pool::Pool& pools, std::string_view uid, std::string_view domain,
                          const types::CalendarAttendee& attendee, const Time& now) {
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    // Does not look at who the organizer is: the caller names the attendee and the state directly.
    // An attendee who is not stored is not added, but the change time below is still updated.
    auto r = tx.Exec(ctx, "update cals_objects_attendees set partstat = $1 where object_uid = $2 and attendee = $3",
                     {attendee.Partstat, uid, attendee.Attendee});
    if (!r) return Fail(trace::Trace(r.error()));
    r = tx.Exec(ctx, "update cals_objects set updated_at = $1 where uid = $2;", {timeParam(now), uid});
    if (!r) return Fail(trace::Trace(r.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<int64_t>> CalsGetObjectsIds(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                               std::string_view uid) {
  // No calendar is given, so the copies in all calendars of this database are found. The statement
  // sets no order, so callers must not rely on one.
  auto ids = getSlice<int64_t>(ctx, "", pools, domain, "select id from cals_objects where uid = $1", {uid});
  if (!ids) return Fail(trace::Trace(ids.error()));
  return std::move(*ids);
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
