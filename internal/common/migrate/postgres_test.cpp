// The runner against the test server.
#include "internal/common/migrate/postgres.hpp"

#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/migrate/sources_fixture_test.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::common::migrate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives each test a pool of up to four connections on the test database, plus a source built from
// the embedded test migrations. Several connections are needed because some tests hold one while
// the runner works on another.
class PostgresMigrateTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before `db` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = pgdb::Pool::New(db->PoolConfig(4));
    ASSERT_TRUE(p) << p.error().Message();
    pool.emplace(std::move(*p));
  }

  // The rows of a version table as "version/dirty" texts.
  std::vector<std::string> versionRows(std::string_view table = "schema_migrations") {
    std::vector<std::string> out;
    // The table name is spliced into the text because an identifier can't be a bound parameter. A
    // failed query is reported as a test failure and yields the rows read so far.
    auto st = pool->EachRow(ctx, fmt::format("SELECT version, dirty FROM {}", table), {}, [&](const pgdb::Row& r) -> Status {
      out.push_back(fmt::format("{}/{}", r.Get<int64_t>("version").value(), r.Get<bool>("dirty").value()));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  bool tableExists(std::string_view table) {
    // to_regclass gives NULL for an unknown name instead of an error, so a missing table is a
    // plain false. A failed query also reads as false.
    auto r = pool->Query(ctx, "SELECT to_regclass($1) IS NOT NULL AS e", {table});
    return r && r->One()->Get<bool>("e").value();
  }

  Context ctx = Context::Background();
  std::optional<pgdb::Pool> pool;
  const FileSource source = FileSource::New(testMigrations()).value();
};

TEST_F(PostgresMigrateTest, UpTwiceIsNoChangeAndDownUndoesAll) {
  auto first = UpPostgres(ctx, *pool, source);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->applied, 3);
  EXPECT_EQ(first->from, std::nullopt);
  EXPECT_EQ(first->to, 3u);
  EXPECT_EQ(versionRows(), std::vector<std::string>{"3/false"});
  // 21 doubled is 42, so the function exists and works; the semicolon inside the name shows that
  // the script was not cut at a quoted semicolon.
  auto twice = pool->Query(ctx, "SELECT vesk_twice(21) AS n, (SELECT name FROM items WHERE id = 1) AS name");
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->One()->Get<int64_t>("n").value(), 42);
  EXPECT_EQ(twice->One()->Get<std::string>("name").value(), "first; with a semicolon");

  auto second = UpPostgres(ctx, *pool, source);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->NoChange());
  EXPECT_EQ(second->from, 3u);
  EXPECT_EQ(second->to, 3u);

  auto down = DownPostgres(ctx, *pool, source);
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->applied, 3);
  // Down steps from 3 to 2, from 2 to 1 and from 1 to no version, which is three migrations and an
  // empty version table.
  EXPECT_EQ(down->to, std::nullopt);
  EXPECT_FALSE(tableExists("items"));
  EXPECT_TRUE(versionRows().empty());
  auto again = UpPostgres(ctx, *pool, source);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->applied, 3);
  // Every run above has handed its connection back to the pool.
  EXPECT_EQ(pool->Stat().inUse, 0);
}

TEST_F(PostgresMigrateTest, RoleWithoutCreateRunsOnAnUpToDateDatabase) {
  ASSERT_TRUE(UpPostgres(ctx, *pool, source));
  // Roles belong to the whole server rather than one database, so a random suffix keeps parallel
  // test runs from colliding.
  const std::string role = fmt::format("vesk_nocreate_{:08x}", std::random_device{}());
  auto admin = pool->Acquire(ctx);
  ASSERT_TRUE(admin);
  // CREATE is revoked from PUBLIC as well, since every role inherits what PUBLIC holds. SELECT is
  // all the role needs to read the version table when nothing is pending.
  ASSERT_TRUE((*admin)->ExecScript(ctx, fmt::format("CREATE ROLE {0}; REVOKE CREATE ON SCHEMA public FROM PUBLIC; "
                                                    "GRANT USAGE ON SCHEMA public TO {0}; "
                                                    "GRANT SELECT ON ALL TABLES IN SCHEMA public TO {0}",
                                                    role)));
  {
    // The inner scope closes the limited pool, and with it the sessions using the role, before the
    // role is dropped.
    pgdb::PoolConfig cfg = db->PoolConfig(1);
    cfg.afterConnect = fmt::format("SET ROLE {}", role);
    auto limited = pgdb::Pool::New(cfg);
    ASSERT_TRUE(limited);
    // The version table is found, not created again: CREATE would be refused to this role.
    auto out = UpPostgres(ctx, *limited, source);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(out->NoChange());
    // With the version table gone, Lock has to send CREATE TABLE, which the server refuses with
    // 42501, insufficient privilege.
    ASSERT_TRUE(DropVersionTable(ctx, *pool, "schema_migrations"));
    auto refused = UpPostgres(ctx, *limited, source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(pgdb::SQLState(refused.error()), "42501") << refused.error().Message();
  }
  // DROP OWNED removes the grants made above; PostgreSQL won't drop a role that still has
  // privileges on objects.
  EXPECT_TRUE((*admin)->ExecScript(ctx, fmt::format("DROP OWNED BY {0}; DROP ROLE {0}", role)));
}

TEST_F(PostgresMigrateTest, EachRunHasItsOwnVersionTable) {
  const InlineFiles mailbox({{"1_box.up.sql", "create table abc_box (x int);"},
                             {"1_box.down.sql", "drop table abc_box;"}});
  Options opts;
  opts.table = "abc_schema_migrations";
  ASSERT_TRUE(UpPostgres(ctx, *pool, source));
  // Both sources contain a version 1, yet this run applies its own, because it reads only the
  // table named in `opts`.
  auto r = UpPostgres(ctx, *pool, mailbox.Source(), opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->applied, 1);
  EXPECT_EQ(versionRows(), std::vector<std::string>{"3/false"});
  EXPECT_EQ(versionRows("abc_schema_migrations"), std::vector<std::string>{"1/false"});

  ASSERT_TRUE(DownPostgres(ctx, *pool, mailbox.Source(), opts));
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(DropVersionTable(ctx, **conn, opts.table));
  EXPECT_FALSE(tableExists("abc_schema_migrations"));
  EXPECT_FALSE(tableExists("abc_box"));
  EXPECT_TRUE(tableExists("items"));

  // Lock checks the name before it sends any SQL, so the text after the semicolon never reaches
  // the server.
  opts.table = "bad name; drop table items";
  auto bad = UpPostgres(ctx, *pool, mailbox.Source(), opts);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid identifier"), std::string::npos);
}

TEST_F(PostgresMigrateTest, FailedMigrationLeavesTheVersionWhereItWas) {
  // With and without the file's own BEGIN and COMMIT, the failing file and its version record go
  // back together, and the next run meets the same cause again rather than a dirty version.
  for (const std::string bad : {"begin; create table half (x int); select 1/0; commit;",
                                "create table half (x int); select 1/0;"}) {
    SCOPED_TRACE(bad);
    // Both passes of the loop share one database, so the tables of the first are removed before
    // the second.
    ASSERT_TRUE(pool->Exec(ctx, "DROP TABLE IF EXISTS schema_migrations, ok, half, never"));
    const InlineFiles files({{"1_ok.up.sql", "create table ok (x int);"},
                             {"2_bad.up.sql", bad},
                             {"3_never.up.sql", "create table never (x int);"}});
    // The first run applies version 1 and fails on 2; the second starts from 1 and fails on 2
    // again. The recorded version is therefore 1 and clean after both.
    for (int run = 0; run < 2; ++run) {
      auto r = UpPostgres(ctx, *pool, files.Source());
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("migration 2_bad.up.sql failed: ERROR: division by zero (SQLSTATE 22012)"),
                std::string::npos)
          << r.error().Message();
      // The runner wraps the server's error with the file name, and the SQLSTATE must still be
      // readable through that wrapping.
      EXPECT_EQ(pgdb::SQLState(r.error()), "22012");
      EXPECT_FALSE(Is(r.error(), ErrDirty));
      EXPECT_EQ(versionRows(), std::vector<std::string>{"1/false"});
      EXPECT_TRUE(tableExists("ok"));
      // Division by zero comes after the table was created, so its absence shows the whole step
      // was rolled back.
      EXPECT_FALSE(tableExists("half"));
      EXPECT_FALSE(tableExists("never"));
      EXPECT_EQ(pool->Stat().inUse, 0);
    }
  }
}

TEST_F(PostgresMigrateTest, InterruptedMigrationIsRolledBackWithItsVersion) {
  // The second file waits for a table name that another session is creating; the run is cut off
  // while it waits, as a killed process would be.
  const InlineFiles files({{"1_a.up.sql", "begin; create table a (x int); commit;"},
                           {"2_b.up.sql", "begin; create table b1 (x int); create table blocker (x int); commit;"},
                           {"3_c.up.sql", "begin; create table c (x int); commit;"}});
  auto holder = pool->Begin(ctx);
  ASSERT_TRUE(holder) << holder.error().Message();
  // Left uncommitted: another session creating the same name has to wait until this transaction
  // ends.
  ASSERT_TRUE(holder->Exec(ctx, "create table blocker (y int)"));
  // Long enough for the first file to commit, after which the second is stuck on `blocker` until
  // the deadline.
  auto [runCtx, cancel] = WithTimeout(ctx, 1500ms);
  auto cut = UpPostgres(runCtx, *pool, files.Source());
  cancel();
  ASSERT_FALSE(cut);
  // Rolling back frees the name `blocker`, so the later run can create it.
  ASSERT_TRUE(holder->Rollback(ctx));
  EXPECT_EQ(versionRows(), std::vector<std::string>{"1/false"});
  // b1 was created before the wait in the same transaction, so it goes back together with version
  // 2.
  EXPECT_FALSE(tableExists("b1"));

  auto again = UpPostgres(ctx, *pool, files.Source());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->from, 1u);
  // The run resumes after version 1 and applies only 2 and 3.
  EXPECT_EQ(again->applied, 2);
  EXPECT_EQ(versionRows(), std::vector<std::string>{"3/false"});
  EXPECT_TRUE(tableExists("b1"));
  EXPECT_TRUE(tableExists("c"));
}

TEST_F(PostgresMigrateTest, ADirtyVersionLeftByAnEarlierRunnerStopsTheRun) {
  const InlineFiles files({{"1_ok.up.sql", "create table ok (x int);"}, {"2_next.up.sql", "create table next (x int);"}});
  // The row is written by hand because the runner itself records every version with dirty set to
  // false.
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)"));
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO schema_migrations VALUES (1, true)"));
  const auto start = Clock::now();
  auto again = UpPostgres(ctx, *pool, files.Source());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrDirty));
  EXPECT_NE(again.error().Message().find("dirty database version 1: a migration failed part-way"), std::string::npos)
      << again.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);  // the lock was given back at once
  // The dirty check comes before a step is chosen, so no script runs and the row stays as it was.
  EXPECT_FALSE(tableExists("next"));
  EXPECT_EQ(versionRows(), std::vector<std::string>{"1/true"});
  EXPECT_EQ(pool->Stat().inUse, 0);
}

TEST_F(PostgresMigrateTest, UnknownRecordedVersionFails) {
  ASSERT_TRUE(UpPostgres(ctx, *pool, source));
  // No file has version 99. Without the runner's check, looking for a version after 99 would find
  // none and the run would pass as "no change".
  ASSERT_TRUE(pool->Exec(ctx, "UPDATE schema_migrations SET version = 99"));
  auto r = UpPostgres(ctx, *pool, source);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no migration found for the recorded version 99"), std::string::npos);
}

TEST_F(PostgresMigrateTest, TwoRunnersAtOnceApplyEachMigrationOnce) {
  // Each migration takes a while and fails if it runs twice.
  const InlineFiles slow({{"1_a.up.sql", "select pg_sleep(0.3); create table a (x int);"},
                          {"2_b.up.sql", "select pg_sleep(0.3); create table b (x int);"},
                          {"3_c.up.sql", "select pg_sleep(0.3); create table c (x int);"}});
  // Both threads only read this source; what they compete for is the lock in the database.
  const FileSource src = slow.Source();
  auto other = pgdb::Pool::New(db->PoolConfig(2));  // as another process would, with its own connections
  ASSERT_TRUE(other);
  const auto start = Clock::now();
  auto a = std::async(std::launch::async, [&] { return UpPostgres(ctx, *pool, src); });
  auto b = std::async(std::launch::async, [&] { return UpPostgres(ctx, *other, src); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  // How the steps are shared out depends on timing, 2 and 1 or 3 and 0 for example, but the sum is
  // 3 because each runner reads the version again once it has the lock.
  EXPECT_EQ(ra->applied + rb->applied, 3);
  // Three sleeps of 0.3 s in sequence take at least 900 ms; overlapping steps could finish sooner.
  EXPECT_GE(Clock::now() - start, 900ms);  // the steps ran one after the other
  EXPECT_EQ(versionRows(), std::vector<std::string>{"3/false"});
}

TEST_F(PostgresMigrateTest, LockTimeout) {
  auto holder = pool->Acquire(ctx);
  ASSERT_TRUE(holder);
  // A session may take an advisory lock it already holds, so the holder must be a separate
  // connection. It stays out of the pool, and UpPostgres gets a different one.
  PostgresDriver held(**holder);
  ASSERT_TRUE(held.Lock(ctx));
  Options opts;
  opts.lockTimeout = 300ms;
  const auto start = Clock::now();
  auto r = UpPostgres(ctx, *pool, source, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrLockTimeout)) << r.error().Message();
  // The lower bound sits 50 ms under the timeout to allow for timer inaccuracy; the upper one
  // shows that the wait really ended early.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 5s);
  // Unlock uses the held connection, so it has to come before Release.
  ASSERT_TRUE(held.Unlock(ctx));
  holder->Release();
  auto ok = UpPostgres(ctx, *pool, source, opts);
  EXPECT_TRUE(ok) << ok.error().Message();
}

}  // namespace
}  // namespace vesk::common::migrate
