// The tests' fixture: a store on a fresh temporary folder with a clock the test sets, and a
// connection of the test's own to look at the database file.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/storepair/query_rows.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace fs = std::filesystem;
namespace sqlitedb = common::sqlitedb;
using common::timeutil::Time;

class SQLiteStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("vesk-sqlite-settings-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    now = Time::Now().Unix();
    store = newStore();
  }
  void TearDown() override {
    if (store) {
      EXPECT_TRUE(store->Close(ctx));
    }
    store.reset();
    fs::remove_all(dir);
  }

  // A store whose clock reads `now` (UTC, whole seconds, unless `offset` is set).
  std::shared_ptr<sqliteSetingsDb> newStore(Options opts = {}) {
    opts.now = [this] { return Time::FromUnix(now.load(), 0, offset.load()); };
    return std::make_shared<sqliteSetingsDb>(std::move(opts));
  }

  Status open(sqliteSetingsDb& s) { return s.Open(ctx, {{"DatabaseDir", dir.string()}}); }
  void openStore() { ASSERT_TRUE(open(*store)) << "open"; }

  fs::path dbPath() const { return dir / std::string(dbFileName); }

  std::vector<std::string> rows(std::string_view sql) { return testsupport::storepair::QueryRows(ctx, dbPath().string(), sql); }

  void exec(std::string_view sql) {
    auto conn = sqlitedb::Conn::OpenPath(dbPath().string(), std::vector<std::string>{"foreign_keys=1"});
    ASSERT_TRUE(conn) << conn.error().Message();
    auto st = conn->ExecScript(ctx, sql);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The text of an error without its trace lines.
  static std::string text(const Error& err) { return common::trace::UnTrace(err).Message(); }

  Context ctx = Context::Background();
  fs::path dir;
  std::atomic<int64_t> now{0};
  std::atomic<int32_t> offset{0};
  std::shared_ptr<sqliteSetingsDb> store;
};

}  // namespace vesk::plugins::settingsdb::sqlite
