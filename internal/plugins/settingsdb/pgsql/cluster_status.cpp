// The cluster-status document: the jsonb value of the one row of "cluster_status". Each setter
// replaces one member inside a single statement, so concurrent changes of other members by other
// nodes stay.
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using common::timeutil::Time;

namespace {

// The current time as the document holds the times this store writes: RFC 3339 in whole seconds
// with the zone offset.
std::string documentTime(const Time& now) {
  return Time::FromUnix(now.Unix(), 0, now.OffsetSeconds()).FormatRFC3339Nano();
}

}  // namespace

Status pgsqlSettingsDb::updateClusterStatus(const Context& ctx, std::string_view sql, const pgdb::Params& params) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  if (auto r = pool->Exec(ctx, sql, params); !r) return Fail(trace::Trace(r.error()));
  return {};
}

Result<ClusterStatusData> pgsqlSettingsDb::GetClusterStatus(const Context& ctx) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  auto rows = pool->Query(ctx, "select data from cluster_status limit 1");
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto text = row->At<std::string>(0);
  if (!text) return Fail(trace::Trace(text.error()));
  auto status = DecodeClusterStatus(std::string_view(*text));
  if (!status) return Fail(trace::Trace(status.error()));
  return status;
}

Status pgsqlSettingsDb::SetLastRestartTS(const Context& ctx) {
  return updateClusterStatus(
      ctx, "update cluster_status set data = jsonb_set(data, '{last_restart_ts}', to_jsonb($1::text))",
      {documentTime(wallNow())});
}

Status pgsqlSettingsDb::SetMultiStorageResetTime(const Context& ctx, std::string_view domain) {
  // A member that is missing, or is no object, starts as an empty object.
  return updateClusterStatus(ctx,
                             "update cluster_status set data = jsonb_set(data, '{domain_multistorage_reset_time}', "
                             "jsonb_set(case when jsonb_typeof(data->'domain_multistorage_reset_time') = 'object' "
                             "then data->'domain_multistorage_reset_time' else '{}'::jsonb end, "
                             "array[$1::text], to_jsonb($2::text)))",
                             {domain, documentTime(wallNow())});
}

Status pgsqlSettingsDb::SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) {
  return updateClusterStatus(ctx, "update cluster_status set data = jsonb_set(data, '{renaming_processes}', $1)",
                             {ToJSON(rp).dump()});
}

Status pgsqlSettingsDb::SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) {
  return updateClusterStatus(ctx, "update cluster_status set data = jsonb_set(data, '{settingsdb_params}', $1)",
                             {ToJSON(db).dump()});
}

}  // namespace vesk::plugins::settingsdb::pgsql
