// Operations this store does not offer yet (the ban list, the failed-login counters and login
// sessions), and the background task queue, which a single-node store has not.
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

class banList final : public BanList {
public:
  Status BanOrUpdateBanTime(const Context&, std::string_view) override { return Fail(notImplemented()); }
  Status CleanExpired(const Context&, int64_t) override { return Fail(notImplemented()); }
  Result<std::pair<std::vector<std::string>, int64_t>> GetBannedPage(const Context&, std::string_view, int64_t,
                                                                     int64_t) override {
    return Fail(notImplemented());
  }
  Result<bool> IsBanned(const Context&, std::string_view) override { return Fail(notImplemented()); }
  Status UnBan(const Context&, std::string_view) override { return Fail(notImplemented()); }
  Status UnBanContains(const Context&, std::string_view, int64_t, int64_t) override { return Fail(notImplemented()); }
};

class failedAuthList final : public FailedAuthList {
public:
  Status CleanExpired(const Context&, int64_t) override { return Fail(notImplemented()); }
  Result<int64_t> IncreaseCount(const Context&, std::string_view) override { return Fail(notImplemented()); }
  Status Remove(const Context&, std::string_view) override { return Fail(notImplemented()); }
};

}  // namespace

std::shared_ptr<BanList> sqliteSetingsDb::GetBanList(const Context&) { return std::make_shared<banList>(); }

std::shared_ptr<FailedAuthList> sqliteSetingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>();
}

Result<int64_t> sqliteSetingsDb::CountAuthSessions(const Context&, std::string_view) { return Fail(notImplemented()); }

Result<types::AuthSession> sqliteSetingsDb::CreateAuthSession(const Context&, std::string_view, std::string_view,
                                                              std::string_view, bool, std::string_view) {
  return Fail(notImplemented());
}

Status sqliteSetingsDb::DropAuthSessions(const Context&, std::string_view) { return Fail(notImplemented()); }

Result<types::AuthSession> sqliteSetingsDb::TakeAuthSession(const Context&, std::string_view) {
  return Fail(notImplemented());
}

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
