// Typed settings and the cluster-status document, which come next; until then they fail with
// "not implemented".
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace {
Error pending() { return common::trace::Trace(ErrNotImplemented); }
}  // namespace

Status pgsqlSettingsDb::Del(const Context&, std::string_view) { return Fail(pending()); }
Result<bool> pgsqlSettingsDb::GetBool(const Context&, std::string_view) { return Fail(pending()); }
Result<double> pgsqlSettingsDb::GetFloat(const Context&, std::string_view) { return Fail(pending()); }
Result<std::vector<double>> pgsqlSettingsDb::GetFloatList(const Context&, std::string_view) { return Fail(pending()); }
Result<int64_t> pgsqlSettingsDb::GetInt(const Context&, std::string_view) { return Fail(pending()); }
Result<std::vector<int64_t>> pgsqlSettingsDb::GetIntList(const Context&, std::string_view) { return Fail(pending()); }
Result<std::string> pgsqlSettingsDb::GetString(const Context&, std::string_view) { return Fail(pending()); }
Result<std::vector<std::string>> pgsqlSettingsDb::GetStringList(const Context&, std::string_view) {
  return Fail(pending());
}
Status pgsqlSettingsDb::SetBool(const Context&, std::string_view, bool) { return Fail(pending()); }
Status pgsqlSettingsDb::SetFloat(const Context&, std::string_view, double) { return Fail(pending()); }
Status pgsqlSettingsDb::SetFloatList(const Context&, std::string_view, std::span<const double>) {
  return Fail(pending());
}
Status pgsqlSettingsDb::SetInt(const Context&, std::string_view, int64_t) { return Fail(pending()); }
Status pgsqlSettingsDb::SetIntList(const Context&, std::string_view, std::span<const int64_t>) {
  return Fail(pending());
}
Status pgsqlSettingsDb::SetString(const Context&, std::string_view, std::string_view) { return Fail(pending()); }
Status pgsqlSettingsDb::SetStringList(const Context&, std::string_view, std::span<const std::string>) {
  return Fail(pending());
}
Status pgsqlSettingsDb::FloatListAppend(const Context&, std::string_view, double) { return Fail(pending()); }
bool pgsqlSettingsDb::FloatListContains(const Context&, std::string_view, double) { return false; }
Status pgsqlSettingsDb::FloatListExclude(const Context&, std::string_view, double) { return Fail(pending()); }
Status pgsqlSettingsDb::IntListAppend(const Context&, std::string_view, int64_t) { return Fail(pending()); }
bool pgsqlSettingsDb::IntListContains(const Context&, std::string_view, int64_t) { return false; }
Status pgsqlSettingsDb::IntListExclude(const Context&, std::string_view, int64_t) { return Fail(pending()); }
Status pgsqlSettingsDb::StrListAppend(const Context&, std::string_view, std::string_view) { return Fail(pending()); }
bool pgsqlSettingsDb::StrListContains(const Context&, std::string_view, std::string_view) { return false; }
Status pgsqlSettingsDb::StrListExclude(const Context&, std::string_view, std::string_view) { return Fail(pending()); }

Result<ClusterStatusData> pgsqlSettingsDb::GetClusterStatus(const Context&) { return Fail(pending()); }
Status pgsqlSettingsDb::SetLastRestartTS(const Context&) { return Fail(pending()); }
Status pgsqlSettingsDb::SetMultiStorageResetTime(const Context&, std::string_view) { return Fail(pending()); }
Status pgsqlSettingsDb::SetRenamingProcesses(const Context&, const RenamingProcesses&) { return Fail(pending()); }
Status pgsqlSettingsDb::SetSettingsDBParams(const Context&, const config::SettingsDB&) { return Fail(pending()); }

}  // namespace vesk::plugins::settingsdb::pgsql
