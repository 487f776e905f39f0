/*
 * Stores calendars and the grants that say who owns or may use them, and reads them back one by
 * one or in pages. Who owns a calendar is recorded only in its grant rows, so a new calendar and
 * its owner's grant are written in one transaction, and the lists for a user start from the
 * grants. The paged lists build their select text and parameters side by side, and the numbers in
 * the text must match the order of the parameters. pagedList then wraps the select, queryList runs
 * it, and the rows are read by position. Errors are passed up with a trace added.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
namespace unicode = common::helpers::unicode;

namespace {

// The seven settings columns of a calendar, from `first` on.
Status readCalendar(const pgdb::Row& row, int first, types::Calendar& c) {
  // Columns are read by position, so each select must name these seven in this order. `first` is 0
  // for a plain select and 1 for rows from pagedList, which have another column in front. The
  // change time is not among the seven; a caller that wants it reads it separately.
  return readColumns(row, first, c.Id, c.Name, c.ShowFromNWeeks, c.ShowToNWeeks, c.AllowFreebusy, c.Color,
                     c.NotifyAllWithAccess);
}

// The number of calendars named $1 whose owner grant $2 holds.
constexpr std::string_view kUserCalendarCount =
    "select count(1) from cals_calendars c join cals_calendars_access a on c.id = "
    "a.cal_id where c.name = $1 and a.access_to = $2 and a.is_owner = true";

}  // namespace

// Needs an open transaction, since a calendar without its grant would belong to nobody. The CalId
// passed in is ignored: the grant gets the id just returned by the first insert. The two ids are
// set only after both inserts worked, but a caller whose transaction is rolled back later is left
// with ids of rows that do not exist. is_group is not among the columns written, so it takes the
// table's default.
Status CalsAddCalendarTx(const Context& ctx, pgdb::Tx& tx, types::Calendar& cal, types::CalendarAccess& access) {
  auto newID = insertReturningID(ctx, tx,
                                 "insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
                                 "allow_freebusy, color, notify_all_with_access) values($1, $2, $3, $4, $5, $6) "
                                 "returning id;",
                                 {cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color,
                                  cal.NotifyAllWithAccess});
  if (!newID) return Fail(trace::Trace(newID.error()));
  auto r = tx.Exec(ctx,
                   "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, permissions) "
                   "values($1, $2, $3, $4, $5) ;",
                   {*newID, access.Domain, access.AccessTo, access.IsOwner, access.Permissions});
  if (!r) return Fail(trace::Trace(r.error()));
  cal.Id = *newID;
  access.CalId = *newID;
  return {};
}

Status CalsAddCalendar(const Context& ctx, pool::Pool& pools, types::Calendar& cal, types::CalendarAccess& access) {
  // The transaction works on copies, so that cal and access keep their old values if a step or the
  // commit fails.
  types::Calendar stored = cal;
  types::CalendarAccess grant = access;
  auto st = inMainTx(ctx, pools, access.Domain,
                     [&](pgdb::Tx& tx) -> Status { return CalsAddCalendarTx(ctx, tx, stored, grant); });
  if (!st) return Fail(trace::Trace(st.error()));
  // Reached only once inMainTx has succeeded, so the ids handed out belong to stored rows.
  cal.Id = stored.Id;
  access.CalId = grant.CalId;
  return {};
}

// Only calendars the user owns count; one of the same name that is merely shared with the user
// does not. Name and user are compared exactly as given, with no change of case.
Result<bool> CalsUserCalendarExist(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view user, std::string_view name) {
  auto counts = getSlice<int64_t>(ctx, "", pools, domain, kUserCalendarCount, {name, user});
  if (!counts) return Fail(trace::Trace(counts.error()));
  // A count always gives one row; the test for empty only keeps front() from being called on an
  // empty list.
  return !counts->empty() && counts->front() > 0;
}

// Asks the same question inside an open transaction, so it also sees calendars which that
// transaction has added but not yet committed. It takes no lock on the name: another transaction
// may add the same one right after the answer.
Result<bool> CalsUserCalendarExistTx(const Context& ctx, pgdb::Tx& tx, std::string_view user,
                                     std::string_view name) {
  auto counts = getTxSlice<int64_t>(ctx, tx, kUserCalendarCount, {name, user});
  if (!counts) return Fail(trace::Trace(counts.error()));
  return !counts->empty() && counts->front() > 0;
}

// Lists the calendars the user owns; those shared with the user are left out by user_cals. A calId
// of 0 means no restriction to one calendar.
Result<std::pair<std::vector<types::Calendar>, int64_t>> CalsGetUserCalendars(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view user, int64_t calId,
    const types::Pagination& page) {
  // Both parameters are used by user_cals, which is put in front of the select further down, and
  // not by the text in `rows`.
  pgdb::Params args{domain, user};
  std::string rows =
      "select id, name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, color, notify_all_with_access "
      "from cals_calendars where id in (select cal_id from user_cals)";
  // The id is a number and is written straight into the text. It takes up no parameter, so the
  // search pattern is $3 with or without it.
  if (calId != 0) fmt::format_to(std::back_inserter(rows), " and id = {}", calId);
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    rows += " and name ilike $3";
  }
  // The text of user_cals ends in a comma because pagedList goes on with further parts of the same
  // with clause.
  const std::string statement = pagedList(rows, page,
                                          "user_cals as (select cal_id from cals_calendars_access "
                                          "where domain = $1 and access_to = $2 and is_owner = true), ",
                                          "id");
  auto list = queryList(ctx, pools, domain, statement, args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::Calendar> cals;
  cals.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::Calendar c;
    // One row that cannot be read fails the whole call; no shortened list is returned.
    if (auto st = readCalendar(row, 1, c); !st) return Fail(trace::Trace(st.error()));
    cals.push_back(std::move(c));
  }
  return std::pair{std::move(cals), list->second};
}

// The row is picked by its id alone: the domain goes to queryMain and is not part of the
// condition, and grants are not looked at.
Result<types::Calendar> CalsGetCalendar(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t id) {
  auto rows = queryMain(ctx, pools, domain,
                        "select id, name, show_from_n_weeks, show_to_n_weeks, allow_freebusy, color, "
                        "notify_all_with_access from cals_calendars where id = $1",
                        {id});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  types::Calendar c;
  if (auto st = readCalendar(*row, 0, c); !st) return Fail(trace::Trace(st.error()));
  return c;
}

// Writes all six settings at once, so cal must be complete: a field left at its default replaces
// the stored value. To change one setting, read the calendar first. updated_at is not written
// here.
Status CalsUpdateCalendar(const Context& ctx, pool::Pool& pools, std::string_view domain,
                          const types::Calendar& cal) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "update cals_calendars set name = $1, show_from_n_weeks = $2, show_to_n_weeks = $3, "
                      "allow_freebusy = $4, color = $5, notify_all_with_access = $6 where id = $7",
                      {cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color,
                       cal.NotifyAllWithAccess, cal.Id});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Uses only the id and UpdatedAt of cal, so the settings in it may be stale or empty without harm
// to the stored ones.
Status CalsUpdateCalendarUpdatedAt(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   const types::Calendar& cal) {
  auto st = ExecQuery(ctx, "", pools, domain, "update cals_calendars set updated_at = $1 where id = $2",
                      {timeParam(cal.UpdatedAt), cal.Id});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The statement names only the calendar's own row. What becomes of the grants and objects that
// refer to it is up to the schema.
Status CalsDeleteCalendar(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t calId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from cals_calendars where id = $1", {calId});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Adding a grant that exists succeeds and changes nothing: with read stored, a call with all
// leaves read, and CalsUpdateCalendarAccess is the way to change it. Calendar, domain and
// access_to decide what counts as the same grant; is_group does not. The casts give the parameters
// their types, which a bare select list, unlike a values list, does not take from the target
// columns.
Status CalsAddCalendarAccess(const Context& ctx, pool::Pool& pools, const types::CalendarAccess& access) {
  // The test of "not exists" is no lock: "on conflict" lets the second of two grants written at
  // once succeed as well, as if it had come after.
  auto st = ExecQuery(ctx, "", pools, access.Domain,
                      "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, permissions, is_group) "
                      "select $1::bigint, $2::varchar, $3::varchar, $4::boolean, $5::varchar, $6::boolean "
                      "where not exists(select 1 from cals_calendars_access "
                      "where cal_id = $1 and domain = $2 and access_to = $3) "
                      "on conflict (cal_id, domain, access_to) do nothing",
                      {access.CalId, access.Domain, access.AccessTo, access.IsOwner, access.Permissions,
                       access.IsGroup});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Persons and groups are listed by separate calls, as is_group must equal the flag passed in. The
// owner's row is left out unless withOwner is set.
Result<std::pair<std::vector<types::CalendarAccess>, int64_t>> CalsGetCalendarAccess(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t calId, bool isGroup, bool withOwner,
    const types::Pagination& page) {
  pgdb::Params args{calId, isGroup};
  std::string rows =
      "select cal_id, domain, access_to, is_owner, permissions, is_group from cals_calendars_access "
      "where cal_id = $1 and is_group = $2";
  if (!withOwner) rows += " and is_owner = false";
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    // The size is taken after the pattern was added, so it is the pattern's own number, here $3.
    fmt::format_to(std::back_inserter(rows), " and access_to ilike ${}", args.size());
  }
  auto list = queryList(ctx, pools, domain, pagedList(rows, page, "", "domain, access_to"), args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::CalendarAccess> grants;
  grants.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::CalendarAccess g;
    // Reading starts at 1 because pagedList puts a column of its own before those selected.
    if (auto st = readColumns(row, 1, g.CalId, g.Domain, g.AccessTo, g.IsOwner, g.Permissions, g.IsGroup); !st) {
      return Fail(trace::Trace(st.error()));
    }
    grants.push_back(std::move(g));
  }
  return std::pair{std::move(grants), list->second};
}

// Only the permissions can change; whom a grant is for, its kind and whether it makes an owner
// stay as they were written.
Status CalsUpdateCalendarAccess(const Context& ctx, pool::Pool& pools, const types::CalendarAccess& access) {
  auto st = ExecQuery(ctx, "", pools, access.Domain,
                      "update cals_calendars_access set permissions = $1 where cal_id = $2 and access_to = $3 "
                      "and is_group = $4;",
                      {access.Permissions, access.CalId, access.AccessTo, access.IsGroup});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The kind is part of the condition, so removing a person's access does not touch a group's grant
// with the same text, nor the other way round.
Status CalsDeleteCalendarAccess(const Context& ctx, pool::Pool& pools, const types::CalendarAccess& access) {
  auto st = ExecQuery(ctx, "", pools, access.Domain,
                      "delete from cals_calendars_access where cal_id = $1 and access_to = $2 and is_group = $3;",
                      {access.CalId, access.AccessTo, access.IsGroup});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Collects the calendars granted to the user directly or through one of the groups. Several grants
// on one calendar shrink to one: a direct read and a group's all give all, which sorts first as
// text. Being owner is not tested in the grants, so calendars of the user's own are in the list
// too.
Result<std::pair<std::vector<types::SharedCalendar>, int64_t>> CalsGetSharedCalendars(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view user,
    std::span<const std::string> groups, int64_t calId, const types::Pagination& page) {
  pgdb::Params args{domain, std::string(unicode::TrimSpace(unicode::ToLower(user)))};
  // This may add parameters of its own, so it has to run after the two fixed ones, and the numbers
  // that follow must come from args.size(). If it adds one, a calId becomes $4 and the search $5;
  // if it adds none, they are $3 and $4.
  const std::string groupCond = groupGrantFilter(args, groups);
  std::string calCond;
  if (calId != 0) {
    args.emplace_back(calId);
    calCond = fmt::format(" and cal_id = ${}", args.size());
  }
  // The search is a condition on the outer select, since the name is known only after the join
  // with cals_calendars, while the calendar id can already narrow the grants.
  std::string searchCond;
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    searchCond = fmt::format(" where cals.name ilike ${}", args.size());
  }
  // One grant per calendar: the one whose permission text sorts first.
  const std::string grants = fmt::format(
      "grants as (select distinct on (cal_id) cal_id, permissions from cals_calendars_access "
      "where domain = $1 and ((access_to = $2 and is_group = false){}){} order by cal_id, permissions), ",
      groupCond, calCond);
  // The inner join with the owner's grant drops a calendar that has none and would repeat one that
  // has several. The mailbox is joined from the left, so a calendar whose owner has no mailbox any
  // more stays in the list and is marked as deleted.
  const std::string rows = fmt::format(
      "select cals.id, cals.name, cals.show_from_n_weeks, cals.show_to_n_weeks, cals.allow_freebusy, cals.color, "
      "cals.notify_all_with_access, cals.updated_at, o.access_to as owner, g.permissions, "
      "(case when m.email is null then 'deleted' else "
      "(case when m.archived = true then 'archived' else '' end) end) as owner_status "
      "from grants g join cals_calendars cals on cals.id = g.cal_id "
      "join cals_calendars_access o on o.cal_id = cals.id and o.is_owner = true "
      "left join mailboxes m on o.access_to = m.email{}",
      searchCond);
  auto list = queryList(ctx, pools, domain, pagedList(rows, page, grants, "id, owner"), args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::SharedCalendar> cals;
  cals.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::SharedCalendar c;
    if (auto st = readCalendar(row, 1, c); !st) return Fail(trace::Trace(st.error()));
    // The seven settings fill columns 1 to 7, so the four that only this list selects start at 8,
    // in the order of the select.
    if (auto st = readColumns(row, 8, c.UpdatedAt, c.Owner, c.Permissions, c.OwnerStatus); !st) {
      return Fail(trace::Trace(st.error()));
    }
    cals.push_back(std::move(c));
  }
  return std::pair{std::move(cals), list->second};
}

// Finds the calendars the user owns and removes every grant on them that is not an owner's, for
// persons and groups alike. The owner's grants stay, so the calendars still belong to someone, and
// so does the access the user has been given to calendars of others.
Status DeleteAllSharedAccessForUserCalendars(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                             std::string_view user) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "delete from cals_calendars_access where cal_id in (select cal_id from cals_calendars_access "
                      "where access_to = $1 and is_owner = true) and is_owner = false;",
                      {user});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
