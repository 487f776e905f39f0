/*
 * Stores calendar events, the calendar objects made for their resources and the approval records
 * of external participants, in tables shared by a domain and filtered by it. Writes turn lists and
 * maps into JSON text and missing times into null; reads go through two row readers that undo this
 * and replace nulls by empty values. An event whose approval_created_at is set is waiting for
 * approval: creating or updating it sets the mark, updates of the approval records supply the
 * answers, and the poll at the end hands out the events that are ready and clears the mark in one
 * transaction.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/events.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "internal/common/helpers/random_uuid.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/json_column.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using common::timeutil::Time;

namespace {

// readEvent takes these columns by position, so a column added, dropped or moved here has to
// change there at the same place.
constexpr std::string_view kEventColumns =
    "id,domain, creator, subject, message, mandatory_participants, optional_participants, duration_mins, start, "
    "status, include_creator, resources, cal_object_uid, approval_duration_mins, approval_start_time, "
    "approval_search_depth, approval_created_at, resources_scripts_contexts";

// The order is that of readApproval, which reads these columns by position from 0.
constexpr std::string_view kApprovalColumns = "token, domain, event_id, email, timezone, ft_data, decline";

// A missing time is bound as null, so an update with it clears the stored value.
std::optional<std::string> timeArg(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return timeParam(*t);
}

// The same instant without its fraction of a second, in its own offset.
Time wholeSeconds(const Time& t) { return Time::FromUnix(t.Unix(), 0, t.OffsetSeconds()); }

// An empty list is stored as "[]" and not as null.
std::string resourcesJSON(const std::vector<types::EventResourceData>& resources) {
  return types::Json(resources).dump();
}

std::string scriptsContextsJSON(const std::map<int64_t, std::map<std::string, types::Json>>& contexts) {
  // Starting from an object makes an empty map "{}"; a default value would be written as "null".
  // JSON keys are texts, so the resource id 7 becomes the key "7", which decodeScriptsContexts
  // turns back into a number.
  types::Json out = types::Json::object();
  for (const auto& [id, values] : contexts) out[std::to_string(id)] = types::Json(values);
  return out.dump();
}

Status decodeResources(const std::optional<std::string>& text, std::vector<types::EventResourceData>& out) {
  auto json = parseJSONColumn(text);
  if (!json) return Fail(trace::Trace(json.error()));
  // A null leaves the caller's list as it was, which is empty for the fresh event that readEvent
  // is given.
  if (json->is_null()) return {};
  // The conversion throws when an element does not have the expected form; the exception is turned
  // into an error here, so that callers deal with a Status alone.
  try {
    out = json->get<std::vector<types::EventResourceData>>();
  } catch (const std::exception& e) {
    return Fail(trace::Error(std::string("stored event resources cannot be read: ") + e.what()));
  }
  return {};
}

Status decodeScriptsContexts(const std::optional<std::string>& text,
                             std::map<int64_t, std::map<std::string, types::Json>>& out) {
  auto json = parseJSONColumn(text);
  if (!json) return Fail(trace::Trace(json.error()));
  if (json->is_null()) return {};
  if (!json->is_object()) return Fail(trace::Error("stored resource script contexts are no JSON object"));
  for (const auto& [key, value] : json->items()) {
    int64_t id = 0;
    // The whole key has to be a number: "12" passes, "12a" stops before the "a", and an empty key
    // or one too large for 64 bits sets the error code. A leading space or plus sign is refused as
    // well.
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size()) {
      return Fail(trace::Error(fmt::format("stored resource script context key \"{}\" is no resource id", key)));
    }
    if (!value.is_object()) return Fail(trace::Error("a stored resource script context is no JSON object"));
    // The entry is made even when the stored object is empty, so an id without values survives a
    // round trip. Keys that give the same number, such as "7" and "07", share one entry, in which
    // the first value of a name stays.
    auto& dst = out[id];
    for (const auto& [name, v] : value.items()) dst.emplace(name, v);
  }
  return {};
}

// The event of kEventColumns, from column `first` on.
Status readEvent(const pgdb::Row& row, int first, types::Event& e) {
  // Columns that may be null but have a plain field in the event are read into optionals first.
  // The times go straight into the event, where a missing one stays missing.
  std::optional<std::string> domain, creator, subject, message, mandatory, optional, resources, depth, contexts;
  std::optional<int64_t> duration, status, approvalDuration;
  std::optional<bool> includeCreator;
  // The targets stand in the order of kEventColumns. `first` is 0 for a plain select and 1 for a
  // paged list, which has a column of its own in front.
  if (auto st = readColumns(row, first, e.Id, domain, creator, subject, message, mandatory, optional, duration,
                            e.Start, status, includeCreator, resources, e.CalObjectUid, approvalDuration,
                            e.ApprovalStartTime, depth, e.ApprovalCreatedAt, contexts);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  // After this a null can no longer be told from an empty text, 0 or false, so writing the event
  // back stores those values in place of the null.
  e.Domain = domain.value_or("");
  e.Creator = creator.value_or("");
  e.Subject = subject.value_or("");
  e.Message = message.value_or("");
  e.DurationMins = duration.value_or(0);
  e.Status = status.value_or(0);
  e.IncludeCreator = includeCreator.value_or(false);
  e.ApprovalDurationMins = approvalDuration.value_or(0);
  e.ApprovalSearchDepth = depth.value_or("");
  // The remaining columns hold JSON. When one of them cannot be decoded the event is only partly
  // filled, and the callers drop it and return the error.
  auto m = jsonStrings(mandatory);
  if (!m) return Fail(trace::Trace(m.error()));
  e.MandatoryParticipants = std::move(*m);
  auto o = jsonStrings(optional);
  if (!o) return Fail(trace::Trace(o.error()));
  e.OptionalParticipants = std::move(*o);
  if (auto st = decodeResources(resources, e.Resources); !st) return Fail(trace::Trace(st.error()));
  if (auto st = decodeScriptsContexts(contexts, e.ResourcesScriptsContexts); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status readApproval(const pgdb::Row& row, types::EventExternalApprovalData& a) {
  // As with events, nulls become empty values. An empty timezone carries meaning:
  // GetReadyApprovalEvents takes it for a participant who has not answered.
  std::optional<std::string> domain, email, timezone, ftData;
  std::optional<int64_t> eventId;
  std::optional<bool> decline;
  if (auto st = readColumns(row, 0, a.Token, domain, eventId, email, timezone, ftData, decline); !st) {
    return Fail(trace::Trace(st.error()));
  }
  a.Domain = domain.value_or("");
  a.EventId = eventId.value_or(0);
  a.Email = email.value_or("");
  a.Timezone = timezone.value_or("");
  a.Decline = decline.value_or(false);
  auto ft = jsonStrings(ftData);
  if (!ft) return Fail(trace::Trace(ft.error()));
  a.FtData = std::move(*ft);
  return {};
}

}  // namespace

Result<std::optional<types::Event>> GetEvent(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                             int64_t eventId) {
  // The domain is compared beside the id, so the id of another domain's event finds nothing.
  auto rows = queryMain(ctx, pools, domain,
                        fmt::format("select {} from events_events where id = $1 and domain = $2", kEventColumns),
                        {eventId, domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // No such event is a success with an empty optional; an error means that the query or the
  // decoding failed.
  if (rows->Empty()) return std::optional<types::Event>();
  types::Event e;
  if (auto st = readEvent((*rows)[0], 0, e); !st) return Fail(trace::Trace(st.error()));
  return std::optional<types::Event>(std::move(e));
}

Result<std::pair<std::vector<types::Event>, int64_t>> GetEvents(const Context& ctx, pool::Pool& pools,
                                                                std::string_view domain, std::string_view creator,
                                                                const std::optional<Time>& from,
                                                                const std::optional<Time>& to,
                                                                const types::Pagination& page) {
  // Domain and creator are fixed as $1 and $2. Each filter adds its argument first and then uses
  // the new size of the list as its number, so the two steps must keep this order. With both
  // bounds and no search they are $3 and $4; with a search the pattern is $3 and the bounds move
  // to $4 and $5.
  pgdb::Params args{domain, creator};
  std::string filters;
  if (!page.Search.empty()) {
    args.emplace_back(containsPattern(page.Search));
    fmt::format_to(std::back_inserter(filters), " and subject ilike ${}", args.size());
  }
  // The bounds go in bound, as whole seconds in the time's own offset; a calendar day in a fixed
  // offset is 24 hours.
  if (from) {
    // Cutting the fraction lowers the bound: 10:00:00.9 becomes 10:00:00 and lets in an event that
    // starts at 10:00:00.5. An event without a start is named in the condition, because a
    // comparison with null would drop it.
    args.emplace_back(timeParam(wholeSeconds(*from)));
    fmt::format_to(std::back_inserter(filters), " and (start >= ${}::timestamptz or start is null)", args.size());
  }
  if (to) {
    // The upper bound lies a day after `to` and is included: for a `to` of 00:00, events up to and
    // at 00:00 of the next day are listed.
    args.emplace_back(timeParam(wholeSeconds(to->Add(std::chrono::hours(24)))));
    fmt::format_to(std::back_inserter(filters), " and (start <= ${}::timestamptz or start is null)", args.size());
  }
  // Events without a start come first, and the id settles equal starts so that pages do not
  // overlap. The same order is passed to pagedList below and has to be changed with this one.
  const std::string rows = fmt::format(
      "select {} from events_events where domain = $1 and creator = $2{} order by start asc nulls first, id desc",
      kEventColumns, filters);
  auto list = queryList(ctx, pools, domain, pagedList(rows, page, "", "start asc nulls first, id desc"), args);
  if (!list) return Fail(trace::Trace(list.error()));
  std::vector<types::Event> out;
  out.reserve(list->first.Size());
  for (const pgdb::Row row : list->first) {
    types::Event e;
    // Column 0 belongs to the paged list, so the event begins at column 1.
    if (auto st = readEvent(row, 1, e); !st) return Fail(trace::Trace(st.error()));
    out.push_back(std::move(e));
  }
  return std::pair{std::move(out), list->second};
}

// The domain argument is not used: event.Domain both selects the database and is stored in the
// row. The event is changed in place. Its CalObjectUid is replaced by a new one before the insert
// and stays replaced if that fails, while Id is set only after the row is in.
Status CreateEvent(const Context& ctx, pool::Pool& pools, std::string_view, types::Event& event) {
  auto uid = common::helpers::NewRandomUUID();
  if (!uid) return Fail(trace::Trace(uid.error()));
  event.CalObjectUid = std::move(*uid);
  // The seventeen values follow the column list by position. A set ApprovalCreatedAt puts the
  // event among those that GetReadyApprovalEvents looks at.
  auto rows = queryMain(
      ctx, pools, event.Domain,
      "insert into events_events(domain, creator, subject, message, mandatory_participants, optional_participants, "
      "duration_mins, start, status, include_creator, resources, cal_object_uid, approval_duration_mins, "
      "approval_start_time, approval_search_depth, approval_created_at, resources_scripts_contexts) "
      "values ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13, $14, $15,$16,$17) returning id;",
      {event.Domain, event.Creator, event.Subject, event.Message, stringsJSON(event.MandatoryParticipants),
       stringsJSON(event.OptionalParticipants), event.DurationMins, timeArg(event.Start), event.Status,
       event.IncludeCreator, resourcesJSON(event.Resources), event.CalObjectUid, event.ApprovalDurationMins,
       timeArg(event.ApprovalStartTime), event.ApprovalSearchDepth, timeArg(event.ApprovalCreatedAt),
       scriptsContextsJSON(event.ResourcesScriptsContexts)});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto id = row->At<int64_t>(0);
  if (!id) return Fail(trace::Trace(id.error()));
  // The id is the one the database gave to the new row, handed back through "returning id".
  event.Id = *id;
  return {};
}

// Writes each listed column from the event, so a caller changing one field has to pass the others
// as they are stored. Domain, creator and cal_object_uid are not among them and keep their values.
// ApprovalCreatedAt decides whether the poll considers the event: a time starts the wait, none
// ends it. An id that is not in the domain changes nothing and is still a success.
Status UpdateEvent(const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Event& event) {
  auto st = ExecQuery(
      ctx, "", pools, domain,
      "update events_events set subject = $1, message = $2, duration_mins = $3, start = $4, status = $5, "
      "mandatory_participants = $6, optional_participants = $7, include_creator = $8, resources = $9, "
      "approval_duration_mins = $10, approval_start_time = $11, approval_search_depth = $12, "
      "approval_created_at = $13, resources_scripts_contexts = $14 where id = $15 and domain = $16",
      {event.Subject, event.Message, event.DurationMins, timeArg(event.Start), event.Status,
       stringsJSON(event.MandatoryParticipants), stringsJSON(event.OptionalParticipants), event.IncludeCreator,
       resourcesJSON(event.Resources), event.ApprovalDurationMins, timeArg(event.ApprovalStartTime),
       event.ApprovalSearchDepth, timeArg(event.ApprovalCreatedAt),
       scriptsContextsJSON(event.ResourcesScriptsContexts), event.Id, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The statement names the event's own row alone; the approval records have a call of their own,
// DeleteAllEventsExternalApprovalData. Deleting an event that does not exist is a success.
Status DeleteEvent(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t eventId) {
  auto st = ExecQuery(ctx, "", pools, domain, "delete from events_events where id = $1 and domain = $2",
                      {eventId, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> GetEventResourcesCalsObjectsIds(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t eventId) {
  // The condition on the domain goes through events_events, so links of an event in another domain
  // are not returned; an unknown event gives two empty lists. No order is asked for, so none may
  // be relied on.
  auto rows = queryMain(ctx, pools, domain,
                        "select cal_object_id, cal_id from events_resources_cals_objects where event_id = $1 "
                        "and event_id in (select id from events_events where id = $1 and domain = $2)",
                        {eventId, domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
  for (const pgdb::Row row : *rows) {
    int64_t objId = 0, calId = 0;
    if (auto st = readColumns(row, 0, objId, calId); !st) return Fail(trace::Trace(st.error()));
    // The two lists run in parallel: the object id and the calendar id at the same index come from
    // one row, so both are extended together.
    out.first.push_back(objId);
    out.second.push_back(calId);
  }
  return out;
}

Status AddEventsResourcesCalsObjectsId(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                       int64_t eventId, int64_t resourceId, int64_t calObjId, int64_t calId) {
  // Selecting from events_events makes the insert depend on the event: when it is not in the
  // domain, the select yields no row and nothing is inserted. The casts give the parameters a
  // type, which they would not get from the target columns inside a select list.
  auto rows = queryMain(ctx, pools, domain,
                        "insert into events_resources_cals_objects(event_id,resource_id,cal_object_id, cal_id) "
                        "select id, $2::bigint, $3::bigint, $4::bigint from events_events "
                        "where id = $1 and domain = $5",
                        {eventId, resourceId, calObjId, calId, domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // Without this check a missing event would look like a success, as inserting no rows is no error
  // for the database.
  if (rows->RowsAffected() == 0) return Fail(trace::Error(fmt::format("event {} does not exist", eventId)));
  return {};
}

Status CreateEventsExternalApprovalData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        const types::EventExternalApprovalData& data) {
  // Stores the invitation without an answer: timezone, ft_data and decline are left out and come
  // with UpdateEventsExternalApprovalData. The row gets data.Domain while `domain` selects the
  // database, and later calls filter by their own `domain`, so both have to agree for the record
  // to be found again.
  auto st = ExecQuery(ctx, "", pools, domain,
                      "insert into events_external_approval_data (token,domain,event_id, email) "
                      "values ($1,$2,$3, $4) ;",
                      {data.Token, data.Domain, data.EventId, data.Email});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status UpdateEventsExternalApprovalData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        const types::EventExternalApprovalData& data) {
  // Records the answer of one participant, found by token. A timezone that is not empty is what
  // the poll counts as an answer, also when the participant declines. An unknown token changes
  // nothing and is a success.
  auto st = ExecQuery(ctx, "", pools, domain,
                      "update events_external_approval_data set timezone = $1, ft_data = $2, decline = $3 "
                      "where token = $4 and domain = $5;",
                      {data.Timezone, stringsJSON(data.FtData), data.Decline, data.Token, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status DeleteAllEventsExternalApprovalData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                           int64_t eventId) {
  // Removes the records of the event whether they were answered or not; having none is a success.
  auto st = ExecQuery(ctx, "", pools, domain,
                      "delete from events_external_approval_data where event_id = $1 and domain = $2;",
                      {eventId, domain});
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::optional<types::EventExternalApprovalData>> GetEventsExternalApprovalData(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::optional<int64_t> eventId,
    std::string_view findByVal, bool byEmail) {
  pgdb::Params args{domain, findByVal};
  // The column name is one of two fixed words and the value is bound, so no text of the caller
  // gets into the statement.
  std::string statement =
      fmt::format("select {} from events_external_approval_data where domain = $1 and {} = $2", kApprovalColumns,
                  byEmail ? "email" : "token");
  // An address may be invited to several events, and the event id narrows the search to one of
  // them. It is the third argument whichever column is searched.
  if (eventId) {
    args.emplace_back(*eventId);
    statement += " and event_id = $3";
  }
  // At most one record is returned, and as no order is given, which one of several matches it is
  // stays open. A caller looking for an address in a certain event should pass the event id.
  statement += " limit 1";
  auto rows = queryMain(ctx, pools, domain, statement, args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::optional<types::EventExternalApprovalData>();
  types::EventExternalApprovalData a;
  if (auto st = readApproval((*rows)[0], a); !st) return Fail(trace::Trace(st.error()));
  return std::optional<types::EventExternalApprovalData>(std::move(a));
}

Result<std::vector<types::EventExternalApprovalData>> GetEventsExternalApprovalDataByEventId(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t eventId) {
  // No order is asked for, and an event without records gives an empty list rather than an error.
  auto rows = queryMain(
      ctx, pools, domain,
      fmt::format("select {} from events_external_approval_data where domain = $1 and event_id = $2", kApprovalColumns),
      {domain, eventId});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::vector<types::EventExternalApprovalData> out;
  out.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    types::EventExternalApprovalData a;
    if (auto st = readApproval(row, a); !st) return Fail(trace::Trace(st.error()));
    out.push_back(std::move(a));
  }
  return out;
}

// An event is ready when its time has run out or when all its participants have answered. Marked
// at 10:00 with 30 minutes and two participants, it is returned with ByTime false once both have a
// timezone at 10:10, but only after 10:30 with ByTime true if one is missing. An event without
// approval records has nobody to answer and waits for its time. Returning an event also clears its
// mark, so the next poll does not report it again and the caller has to act on this result.
Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(const Context& ctx, pool::Pool& pools,
                                                                        std::string_view domain) {
  // The candidates are locked and cleared in one statement, so a concurrent poll waits and then no
  // longer sees them; its rows are read before the commit, so a row that cannot be read rolls the
  // clearing back and the events wait for the next poll.
  static constexpr std::string_view kPoll =
      "with events as (select id, approval_duration_mins, "
      "now() > approval_created_at + approval_duration_mins * interval '1 minute' as by_time "
      "from events_events where approval_created_at is not null and domain = $1 for update), "
      "participants as (select email, event_id, coalesce(timezone, '') != '' as has_data "
      "from events_external_approval_data where event_id in (select id from events)), "
      "events_with_data as (select event_id from participants group by event_id having bool_and(has_data)), "
      "filtered_events as (select e.id, e.by_time, array_agg(p.email) as emails, "
      "array_agg(p.has_data) as has_datas from events e "
      "left join participants p on p.event_id = e.id "
      "left join events_with_data ewd on ewd.event_id = e.id "
      "group by e.id, e.by_time, ewd.event_id having e.by_time or ewd.event_id is not null) "
      "update events_events ee set approval_created_at = null from filtered_events fe where ee.id = fe.id "
      "returning fe.id, fe.by_time, emails, has_datas::text[]";
  // Filled inside the transaction but handed out only after inMainTx has succeeded, so a caller
  // never gets events whose clearing was not committed.
  std::vector<types::EventApprovalSummary> out;
  auto st = inMainTx(ctx, pools, domain, [&](pgdb::Tx& tx) -> Status {
    // The planner sees the marked events through an index whose statistics were taken while
    // almost no event was marked, so it expects one row and joins the common tables in nested
    // loops: quadratic, seconds for 10,000 events. Hash joins take milliseconds; the setting ends
    // with this transaction.
    if (auto r = tx.Exec(ctx, "set local enable_nestloop = off"); !r) return Fail(trace::Trace(r.error()));
    auto rows = tx.Query(ctx, kPoll, {domain});
    if (!rows) return Fail(trace::Trace(rows.error()));
    for (const pgdb::Row row : *rows) {
      types::EventApprovalSummary s;
      // The two arrays are built over the same joined rows, so the address and the answer at one
      // index belong together. Both may hold nulls, hence the optionals, and the answers arrive as
      // the texts "true" and "false" because the statement casts them.
      std::vector<std::optional<std::string>> emails, hasData;
      if (auto st = readColumns(row, 0, s.EventId, s.ByTime, emails, hasData); !st) {
        return Fail(trace::Trace(st.error()));
      }
      // Pairing by index needs equal lengths; the loop below reads both arrays with one counter.
      if (emails.size() != hasData.size()) return Fail(trace::Error("approval participants and answers differ in number"));
      for (size_t i = 0; i < emails.size(); ++i) {
        if (!emails[i] && !hasData[i]) continue;  // an event without records joins one empty row
        // Leaving with an error here rolls back the clearing for all events of this poll, not just
        // for the one named.
        if (!emails[i]) return Fail(trace::Error(fmt::format("an approval record of event {} has no address", s.EventId)));
        // The address is the key, so two records of one event with the same address end up as a
        // single entry with the answer read last. A null answer counts as none.
        s.ExternalParticipantsList[*emails[i]] = hasData[i] == "true";
      }
      out.push_back(std::move(s));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
