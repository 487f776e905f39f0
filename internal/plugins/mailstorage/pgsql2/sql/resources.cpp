/*
 * Each call builds one SQL statement with numbered placeholders, runs it on the main database of a
 * domain and passes any error up through `trace::Trace`. The three list calls share one path:
 * `nameFilter` extends the parameters, the call formats its select, and `pageOf` pages it and
 * turns rows into records through one of the `read...` functions. Those readers take columns by
 * position, so a select list and its reader have to change together. One database can hold several
 * domains, which is why the statements that read, update or delete carry a domain condition next
 * to the id, address or token.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/resources.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/json_column.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// Appends the search of a name to `args` and gives its filter; "" without a search.
std::string nameFilter(pgdb::Params& args, const types::Pagination& page) {
  // Nothing is appended without a search, so the next filter takes the number the pattern would
  // have had.
  if (page.Search.empty()) return "";
  // The pattern has to be in `args` before the text is formatted, because its placeholder number
  // is the size after the append. With only the domain present the size becomes 2 and the filter
  // reads " and name ilike $2". The searched text itself never enters the statement.
  args.emplace_back(containsPattern(page.Search));
  return fmt::format(" and name ilike ${}", args.size());
}

// The page of `rows` (newest id first), each row read by `read` from column 1; the total.
template <typename T, typename Read>
Result<std::pair<std::vector<T>, int64_t>> pageOf(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                  const std::string& rows, const pgdb::Params& args,
                                                  const types::Pagination& page, Read read) {
  // The order is given again here although the inner select already has one: the paged statement
  // is built around `rows`, and pages only join up without overlap if every page is cut from the
  // same order.
  auto list = queryList(ctx, pools, domain, pagedList(rows, page, "", "id desc"), args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<T> out;
  out.reserve(list->first.Size());
  // Reading starts at column 1 because the paged rows carry one more column in front of those
  // selected in `rows`; a single-row select such as the one in `GetResourcesOffice` starts at 0.
  for (const pgdb::Row row : list->first) {
    T v;
    // One unreadable row fails the whole page; the records read so far are dropped, not returned
    // as a shorter list.
    if (auto st = read(row, 1, v); !st) return Fail(trace::Trace(st.error()));
    out.push_back(std::move(v));
  }
  return std::pair{std::move(out), list->second};
}

// Goes by position from `first`: id, domain, name, office_bind, script. The columns other than the
// id are read into optionals, so a NULL becomes an empty string or false and does not fail the
// row.
Status readCategory(const pgdb::Row& row, int first, types::Category& c) {
  std::optional<std::string> domain, name;
  std::optional<bool> officeBind, script;
  if (auto st = readColumns(row, first, c.Id, domain, name, officeBind, script); !st) {
    return Fail(trace::Trace(st.error()));
  }
  c.Domain = domain.value_or("");
  c.Name = name.value_or("");
  c.OfficeBind = officeBind.value_or(false);
  c.Script = script.value_or(false);
  return {};
}

// Expects the columns in the order of `kOfficeColumns`. The two work columns hold JSON text and
// are parsed after the row is read, so a row can also fail here because of its content. `o` may be
// partly filled by then, and callers drop it on an error.
Status readOffice(const pgdb::Row& row, int first, types::Office& o) {
  std::optional<std::string> domain, name, timezone, workDays, workTime;
  if (auto st = readColumns(row, first, o.Id, domain, name, timezone, workDays, workTime); !st) {
    return Fail(trace::Trace(st.error()));
  }
  o.Domain = domain.value_or("");
  o.Name = name.value_or("");
  o.Timezone = timezone.value_or("");
  auto days = jsonStrings(workDays);
  if (!days) return Fail(trace::Trace(days.error()));
  o.WorkDays = std::move(*days);
  auto time = jsonStrings(workTime);
  if (!time) return Fail(trace::Trace(time.error()));
  o.WorkTime = std::move(*time);
  return {};
}

// Category, office and script are read straight into the record, so a missing office or script
// stays `nullopt` and is not turned into an empty value. A NULL in domain, name or
// transparent_cal_objects falls back to "" or false.
Status readResource(const pgdb::Row& row, int first, types::Resource& r) {
  std::optional<std::string> domain, name;
  std::optional<bool> transparent;
  if (auto st = readColumns(row, first, r.Id, domain, name, r.CategoryId, r.OfficeId, r.Script, transparent); !st) {
    return Fail(trace::Trace(st.error()));
  }
  r.Domain = domain.value_or("");
  r.Name = name.value_or("");
  r.TransparentCalObjects = transparent.value_or(false);
  return {};
}

// Shared by the office list and the read of one office, so both can use `readOffice`; a column
// added or moved here needs the same change there.
constexpr std::string_view kOfficeColumns = "id,domain,name, timezone, work_days, work_time";

}  // namespace

// The domain is placed in `args` first and is therefore $1 in the fixed part of the statement;
// `nameFilter` has to run before the select is formatted, since it supplies the text after it.
Result<std::pair<std::vector<types::Category>, int64_t>> GetResourcesCategories(const Context& ctx, pool::Pool& pools,
                                                                                std::string_view domain,
                                                                                const types::Pagination& page) {
  pgdb::Params args{domain};
  const std::string filter = nameFilter(args, page);
  auto list = pageOf<types::Category>(ctx, pools, domain,
                                      fmt::format("select id,domain,name, office_bind,script from resources_categories "
                                                  "where domain = $1{} order by id desc",
                                                  filter),
                                      args, page, readCategory);
  if (!list) return Fail(trace::Trace(list.error()));
  return std::move(*list);
}

// The record's own Domain chooses the database as well as filling the column, so the row cannot
// land in a database picked for a different domain. The new id is not reported back, unlike in
// `CreateResourcesResource`.
Status CreateResourcesCategory(const Context& ctx, pool::Pool& pools, std::string_view, const types::Category& cat) {
  auto st = ExecQuery(ctx, "", pools, cat.Domain,
                      "insert into resources_categories(domain, name, office_bind,script) values ($1,$2,$3,$4)",
                      {cat.Domain, cat.Name, cat.OfficeBind, cat.Script});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// `cat.Domain` is neither read nor written: the row is found by `cat.Id` and the `domain`
// argument, and a category cannot be moved to another domain this way. An id that matches nothing
// changes no row and still counts as success.
Status UpdateResourcesCategory(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::Category& cat) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "update resources_categories set name = $1, office_bind = $2, script = $3 "
                      "where id = $4 and domain = $5",
                      {cat.Name, cat.OfficeBind, cat.Script, cat.Id, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The statement names the categories table alone; removing the category's resources is left to the
// database.
Status DeleteResourcesCategory(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t catId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from resources_categories where id = $1 and domain = $2",
                      {catId, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Same path as the category list, with the column list formatted in ahead of the filter: the first
// `{}` takes `kOfficeColumns`, the second the name filter.
Result<std::pair<std::vector<types::Office>, int64_t>> GetResourcesOffices(const Context& ctx, pool::Pool& pools,
                                                                           std::string_view domain,
                                                                           const types::Pagination& page) {
  pgdb::Params args{domain};
  const std::string filter = nameFilter(args, page);
  auto list = pageOf<types::Office>(
      ctx, pools, domain,
      fmt::format("select {} from resources_offices where domain = $1{} order by id desc", kOfficeColumns, filter),
      args, page, readOffice);
  if (!list) return Fail(trace::Trace(list.error()));
  return std::move(*list);
}

// `One` turns an empty result into an error, so an unknown id and the id of another domain's
// office look the same to the caller.
Result<types::Office> GetResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t id) {
  auto rows = queryMain(ctx, pools, domain,
                        fmt::format("select {} from resources_offices where id = $1 and domain = $2", kOfficeColumns),
                        {id, domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  types::Office o;
  if (auto st = readOffice(*row, 0, o); !st) return Fail(trace::Trace(st.error()));
  return o;
}

// Days and times are stored as JSON text made by `stringsJSON`, the counterpart of `jsonStrings`
// in `readOffice`; the two columns must keep the same form on both sides.
Status CreateResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view, const types::Office& office) {
  auto st = ExecQuery(ctx, "", pools, office.Domain,
                      "insert into resources_offices(domain, name, timezone, work_days, work_time) "
                      "values ($1,$2,$3,$4,$5)",
                      {office.Domain, office.Name, office.Timezone, stringsJSON(office.WorkDays),
                       stringsJSON(office.WorkTime)});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// All four editable columns are replaced at once, so a caller changing one field has to pass the
// current values of the others. The domain column stays as it is, whatever `office.Domain` holds.
Status UpdateResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain,
                             const types::Office& office) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "update resources_offices set name = $1, timezone = $2, work_days = $3, work_time = $4 "
                      "where id = $5 and domain = $6",
                      {office.Name, office.Timezone, stringsJSON(office.WorkDays), stringsJSON(office.WorkTime),
                       office.Id, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Resources of the office go with it through the database, not through this statement.
Status DeleteResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t officeId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from resources_offices where id = $1 and domain = $2",
                      {officeId, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The filters are joined with "and" and each is optional, so placeholder numbers depend on which
// ones are given. With a search, category 7 and office 3, `args` is domain, pattern, 7, 3 and the
// filters use $2, $3 and $4; with office 3 alone it uses $2.
Result<std::pair<std::vector<types::Resource>, int64_t>> GetResourcesResources(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::optional<int64_t> categoryId,
    std::optional<int64_t> officeId, std::span<const int64_t> ids, const types::Pagination& page) {
  pgdb::Params args{domain};
  std::string filters = nameFilter(args, page);
  if (categoryId) {
    // Append first, format second, as in `nameFilter`: the size after the append is the number of
    // this value.
    args.emplace_back(*categoryId);
    fmt::format_to(std::back_inserter(filters), " and category_id = ${}", args.size());
  }
  if (officeId) {
    args.emplace_back(*officeId);
    fmt::format_to(std::back_inserter(filters), " and office_id = ${}", args.size());
  }
  // The ids are written into the statement itself and take no placeholder; being `int64_t`, they
  // can only produce digits and a sign, for example " and id in (4,9)". An empty span must skip
  // the filter, since "in ()" is not valid SQL.
  if (!ids.empty()) fmt::format_to(std::back_inserter(filters), " and id in ({})", fmt::join(ids, ","));
  auto list = pageOf<types::Resource>(
      ctx, pools, domain,
      fmt::format("select id,domain,name, category_id, office_id, script, transparent_cal_objects "
                  "from resources_resources where domain = $1{} order by id desc",
                  filters),
      args, page, readResource);
  if (!list) return Fail(trace::Trace(list.error()));
  return std::move(*list);
}

// Runs as a query, not through `ExecQuery`, because "returning id" yields a row to read. `res.Id`
// is assigned last, so it keeps its old value when any step fails.
Status CreateResourcesResource(const Context& ctx, pool::Pool& pools, std::string_view, types::Resource& res) {
  auto rows = queryMain(ctx, pools, res.Domain,
                        "insert into resources_resources(domain, name, category_id, office_id, script, "
                        "transparent_cal_objects) values ($1,$2,$3,$4,$5,$6) returning id",
                        {res.Domain, res.Name, res.CategoryId, res.OfficeId, res.Script, res.TransparentCalObjects});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto id = row->At<int64_t>(0);
  if (!id) return Fail(trace::Trace(id.error()));
  res.Id = *id;
  return {};
}

// An empty `OfficeId` or `Script` is written as NULL and so clears the stored value; it does not
// mean "leave unchanged".
Status UpdateResourcesResource(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::Resource& res) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "update resources_resources set name = $1, category_id = $2, office_id = $3, script = $4, "
                      "transparent_cal_objects = $5 where id = $6 and domain = $7",
                      {res.Name, res.CategoryId, res.OfficeId, res.Script, res.TransparentCalObjects, res.Id, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status DeleteResourcesResource(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t resId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from resources_resources where id = $1 and domain = $2",
                      {resId, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Unlike `GetResourcesOffice`, finding nothing is a normal outcome here: the result succeeds and
// holds an empty optional, so callers have to check both levels.
Result<std::optional<types::ShareFreeTimeData>> GetShareFreeTimeData(const Context& ctx, pool::Pool& pools,
                                                                     std::string_view domain,
                                                                     std::optional<std::string_view> email,
                                                                     std::optional<std::string_view> token) {
  // The two flags are equal exactly when both keys are given or neither is. Past this check one of
  // them is set, which the choice of column and the dereference below rely on.
  if (email.has_value() == token.has_value()) {
    return Fail(trace::Error("free-time sharing is looked up by exactly one of address and token"));
  }
  // The column name comes from two fixed words and the caller's key is bound as $2, so no caller
  // text becomes part of the statement.
  const std::string statement = fmt::format(
      "select domain, email, token, timezone, work_days, work_time, time_between_events_mins, two_month_restriction "
      "from share_free_time_data where domain = $1 and {} = $2 limit 1",
      email ? "email" : "token");
  auto rows = queryMain(ctx, pools, domain, statement, {domain, email ? *email : *token});
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::optional<types::ShareFreeTimeData>();
  types::ShareFreeTimeData d;
  std::optional<std::string> rowDomain, rowEmail, rowToken, timezone, workDays, workTime;
  std::optional<int64_t> between;
  std::optional<bool> twoMonths;
  // The variables stand in the order of the select list above; several neighbours are strings, so
  // a swap would read without error and fill the wrong fields.
  if (auto st = readColumns((*rows)[0], 0, rowDomain, rowEmail, rowToken, timezone, workDays, workTime, between,
                            twoMonths);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  d.Domain = rowDomain.value_or("");
  d.Email = rowEmail.value_or("");
  d.Token = rowToken.value_or("");
  d.Timezone = timezone.value_or("");
  d.TimeBetweenEventsMins = between.value_or(0);
  d.TwoMonthRestriction = twoMonths.value_or(false);
  auto days = jsonStrings(workDays);
  if (!days) return Fail(trace::Trace(days.error()));
  d.WorkDays = std::move(*days);
  auto time = jsonStrings(workTime);
  if (!time) return Fail(trace::Trace(time.error()));
  d.WorkTime = std::move(*time);
  return std::optional<types::ShareFreeTimeData>(std::move(d));
}

// The conflict target needs a unique key over domain and email, and only a clash on that pair
// turns the insert into an update. A token already held by another address is a different clash
// and comes back as an error. `domain` picks the database while the stored value is `data.Domain`;
// lookups use one domain for both, so a row is found again only if the two agree.
Status UpdateShareFreeTimeData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::ShareFreeTimeData& data) {
  auto st = ExecQuery(ctx, "", pools, domain,
                      "insert into share_free_time_data (domain, email, token, timezone, work_days, work_time, "
                      "time_between_events_mins, two_month_restriction) values ($1,$2,$3,$4,$5,$6,$7,$8) "
                      "on conflict (domain, email) do update set \n"
                      "token = EXCLUDED.token,\n"
                      "timezone = EXCLUDED.timezone,\n"
                      "work_days = EXCLUDED.work_days,\n"
                      "work_time = EXCLUDED.work_time,\n"
                      "time_between_events_mins = EXCLUDED.time_between_events_mins,\n"
                      "two_month_restriction = EXCLUDED.two_month_restriction",
                      {data.Domain, data.Email, data.Token, data.Timezone, stringsJSON(data.WorkDays),
                       stringsJSON(data.WorkTime), data.TimeBetweenEventsMins, data.TwoMonthRestriction});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Deleting an address without a record succeeds, so the call can be repeated.
Status DeleteShareFreeTime(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view email) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from share_free_time_data where domain = $1 and email = $2",
                      {domain, email});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
