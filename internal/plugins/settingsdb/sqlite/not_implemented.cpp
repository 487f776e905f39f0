// The background task queue, which a single-node store has not: every call succeeds and does
// nothing, so callers do the work at once instead.
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

// --- Background task queue: none on a single node; callers do the work at once instead -----------

Status sqliteSetingsDb::DeleteBGTaskFromQueue(const Context&, std::string_view) { return {}; }

Result<int64_t> sqliteSetingsDb::CountTasks(const Context&, std::string_view, std::string_view) { return 0; }

Result<std::pair<std::vector<types::BGTask>, int64_t>> sqliteSetingsDb::GetBGTasksFromQueue(const Context&,
                                                                                            const types::Pagination&) {
  return std::pair<std::vector<types::BGTask>, int64_t>{};
}

Status sqliteSetingsDb::PutBGTasksToQueue(const Context&, std::string_view, std::string_view,
                                          std::span<const nlohmann::json>) {
  return {};
}

Status sqliteSetingsDb::RegisterBGTaskQueueHandler(const Context&, std::string_view, std::string_view, TaskHandler,
                                                   TaskHandler, unsigned) {
  return {};
}

}  // namespace vesk::plugins::settingsdb::sqlite
