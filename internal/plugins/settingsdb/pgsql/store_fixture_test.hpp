// The fixture of the store's tests: a database of its own on the test server, a clock and a wall
// clock moved by hand, stores made and opened on that database, and plain SQL to look at it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::plugins::settingsdb::pgsql {

class StoreTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // The parameters that open a store on the test database, through `port` when given (a proxy).
  std::map<std::string, std::string> Params(std::optional<int> port = std::nullopt) const;
  // A new store prepared by Init with `ctx`, reading `clock` and `wall`.
  std::shared_ptr<pgsqlSettingsDb> NewStore();
  // A new store opened with Params(port); the test fails when Open does.
  std::shared_ptr<pgsqlSettingsDb> OpenStore(std::optional<int> port = std::nullopt);

  // The first column of every row as text ("NULL" for NULL), through the superuser's pool.
  std::vector<std::string> Column(const std::string& sql, const common::pgdb::Params& params = {});
  void Exec(const std::string& sql, const common::pgdb::Params& params = {});
  // Polls `done` for up to five seconds of real time.
  static bool Eventually(const std::function<bool()>& done);

  // Sets the wall clock to the Unix time `seconds` (local zone offset `offset`).
  void SetWall(int64_t seconds, int32_t offset = 0);

  Context ctx = Context::Background();
  CancelFunc cancel;
  std::shared_ptr<testsupport::manualclock::ManualClock> clock = std::make_shared<testsupport::manualclock::ManualClock>();
  std::atomic<int64_t> wallSeconds{1'700'000'000};
  std::atomic<int32_t> wallOffset{0};
  std::optional<common::pgdb::Pool> admin;
  std::vector<std::shared_ptr<pgsqlSettingsDb>> stores;  // closed by TearDown
};

}  // namespace vesk::plugins::settingsdb::pgsql
