// Operations this store does not offer yet (named locks), and the background task queue, which a
// single-node store has not.
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace journal = common::journal;

namespace {

Error notImplemented(std::source_location loc = std::source_location::current()) {
  return trace::NotImplemented(loc);
}

}  // namespace

std::pair<UnlockFunc, bool> sqliteSetingsDb::DistributedLock(const Context&, std::string_view) {
  journal::Debug(notImplemented());
  return {UnlockFunc(), false};
}

UnlockFunc sqliteSetingsDb::WaitDistributedLock(const Context&, std::string_view) {
  journal::Debug(notImplemented());
  return UnlockFunc();
}

// --- Background task queue: none on a single node; callers do the work at once instead -----------

Status sqliteSetingsDb::DeleteBGTaskFromQueue(const Context&, std::string_view) { return {}; }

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
