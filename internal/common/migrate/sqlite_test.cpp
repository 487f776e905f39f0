// The runner on SQLite databases in a temporary folder.
#include "internal/common/migrate/sqlite.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/migrate/sources_fixture_test.hpp"
#include "internal/common/sqlitedb/uri.hpp"

namespace vesk::common::migrate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a new folder with one open database in it, the embedded SQLite migrations as a
// source, and helpers to open further connections and to read rows as text.
class SQLiteMigrateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and a random number keep test processes that run at the same time out of each
    // other's folders.
    dir = fs::temp_directory_path() / fmt::format("vesk-migrate-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    conn.emplace(open());
  }
  void TearDown() override {
    // The connection is closed first, so the database files are no longer in use when the folder
    // goes.
    conn.reset();
    fs::remove_all(dir);
  }

  sqlitedb::Conn open() {
    // With synchronous=0 SQLite does not wait for the disk; a database deleted after the test
    // needs no durability.
    const std::string pragmas[] = {"journal_mode=WAL", "foreign_keys=1", "synchronous=0"};
    // The characters ?, # and % have a meaning in URI filenames, so every test database has a name
    // that needs care when it is opened.
    return sqlitedb::Conn::OpenPath((dir / "db?#%.sqlite3").string(), pragmas).value();
  }

  std::vector<std::string> rows(std::string_view sql) {
    std::vector<std::string> out;
    auto st = conn->Exec(ctx, sql, {}, [&](const sqlitedb::Stmt& s) -> Status {
      std::string row;
      // Columns are joined by a slash, and an SQL NULL reads as NULL: version 2 with dirty 0
      // becomes 2/0.
      for (int i = 0; i < s.ColumnCount(); ++i) row += (i ? "/" : "") + s.At<std::optional<std::string>>(i).value().value_or("NULL");
      out.push_back(row);
      return {};
    });
    // A failed query marks the test as failed, so an empty result in a passing test means that
    // there were no rows.
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  fs::path dir;
  std::optional<sqlitedb::Conn> conn;
  Context ctx = Context::Background();
  const FileSource source = FileSource::New(sqliteMigrations()).value();
};

TEST_F(SQLiteMigrateTest, UpTwiceIsNoChangeAndDownUndoesAll) {
  auto first = UpSQLite(ctx, *conn, source);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->applied, 2);
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"2/0"});
  // The semicolon inside the stored text shows that a script is not cut at a semicolon within a
  // string literal.
  EXPECT_EQ(rows("SELECT id, name, note FROM items"), std::vector<std::string>{"1/first; with a semicolon/"});
  auto second = UpSQLite(ctx, *conn, source);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->NoChange());
  EXPECT_EQ(second->to, 2u);

  auto down = DownSQLite(ctx, *conn, source);
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->applied, 2);
  // The version table itself is still there after the last down step, only without a row.
  EXPECT_TRUE(rows("SELECT version FROM schema_migrations").empty());
  EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = 'items'").empty());
  EXPECT_FALSE(conn->InTransaction());
}

TEST_F(SQLiteMigrateTest, FailedMigrationRollsBackWholly) {
  // The second script fails at its second statement, when table half has already been created, so
  // a missing rollback would show. The third must not run after a failure.
  const InlineFiles files({{"1_ok.up.sql", "create table ok (x);"},
                           {"2_bad.up.sql", "create table half (x); insert into missing values (1);"},
                           {"3_never.up.sql", "create table never (x);"}});
  auto r = UpSQLite(ctx, *conn, files.Source());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("migration 2_bad.up.sql failed: sqlite: no such table: missing"), std::string::npos)
      << r.error().Message();
  // Nothing of the failed step remains, and the version is the last one that succeeded.
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"1/0"});
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('ok', 'half', 'never')"),
            std::vector<std::string>{"ok"});
  EXPECT_FALSE(conn->InTransaction());

  // SQLite refuses the script's begin because the runner's transaction is already open. The
  // separate version table matters: schema_migrations already records version 1, so under that
  // name 1_tx would not be run.
  const InlineFiles ownTx({{"1_tx.up.sql", "begin; create table t (x); commit;"}, {"2_x.up.sql", ""}});
  auto tx = UpSQLite(ctx, *conn, ownTx.Source(), Options{"other_schema_migrations"});
  ASSERT_FALSE(tx);
  EXPECT_NE(tx.error().Message().find("cannot start a transaction within a transaction"), std::string::npos);
  EXPECT_FALSE(conn->InTransaction());
}

TEST_F(SQLiteMigrateTest, ReadsAnExistingVersionTableAndDirtyRow) {
  // A version table as an earlier program made it.
  ASSERT_TRUE(conn->ExecScript(ctx, "CREATE TABLE schema_migrations (version uint64, dirty bool);"
                                    "CREATE UNIQUE INDEX version_unique ON schema_migrations (version);"
                                    "CREATE TABLE items (id integer primary key, name text not null);"
                                    "INSERT INTO schema_migrations VALUES (1, 0);"));
  // Lock's CREATE TABLE IF NOT EXISTS keeps the table as it is, with its other column types.
  // Version 1 counts as applied, so only migration 2 runs, on the items table made by hand above.
  auto r = UpSQLite(ctx, *conn, source);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->from, 1u);
  EXPECT_EQ(r->applied, 1);
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"2/0"});

  // The row now reads version 2 and dirty. Nothing is left to apply, yet the run must report the
  // dirty mark rather than no change.
  ASSERT_TRUE(conn->ExecScript(ctx, "UPDATE schema_migrations SET dirty = 1;"));
  auto dirty = UpSQLite(ctx, *conn, source);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(Is(dirty.error(), ErrDirty));
}

TEST_F(SQLiteMigrateTest, TwoRunnersAtOnceApplyEachMigrationOnce) {
  // Migrations that fail when run twice, on two connections as two processes would have.
  std::vector<std::pair<std::string, std::string>> texts;
  // Creating the same table twice is an error, so a migration applied by both runners would make
  // one of them fail.
  for (int v = 1; v <= 20; ++v) {
    texts.push_back({fmt::format("{}_t.up.sql", v), fmt::format("create table t{} (x); insert into t{} values (1);", v, v)});
  }
  const InlineFiles files(texts);
  const FileSource src = files.Source();
  // SQLite's write lock is held per connection, so the second runner needs its own to compete for
  // it.
  sqlitedb::Conn other = open();
  auto a = std::async(std::launch::async, [&] { return UpSQLite(ctx, *conn, src); });
  auto b = std::async(std::launch::async, [&] { return UpSQLite(ctx, other, src); });
  // Both runners are finished before anything is checked, since the query below uses conn, which
  // the first one works on.
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  // How the work is divided depends on timing, say 7 and 13 or 20 and 0; only the sum is fixed.
  EXPECT_EQ(ra->applied + rb->applied, 20);
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"20/0"});
}

TEST_F(SQLiteMigrateTest, LockTimeout) {
  sqlitedb::Conn other = open();
  // This open write transaction makes the runner's own BEGIN IMMEDIATE wait until its timeout runs
  // out.
  ASSERT_TRUE(other.ExecScript(ctx, "BEGIN IMMEDIATE;"));
  Options opts;
  opts.lockTimeout = 200ms;
  auto r = UpSQLite(ctx, *conn, source, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrLockTimeout)) << r.error().Message();
  ASSERT_TRUE(other.ExecScript(ctx, "ROLLBACK;"));
  // Once the lock is free the same connection succeeds, so the timeout left no transaction open on
  // it.
  EXPECT_TRUE(UpSQLite(ctx, *conn, source, opts));
}

}  // namespace
}  // namespace vesk::common::migrate
