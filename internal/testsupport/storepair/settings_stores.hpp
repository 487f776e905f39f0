// For tests: the two real settings stores between which the settings-migration command carries
// plug-in settings, a SQLite store in a folder of its own (the source) and a PostgreSQL store on
// a database of its own on the test server (the target), with plain SQL on what each holds.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/storepair/query_rows.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::testsupport::storepair {

namespace settingsdb = plugins::settingsdb;

class SettingsStoresTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir = std::filesystem::temp_directory_path() /
          fmt::format("vesk-settings-stores-{}-{}", getpid(), std::random_device{}());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(source->Open(ctx, {{"DatabaseDir", dir.string()}}));

    target->Init(ctx);
    auto st = target->Open(ctx, db->StoreParams());
    ASSERT_TRUE(st) << st.error().Message();
    auto pool = common::pgdb::Pool::New(db->PoolConfig(2));
    ASSERT_TRUE(pool) << pool.error().Message();
    admin.emplace(std::move(*pool));
  }
  void TearDown() override {
    settingsdb::Settings.Set(nullptr);  // a test may have left either store active
    (void)source->Close(ctx);
    (void)target->Close(ctx);
    admin.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The source store's values of the keys that start with `prefix`, "key/int/string" in key
  // order, NULL as "NULL".
  std::vector<std::string> sourceRows(std::string_view prefix) {
    return testsupport::storepair::QueryRows(
        ctx, (dir / "settingsdb.sqlite3").string(),
        fmt::format("select n.name, p.int_value, p.str_value from names n join param_values p "
                    "on p.name_id = n.id where substr(n.name, 1, {}) = '{}' order by n.name, p.seq",
                    prefix.size(), prefix));
  }
  // The target store's rows of the keys that start with `prefix`, "key/int array/string array"
  // in key order, NULL as "NULL".
  std::vector<std::string> targetRows(std::string_view prefix) {
    std::vector<std::string> out;
    auto rows = admin->Query(ctx,
                             "select name, int_value::text, str_value::text from settings "
                             "where starts_with(name, $1) order by name",
                             {std::string(prefix)});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (int c = 0; c < 3; ++c) {
        line += (c ? "/" : "") + row.At<std::optional<std::string>>(c).value().value_or("NULL");
      }
      out.push_back(line);
    }
    return out;
  }

  // The names of the target's settings that start with `prefix`, sorted.
  std::vector<std::string> TargetKeys(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& row : targetRows(prefix)) names.push_back(row.substr(0, row.find('/')));
    std::sort(names.begin(), names.end());
    return names;
  }

  const Context ctx = Context::Background();
  std::filesystem::path dir;
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> source =
      std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
  std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb> target =
      std::make_shared<settingsdb::pgsql::pgsqlSettingsDb>();
  std::optional<common::pgdb::Pool> admin;  // the test's own look at the target's database
};

}  // namespace vesk::testsupport::storepair
