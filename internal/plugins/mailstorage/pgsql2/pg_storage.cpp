// The PostgreSQL storage plug-in's identity, preparation, domain settings and fixed answers.

#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"

#include <chrono>

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/check_row.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/boxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/job_state.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

namespace {

// The record of SetSettings and CheckSettings; null for any other type.
const StorageParams* AsStorageParams(const base::SettingsRecord& settings) {
  // The pointer form of any_cast gives null for a wrong type instead of throwing. The result
  // points into `settings` and is valid only as long as that record is.
  return std::any_cast<StorageParams>(&settings);
}

Error NotStorageParams() {
  return trace::Error("pgStorage settings record is not a StorageParams");
}

}  // namespace

// Each shorter constructor passes null for the argument it lacks and hands on to the next longer
// one, so the members are set up in one place.
pgStorage::pgStorage() : pgStorage(nullptr) {}

pgStorage::pgStorage(std::shared_ptr<const lapsekeep::Clock> cidrCacheClock)
    : pgStorage(std::move(cidrCacheClock), nullptr) {}

Result<std::string> pgStorage::GetName(const Context&) { return std::string(Name); }

Result<int> pgStorage::GetPType(const Context&) { return PType; }

Result<std::string> pgStorage::GetDesc(const Context&) { return std::string(Desc); }

bool pgStorage::Init(const Context& ctx) {
  // A second Init ends the old migrator, waiting for its tasks, while their pools still live.
  migrator_ = std::make_unique<data_migrate::Migrator>();
  // The old jobs end (waiting for their tasks) before the pools their tasks use.
  exporter_ = common::helpers::maildirexport::NewExporter(ctx, plugins::settingsdb::JobStateStore(), exportOptions_);
  deleter_ = common::helpers::mails_deleter::NewDeleter(ctx, plugins::settingsdb::JobStateStore());
  // Replaced after the migrator and both jobs, whose tasks may still use the old pools; moving
  // this line up would take the pools away from under them.
  pools_ = std::make_unique<pool::Pool>(sdbPluginRoot);
  cidrIpCache_.Start(ctx);
  inboxDefaultsCache_.Start(ctx);
  return true;
}

Result<base::SettingsRecord> pgStorage::GetEmptySettings(const Context&) {
  return base::SettingsRecord(settings::EmptyParams());
}

// The parameters are moved into the record, which then holds the StorageParams that SetSettings
// and CheckSettings look for.
Result<base::SettingsRecord> pgStorage::GetSettings(const Context& ctx, std::string_view domain) {
  auto params = settings::GetParams(ctx, sdbPluginRoot, domain);
  if (!params) return Fail(trace::Trace(params.error()));
  return base::SettingsRecord(std::move(*params));
}

// The type is checked before anything is written, so a foreign record leaves the stored settings
// alone. Access to the database is not tried here; that is left to CheckSettings.
Status pgStorage::SetSettings(const Context& ctx, std::string_view domain,
                              const base::SettingsRecord& settings) {
  const StorageParams* params = AsStorageParams(settings);
  if (!params) return Fail(NotStorageParams());
  if (auto st = settings::Set(ctx, sdbPluginRoot, domain, *params); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status pgStorage::DelSettings(const Context& ctx, std::string_view domain) {
  if (auto st = settings::Del(ctx, sdbPluginRoot, domain); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Takes the record itself and no domain, so values can be tried before they are saved.
Status pgStorage::CheckSettings(const Context& ctx, const base::SettingsRecord& settings) {
  const StorageParams* params = AsStorageParams(settings);
  if (!params) return Fail(NotStorageParams());
  if (auto st = sql::CheckAccess(ctx, *params); !st) return Fail(trace::Trace(st.error()));
  return {};
}

bool pgStorage::StorageNotReady(const Context& ctx, std::string_view domain) {
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  const bool notReady = s.Bool("StorageNotReady");
  // Err() is asked after Bool, so that it covers that read. If the settings cannot be read the
  // answer is false, which means the storage counts as ready.
  return !s.Err() && notReady;
}

// Passes the address on as given, whereas PrepareInbox normalises it first.
std::string pgStorage::GetPrefix(std::string_view address) { return tools::GetPrefix(address); }

// Finds or creates the pool of the mailbox, then lets boxes::PrepareInbox work on it. A failure at
// any step ends the call with that error.
Status pgStorage::PrepareInbox(const Context& ctx, std::string_view domain, std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The prefix and the pool lookup both start from this one normalised address, so they cannot end
  // up meaning different mailboxes.
  const std::string normalised = common::util::tools::SplitEmail(address).address;
  const std::string prefix = tools::GetPrefix(normalised);
  auto conn = (*pools)->GetOrCreate(ctx, domain, prefix, normalised);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = boxes::PrepareInbox(ctx, *conn->pool, domain, prefix); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Ignores its arguments, which is why they have no names, and fails on every call.
Result<std::any> pgStorage::Do(const Context&, std::string_view,
                               const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

// The block is a single row, whose label asks to check the connection.
Result<std::vector<pagekit::elements::ElPtr>> pgStorage::GetCheckSettingsBlock(const Context&) {
  return std::vector<pagekit::elements::ElPtr>{CheckSettingsRow("Проверить подключение")};
}

// Only constructs the plug-in; Init still has to be called on it, since that is where the pools,
// the jobs and the caches are started.
std::shared_ptr<Plugin> New() { return std::make_shared<pgStorage>(); }

}  // namespace vesk::plugins::mailstorage::pgsql2
