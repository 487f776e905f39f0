// For the tests of the long jobs: a one-shot gate between a test and a job's task, a manual
// clock, and an in-memory or the real SQLite settings store as the active one, with plain SQL
// on what the SQLite store holds.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/storepair/query_rows.hpp"

namespace vesk::testsupport::jobtest {

// Opened once by one side, waited for by the other.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() const { f.wait(); }
};

// A clock that moves only when told, starting at 2026-03-05T10:20:30.5Z. Safe from any thread.
class ManualClock {
public:
  common::timeutil::Time Now() const {
    const int64_t n = nanos_.load();
    return common::timeutil::Time::FromUnix(n / 1'000'000'000, n % 1'000'000'000);
  }
  void Advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

private:
  std::atomic<int64_t> nanos_{1772706030'500000000};
};

// An in-memory settings store, the active store while it lives.
struct ActiveMemStore {
  // The string stored under `key` ("" when none).
  std::string Text(std::string_view key) const {
    auto text = store->GetString(Context::Background(), key);
    EXPECT_TRUE(text) << text.error().Message();
    return text.value_or("");
  }
  // How many strings were written so far.
  int Writes() const {
    int n = 0;
    for (const auto& c : store->Calls()) n += c.Op == "SetString";
    return n;
  }

  const std::shared_ptr<memsettings::Store> store = std::make_shared<memsettings::Store>();
  memsettings::ScopedActive active{store};
};

// A SQLite settings store in a temporary folder of its own, the active store while it lives.
class ActiveSQLiteStore {
public:
  ActiveSQLiteStore()
      : dir_(std::filesystem::temp_directory_path() /
             fmt::format("vesk-job-store-{}-{}", getpid(), std::random_device{}())) {
    std::filesystem::create_directories(dir_);
    auto st = store_->Open(ctx_, {{"DatabaseDir", dir_.string()}});
    EXPECT_TRUE(st) << st.error().Message();
    plugins::settingsdb::Settings.Set(store_);
  }
  ~ActiveSQLiteStore() {
    plugins::settingsdb::Settings.Set(nullptr);
    EXPECT_TRUE(store_->Close(ctx_));
    std::filesystem::remove_all(dir_);
  }
  ActiveSQLiteStore(const ActiveSQLiteStore&) = delete;
  ActiveSQLiteStore& operator=(const ActiveSQLiteStore&) = delete;

  // The string values stored under `key`, read from the database file with plain SQL.
  std::vector<std::string> Stored(std::string_view key) const {
    return storepair::QueryRows(
        ctx_, (dir_ / std::string(plugins::settingsdb::sqlite::dbFileName)).string(),
        fmt::format("select p.str_value from names n join param_values p on p.name_id = n.id "
                    "where n.name = '{}' order by p.seq",
                    key));
  }

private:
  const Context ctx_ = Context::Background();
  std::filesystem::path dir_;
  std::shared_ptr<plugins::settingsdb::sqlite::sqliteSetingsDb> store_ =
      std::make_shared<plugins::settingsdb::sqlite::sqliteSetingsDb>();
};

}  // namespace vesk::testsupport::jobtest
