// The operations of the settings-store interface that this store does not offer yet: the
// background task queue and cluster locks. Each fails with "not implemented"; the tables they
// will use are already created by the migrations.
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace trace = common::trace;

Status pgsqlSettingsDb::DeleteBGTaskFromQueue(const Context&, std::string_view) {
  return Fail(trace::NotImplemented());
}

Result<std::pair<std::vector<types::BGTask>, int64_t>> pgsqlSettingsDb::GetBGTasksFromQueue(const Context&,
                                                                                            const types::Pagination&) {
  return Fail(trace::NotImplemented());
}

Status pgsqlSettingsDb::PutBGTasksToQueue(const Context&, std::string_view, std::string_view,
                                          std::span<const nlohmann::json>) {
  return Fail(trace::NotImplemented());
}

Status pgsqlSettingsDb::RegisterBGTaskQueueHandler(const Context&, std::string_view, std::string_view, TaskHandler,
                                                   TaskHandler, unsigned) {
  return Fail(trace::NotImplemented());
}

std::pair<UnlockFunc, bool> pgsqlSettingsDb::DistributedLock(const Context&, std::string_view) { return {{}, false}; }

UnlockFunc pgsqlSettingsDb::WaitDistributedLock(const Context&, std::string_view) { return {}; }

}  // namespace vesk::plugins::settingsdb::pgsql
