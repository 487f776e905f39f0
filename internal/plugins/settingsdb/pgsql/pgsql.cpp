// The store object: construction, identity, plug-in settings and Init.
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

#include "config/config.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/migrate/migrate.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace trace = common::trace;

const Error ErrNotOpen = NewError("pgsql settings db is not open");

namespace {

// Every cache answers for 10 seconds from its last write, however often it is read.
template <typename T>
std::unique_ptr<lapsekeep::Cache<T>> newCache(const std::shared_ptr<const lapsekeep::Clock>& clock) {
  return lapsekeep::New<T>({lapsekeep::WithTTL(cacheTTL), lapsekeep::WithDisableTouchOnHit(),
                            lapsekeep::WithClock(clock)});
}

std::shared_ptr<const lapsekeep::Clock> orSteady(std::shared_ptr<const lapsekeep::Clock> clock) {
  return clock ? std::move(clock) : lapsekeep::SteadyClock();
}

}  // namespace

pgsqlSettingsDb::pgsqlSettingsDb(Clocks clocks)
    : clock_(orSteady(std::move(clocks.steady))),
      wall_(std::move(clocks.wall)),
      conn_({.onNewPool = [](const Context& ctx, common::pgdb::Pool& pool) { return migrate::Migrate(ctx, pool); },
             .now = [clock = clock_] { return clock->Now(); },
             .notOpen = ErrNotOpen}),
      stringCache_(newCache<std::string>(clock_)),
      stringListCache_(newCache<std::vector<std::string>>(clock_)),
      intCache_(newCache<int64_t>(clock_)),
      intListCache_(newCache<std::vector<int64_t>>(clock_)),
      floatCache_(newCache<double>(clock_)),
      floatListCache_(newCache<std::vector<double>>(clock_)),
      boolCache_(newCache<bool>(clock_)),
      leases_(std::make_unique<locks::Leases>([this] { return conn_.Current(); })) {}

pgsqlSettingsDb::~pgsqlSettingsDb() {
  leases_.reset();
  stopTaskProcessors();
  stopBackground();
  conn_.Reset();
}

std::shared_ptr<settingsdb::Plugin> New() { return std::make_shared<pgsqlSettingsDb>(); }

bool pgsqlSettingsDb::Init(const Context& ctx) {
  {
    std::lock_guard lock(paramsMu_);
    nodeId_ = config::Cfg.NodeID;
  }
  stringCache_->Start(ctx);
  stringListCache_->Start(ctx);
  intCache_->Start(ctx);
  intListCache_->Start(ctx);
  floatCache_->Start(ctx);
  floatListCache_->Start(ctx);
  boolCache_->Start(ctx);
  return true;
}

Result<std::string> pgsqlSettingsDb::GetName(const Context&) { return std::string(Name); }

Result<std::string> pgsqlSettingsDb::GetDesc(const Context&) { return std::string(Desc); }

Result<int> pgsqlSettingsDb::GetPType(const Context&) { return PType; }

Result<base::SettingsRecord> pgsqlSettingsDb::GetEmptySettings(const Context&) {
  return base::SettingsRecord(ConnParams{
      .Host = "localhost", .Port = 5432, .Db = "vesk_settings", .User = "postgres", .Pass = "", .MaxConn = 40});
}

Result<base::SettingsRecord> pgsqlSettingsDb::GetSettings(const Context&, std::string_view) {
  std::lock_guard lock(paramsMu_);
  if (!cfg_) return base::SettingsRecord();
  return base::SettingsRecord(*cfg_);
}

Status pgsqlSettingsDb::SetSettings(const Context&, std::string_view, const base::SettingsRecord&) {
  return {};
}

Status pgsqlSettingsDb::DelSettings(const Context&, std::string_view) { return Fail(ErrNotImplemented); }

Status pgsqlSettingsDb::Do(const Context&, std::string_view, const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

}  // namespace vesk::plugins::settingsdb::pgsql
