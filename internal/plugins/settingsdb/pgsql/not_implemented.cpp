// The operations of the settings-store interface that this store does not offer yet: ban list,
// failed-login counters and login sessions. Each fails
// with "not implemented"; the tables they will use are already created by the migrations.
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace trace = common::trace;

namespace {

class banList final : public BanList {
public:
  Status BanOrUpdateBanTime(const Context&, std::string_view) override { return Fail(trace::NotImplemented()); }
  Status CleanExpired(const Context&, int64_t) override { return Fail(trace::NotImplemented()); }
  Result<std::pair<std::vector<std::string>, int64_t>> GetBannedPage(const Context&, std::string_view, int64_t,
                                                                     int64_t) override {
    return Fail(trace::NotImplemented());
  }
  Result<bool> IsBanned(const Context&, std::string_view) override { return Fail(trace::NotImplemented()); }
  Status UnBan(const Context&, std::string_view) override { return Fail(trace::NotImplemented()); }
  Status UnBanContains(const Context&, std::string_view, int64_t, int64_t) override {
    return Fail(trace::NotImplemented());
  }
};

class failedAuthList final : public FailedAuthList {
public:
  Status CleanExpired(const Context&, int64_t) override { return Fail(trace::NotImplemented()); }
  Result<int64_t> IncreaseCount(const Context&, std::string_view) override {
    return Fail(trace::NotImplemented());
  }
  Status Remove(const Context&, std::string_view) override { return Fail(trace::NotImplemented()); }
};

}  // namespace

std::shared_ptr<BanList> pgsqlSettingsDb::GetBanList(const Context&) { return std::make_shared<banList>(); }

std::shared_ptr<FailedAuthList> pgsqlSettingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>();
}

Result<int64_t> pgsqlSettingsDb::CountAuthSessions(const Context&, std::string_view) {
  return Fail(trace::NotImplemented());
}

Result<types::AuthSession> pgsqlSettingsDb::CreateAuthSession(const Context&, std::string_view, std::string_view,
                                                              std::string_view, bool, std::string_view) {
  return Fail(trace::NotImplemented());
}

Status pgsqlSettingsDb::DropAuthSessions(const Context&, std::string_view) {
  return Fail(trace::NotImplemented());
}

Result<types::AuthSession> pgsqlSettingsDb::TakeAuthSession(const Context&, std::string_view) {
  return Fail(trace::NotImplemented());
}

}  // namespace vesk::plugins::settingsdb::pgsql
