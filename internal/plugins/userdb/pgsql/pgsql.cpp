// Identity and source settings of the PostgreSQL user directory.

#include "internal/plugins/userdb/pgsql/pgsql.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"
#include "internal/plugins/userdb/records.hpp"

namespace vesk::plugins::userdb::pgsql {

namespace trace = common::trace;

Result<std::string> pgsqlUserDB::GetName(const Context&) { return std::string(Name); }
Result<int> pgsqlUserDB::GetPType(const Context&) { return PType; }
Result<std::string> pgsqlUserDB::GetDesc(const Context&) { return std::string(Desc); }
bool pgsqlUserDB::Init(const Context&) {
  // Replaces the table made with the object, so sources connected through the old one are
  // connected anew on their next use. In pool::Pool the name before "::" still finds the
  // namespace, although the member pool has the same name.
  pool = std::make_shared<pool::Pool>(std::string(sdbPluginRoot));
  return true;
}

Result<base::SettingsRecord> pgsqlUserDB::GetEmptySettings(const Context&) {
  // A proposal for a new source: nothing is stored, and fields not set here keep the defaults of
  // ConnParams.
  ConnParams p;
  p.Host = "localhost";
  p.Port = 5432;
  p.Db = "vesk_userdb";
  p.User = "postgres";
  p.MaxConn = 5;
  return base::SettingsRecord(std::move(p));
}

Result<base::SettingsRecord> pgsqlUserDB::GetSettings(const Context& ctx,
                                                      std::string_view sourceId) {
  auto p = tools::GetSettings(ctx, sdbPluginRoot, sourceId);
  if (!p) return Fail(trace::Trace(p.error()));
  // The record holds a ConnParams by value, the exact type that SetSettings asks for, so what is
  // read here can be edited and passed back.
  return base::SettingsRecord(std::move(*p));
}

Status pgsqlUserDB::SetSettings(const Context& ctx, std::string_view sourceId,
                                const base::SettingsRecord& settings) {
  // The pointer form of any_cast gives null for an empty record or another type, where the
  // reference form would throw.
  const auto* p = std::any_cast<ConnParams>(&settings);
  if (!p) return Fail(trace::Error("wrong type"));
  if (auto s = tools::SetSettings(ctx, sdbPluginRoot, sourceId, *p); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status pgsqlUserDB::DelSettings(const Context& ctx, std::string_view sourceId) {
  if (auto s = tools::DelSettings(ctx, sdbPluginRoot, sourceId); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

}  // namespace vesk::plugins::userdb::pgsql
