// The cluster-status document: the JSON text of the one row of `cluster_status`, whose members
// the setters change in place with json_set, each in one statement.
#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;
using common::timeutil::Time;

std::string sqliteSetingsDb::nowText() const {
  const Time now = opts_.now();
  return Time::FromUnix(now.Unix(), 0, now.OffsetSeconds()).FormatRFC3339Nano();
}

Result<ClusterStatusData> sqliteSetingsDb::GetClusterStatus(const Context& ctx) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  std::optional<std::string> text;
  auto st = (*conn)->Exec(ctx, "select data from cluster_status limit 1", {}, [&](const sqlitedb::Stmt& s) -> Status {
    auto v = s.At<std::string>(0);
    if (!v) return Fail(v.error());
    text = std::move(*v);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  if (!text) return ClusterStatusData{};
  auto status = DecodeClusterStatus(std::string_view(*text));
  if (!status) return Fail(trace::Trace(status.error()));
  return std::move(*status);
}

namespace {

// The JSON text of a member's new value. Bytes that are not UTF-8 become U+FFFD rather than
// failing the write.
std::string jsonText(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Status sqliteSetingsDb::updateDocument(const Context& ctx, std::string_view sql, const sqlitedb::Args& args) {
  return write(ctx, [&](Conn& conn) -> Status {
    if (auto st = conn.Exec(ctx, sql, args); !st) return Fail(trace::Trace(st.error()));
    return {};
  });
}

Status sqliteSetingsDb::SetLastRestartTS(const Context& ctx) {
  return updateDocument(
      ctx, "update cluster_status set data = (select json_set(data, '$.last_restart_ts', $1) from cluster_status)",
      {nowText()});
}

Status sqliteSetingsDb::SetMultiStorageResetTime(const Context& ctx, std::string_view domain) {
  // A JSON path label in double quotes ends at the next double quote and has no escape: such a
  // domain would name another member, or none, so it is refused.
  if (domain.find('"') != std::string_view::npos) {
    return Fail(trace::Errorf("invalid domain name {}", common::format::Quote(domain)));
  }
  return updateDocument(ctx, "update cluster_status set data = (select json_set(data, $1, $2) from cluster_status)",
                        {fmt::format("$.domain_multistorage_reset_time.\"{}\"", domain), nowText()});
}

Status sqliteSetingsDb::SetRenamingProcesses(const Context& ctx, const RenamingProcesses& rp) {
  return updateDocument(
      ctx, "update cluster_status set data = (select json_set(data, '$.renaming_processes', json($1)) from cluster_status)",
      {jsonText(ToJSON(rp))});
}

Status sqliteSetingsDb::SetSettingsDBParams(const Context& ctx, const config::SettingsDB& db) {
  return updateDocument(
      ctx, "update cluster_status set data = (select json_set(data, '$.settingsdb_params', json($1)) from cluster_status)",
      {jsonText(ToJSON(db))});
}

}  // namespace vesk::plugins::settingsdb::sqlite
