// The settings store's migrations on database files in a temporary folder.
#include "internal/plugins/settingsdb/sqlite/migrate/migrate.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/migrate/sqlite.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/testsupport/storepair/query_rows.hpp"

namespace vesk::plugins::settingsdb::sqlite::migrate {
namespace {

namespace fs = std::filesystem;
namespace sqlitedb = common::sqlitedb;

// Gives each test a folder of its own, named by process id and a random number so that parallel
// runs do not meet, and removes it with the database and its side files afterwards.
class SettingsMigrateTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("vesk-sqlite-migrate-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    // A name that a "file:" URI would cut short unless it is escaped.
    path = (dir / "settings?x=1#%41.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads through the path, apart from any connection a test holds. A row's columns come joined by
  // "/", so version 5 and dirty 0 read as "5/0".
  std::vector<std::string> rows(std::string_view sql) { return testsupport::storepair::QueryRows(ctx, path, sql); }

  Context ctx = Context::Background();
  fs::path dir;
  std::string path;
};

TEST_F(SettingsMigrateTest, NewDatabaseGetsTheWholeSchema) {
  ASSERT_TRUE(Migrate(ctx, path));
  EXPECT_TRUE(fs::exists(path)) << "the file must have its literal name";
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"5/0"});
  // Names starting with "sqlite_" belong to SQLite itself, such as automatic indexes, and are left
  // out. The order goes by name without the type, which puts the indexes between the tables.
  EXPECT_EQ(rows("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"table auth_sessions", "table banned", "table cluster_status",
                                      "table failed_auth", "index idx_auth_sessions_email_fp",
                                      "index idx_auth_sessions_refresh_token_fp", "index idx_names_name",
                                      "table names", "table param_values", "table schema_migrations",
                                      "table system"}));
  EXPECT_EQ(rows("SELECT data FROM cluster_status"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(rows("SELECT * FROM system").empty()) << "the store adds the system row, not the migration";
  // The write-ahead log mode is kept in the database file, so another connection can see it here;
  // foreign_keys and synchronous hold for one connection only and could not be checked this way.
  EXPECT_EQ(rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Values go with their name through this cascade, which SQLite follows only on connections that
  // have foreign keys turned on.
  EXPECT_EQ(rows("SELECT \"table\", \"to\", on_delete FROM pragma_foreign_key_list('param_values')"),
            std::vector<std::string>{"names/id/CASCADE"});

  // A second run changes nothing: one cluster_status row, same version.
  ASSERT_TRUE(Migrate(ctx, path));
  EXPECT_EQ(rows("SELECT count(*) FROM cluster_status"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"5/0"});
}

TEST_F(SettingsMigrateTest, SecurityListsMigrationDropsTheOldListSettingsAndTheirValues) {
  // A database made before the security lists had tables of their own.
  {
    // A source holding just the first migration leaves the database at version 1, so that Migrate
    // has the later ones to apply to existing rows. The block closes this connection before
    // Migrate opens its own.
    auto conn = sqlitedb::Conn::OpenPath(path, std::vector<std::string>{"foreign_keys=1"}).value();
    auto all = migrateFS();
    auto first = common::migrate::FileSource::New(all.subspan(0, 1)).value();
    ASSERT_TRUE(common::migrate::UpSQLite(ctx, conn, first));
    // Names 1 to 5 must go: they start with one of the two old list names, in whatever letter
    // case, and 5 runs on without a separator. Name 6 has another word after the bar and 7 has a
    // letter in front, so both stay.
    ASSERT_TRUE(conn.ExecScript(ctx, R"(
      INSERT INTO names (id, name) VALUES (1, 'security|banned'), (2, 'security|failedAuth'),
        (3, 'security|banned|1.2.3.4'), (4, 'SECURITY|FAILEDAUTH|x'), (5, 'security|bannedList'),
        (6, 'security|other'), (7, 'xsecurity|banned');
      INSERT INTO param_values (name_id, seq, str_value) VALUES (1, 0, 'a'), (3, 0, 'b'), (4, 0, 'c'),
        (6, 0, 'kept'), (7, 0, 'kept too');
    )"));
  }
  ASSERT_TRUE(Migrate(ctx, path));
  EXPECT_EQ(rows("SELECT name FROM names ORDER BY id"),
            (std::vector<std::string>{"security|other", "xsecurity|banned"}));
  // The values of 1, 3 and 4 went with their names; no orphaned rows are left.
  EXPECT_EQ(rows("SELECT name_id || ':' || str_value FROM param_values ORDER BY name_id"),
            (std::vector<std::string>{"6:kept", "7:kept too"}));
}

// SQLite creates a missing file but not a missing folder, so opening the connection fails before
// the migrations are even loaded.
TEST_F(SettingsMigrateTest, MissingFolderFails) {
  auto st = Migrate(ctx, (dir / "missing" / "settingsdb.sqlite3").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("unable to open database file"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::sqlite::migrate
