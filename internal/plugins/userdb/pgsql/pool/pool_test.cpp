// The source pool table against the test server: migrations on first use, roles without CREATE,
// replaced backends, a server taken away behind a forwarder with the pause on a clock moved by
// hand, concurrent first requests, and role and database names that a URL would mangle.
#include "internal/plugins/userdb/pgsql/pool/pool.hpp"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::plugins::userdb::pgsql::pool {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using namespace std::chrono_literals;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using testsupport::pgtest::TempDatabase;
using testsupport::tcpproxy::TestProxy;

// The fixture writes records under this root and the tables read them from it, so both sides must
// use the same value.
constexpr std::string_view kRoot = "plugins|1|pgsqlUserDB";

// Strips the trace so that a message can be compared as a whole.
std::string text(const Error& err) { return trace::UnTrace(err).Message(); }

// Polls for about 5 s (100 tries, 50 ms apart) and checks once more after the last sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(MakePoolConfigTest, SizesAndFieldsComeFromTheRecord) {
  struct Case {
    int64_t maxConn;
    int wantMin;
  };
  // The minimum is a tenth of MaxConn rounded down, but at least 1: 3 gives 0 and is raised to 1,
  // 19 gives 1, 30 gives 3. The loop adds 20 to 29, which must all give 2.
  std::vector<Case> cases = {{3, 1}, {5, 1}, {9, 1}, {19, 1}, {30, 3}};
  for (int64_t m = 20; m <= 29; ++m) cases.push_back({m, 2});
  for (const auto& c : cases) {
    ConnParams p;
    p.MaxConn = c.maxConn;
    const pgdb::PoolConfig cfg = MakePoolConfig(p);
    EXPECT_EQ(cfg.maxConns, c.maxConn);
    EXPECT_EQ(cfg.minConns, c.wantMin) << "MaxConn " << c.maxConn;
  }
  // Spaces and the characters @ / ? % : # have a meaning in a URL; each field must arrive
  // unescaped and undecoded, so %20 stays three characters.
  const pgdb::PoolConfig cfg =
      MakePoolConfig(ConnParams{"db.example", 6543, "my db", "u@h/x?y", "p@ss/w rd%20:#", 5, "masters"});
  EXPECT_EQ(cfg.conn.host, "db.example");
  EXPECT_EQ(cfg.conn.port, 6543);
  EXPECT_EQ(cfg.conn.database, "my db");
  EXPECT_EQ(cfg.conn.user, "u@h/x?y");
  EXPECT_EQ(cfg.conn.password, "p@ss/w rd%20:#");
  EXPECT_EQ(cfg.conn.sslMode, "prefer");
  EXPECT_EQ(cfg.maxConnIdleTime, 10s);
  EXPECT_EQ(cfg.healthCheckPeriod, 5s);
  EXPECT_EQ(cfg.afterConnect, "set standard_conforming_strings=on;");
}

// Needs no server: the Get fails while reading the record, before any connection is tried.
TEST(PoolTableTest, UnlistedSourceFailsAndRemoveOfAnAbsentOneDoesNothing) {
  auto store = std::make_shared<Store>();
  ScopedActive active(store);
  Pool pools{std::string(kRoot)};
  const Context ctx = Context::Background();
  auto got = pools.Get(ctx, "nowhere");
  ASSERT_FALSE(got);
  EXPECT_EQ(text(got.error()), "no settings for this source id");
  EXPECT_TRUE(trace::IsTracedError(got.error()));
  pools.Remove("nowhere");
}

// Gives each test a settings store, an admin connection to the base fixture's database, and login
// roles that are removed afterwards.
class SourcePoolTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base set-up may have skipped or failed, and then there may be no database to connect to.
    if (IsSkipped() || HasFatalFailure()) return;
    auto a = pgdb::Conn::Connect(ctx, db->ConnConfig());
    ASSERT_TRUE(a) << a.error().Message();
    admin.emplace(std::move(*a));
  }
  void TearDown() override {
    // PostgreSQL refuses to drop a role that still owns objects or holds grants, so those go
    // first. When set-up stopped early the list is empty and the unset admin is not touched.
    for (const auto& role : roles) {
      (void)admin->ExecScript(ctx, fmt::format("drop owned by {0}; drop role if exists {0}", quoted(role)));
    }
  }

  // Quotes an identifier for SQL, doubling embedded quotes: a"b becomes "a""b".
  static std::string quoted(std::string_view ident) {
    std::string out = "\"";
    for (char c : ident) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }

  // A record of the test database with the superuser, written for `id`.
  ConnParams superuser(const TempDatabase& database, int64_t maxConn = 3) const {
    const auto& s = database.GetServer();
    return ConnParams{s.host, s.port, database.Name(), s.user, s.password, maxConn, ""};
  }
  // A failed assertion here leaves only this helper; the test records it and carries on.
  void set(std::string_view id, const ConnParams& p) { ASSERT_TRUE(tools::SetSettings(ctx, kRoot, id, p)); }

  // A login role with a password, without any right to create; dropped when the test ends.
  std::string makeRole(std::string_view prefix, std::string_view password) {
    // Roles belong to the whole server and not to one database, so a random suffix keeps runs from
    // colliding.
    const std::string name = fmt::format("{}{:08x}", prefix, std::random_device{}());
    auto r = admin->Query(ctx, "select format('create role %I login password %L', $1::text, $2::text) as sql",
                          {name, std::string(password)});
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(admin->Exec(ctx, (*r)[0].Get<std::string>("sql").value()));
    roles.push_back(name);
    return name;
  }

  // Returns the first column of every row, with SQL null shown as NULL. A failed query marks the
  // test as failed and gives an empty list. Queries cast their values to text because the column
  // is read as a string.
  std::vector<std::string> column(pgdb::Querier& q, const std::string& sql, const pgdb::Params& params = {}) {
    std::vector<std::string> out;
    auto rows = q.Query(ctx, sql, params);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
    return out;
  }

  Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  // Empty until SetUp connects.
  std::optional<pgdb::Conn> admin;
  std::vector<std::string> roles;
};

TEST_F(SourcePoolTest, FirstGetMigratesAndLaterOnesChangeNothingAlsoWithoutCreate) {
  set("s1", superuser(*db));
  Pool pools{std::string(kRoot)};
  auto pool = pools.Get(ctx, "s1");
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(column(**pool, "select version::text || '/' || dirty::text from schema_migrations"),
            std::vector<std::string>{"2/false"});
  EXPECT_EQ(column(**pool, "show standard_conforming_strings"), std::vector<std::string>{"on"});
  // A marker row: the second table, under another role, must find it again, which shows that its
  // migration run left the data in place.
  ASSERT_TRUE((*pool)->Exec(ctx, "insert into groups (name) values ('kept')"));
  auto again = pools.Get(ctx, "s1");
  ASSERT_TRUE(again);
  // Compares pointers, so the second Get must return the very same pool.
  EXPECT_EQ(*again, *pool);

  // Another table over the migrated database, with a role that may not create anything.
  const std::string role = makeRole("vesk_nocreate_", "pw");
  // Create is revoked from public because a role also inherits what everyone is granted. The table
  // grants have to follow the first Get, since "all tables" covers only tables that exist at that
  // moment.
  ASSERT_TRUE(admin->ExecScript(ctx, fmt::format("revoke create on schema public from public; "
                                           "grant usage on schema public to {0}; "
                                           "grant select, insert, update, delete on all tables in schema public to {0}",
                                           quoted(role))));
  ConnParams limited = superuser(*db);
  limited.User = role;
  limited.Pass = "pw";
  set("s2", limited);
  // A new table has no entry yet, so this Get goes through connect and the migrations again, now
  // with a role that would fail if anything had to be created.
  Pool other{std::string(kRoot)};
  auto mine = other.Get(ctx, "s2");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(column(**mine, "select current_user::text || ' ' || name from groups"),
            std::vector<std::string>{role + " kept"});
  EXPECT_EQ(column(**mine, "select version::text || '/' || dirty::text from schema_migrations"),
            std::vector<std::string>{"2/false"});
}

TEST_F(SourcePoolTest, FailedFirstConnectLeavesNoSessionAndIsRetriedAtOnce) {
  const std::string role = makeRole("vesk_nocreate_", "pw");
  // The role can log in and use the schema but not create in it, so the connection succeeds and
  // the migrations are what fails.
  ASSERT_TRUE(admin->ExecScript(ctx, fmt::format("revoke create on schema public from public; "
                                           "grant usage on schema public to {}",
                                           quoted(role))));
  ConnParams limited = superuser(*db);
  limited.User = role;
  limited.Pass = "pw";
  set("s", limited);
  Pool pools{std::string(kRoot)};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = pools.Get(ctx, "s");
    ASSERT_FALSE(got);
    // The permission error each time: a failed first connect sets no pause.
    EXPECT_EQ(pgdb::SQLState(got.error()), "42501") << got.error().Message();
    // The server drops a closed session from pg_stat_activity with some delay, hence the polling.
    // The role name is unique to this test, so the count covers only sessions this pool opened.
    EXPECT_TRUE(eventually([&] {
      return column(*admin, "select count(*)::text from pg_stat_activity where usename = $1", {role}) ==
             std::vector<std::string>{"0"};
    })) << "attempt " << attempt;
  }
  EXPECT_EQ(column(*admin, "select count(*)::text from pg_tables where tablename = 'users'"),
            std::vector<std::string>{"0"});
}

TEST_F(SourcePoolTest, OddRoleAndDatabaseNamesReachTheServerAsTheyAre) {
  auto odd = TempDatabase::Create("my db");
  ASSERT_TRUE(odd) << odd.error().Message();
  const std::string password = "p@ss/w rd%20'x+y:?#";
  const std::string role = makeRole("u@h/x?y", password);
  // The migrations run as this role and must create tables, so it is made owner of the database
  // and, below, of its public schema.
  ASSERT_TRUE(admin->Exec(ctx, fmt::format("alter database {} owner to {}", quoted(odd->Name()), quoted(role))));
  {
    // A PostgreSQL session is bound to one database, so changing the schema in the odd one takes a
    // connection of its own, closed at the end of the block.
    auto oddAdmin = pgdb::Conn::Connect(ctx, odd->ConnConfig());
    ASSERT_TRUE(oddAdmin);
    ASSERT_TRUE(oddAdmin->Exec(ctx, fmt::format("alter schema public owner to {}", quoted(role))));
  }
  ConnParams p = superuser(*odd);
  p.User = role;
  p.Pass = password;
  set("odd", p);
  {
    // The block ends the table, and with it the pool, before the database changes hands again.
    Pool pools{std::string(kRoot)};
    auto pool = pools.Get(ctx, "odd");
    ASSERT_TRUE(pool) << pool.error().Message();
    // Asks the server who and where it thinks the session is, which would expose a name altered on
    // the way.
    EXPECT_EQ(column(**pool, "select current_user::text || '|' || current_database()::text"),
              std::vector<std::string>{role + "|" + odd->Name()});
    EXPECT_EQ(column(**pool, "select count(*)::text from users"), std::vector<std::string>{"0"});
  }
  // A role that owns a database cannot be dropped, and "drop owned by" in TearDown does not remove
  // databases.
  ASSERT_TRUE(admin->Exec(ctx, fmt::format("alter database {} owner to current_user", quoted(odd->Name()))));
}

TEST_F(SourcePoolTest, TerminatedBackendsAreReplacedByTheNextGet) {
  set("s", superuser(*db));
  Pool pools{std::string(kRoot)};
  auto pool = pools.Get(ctx, "s");
  ASSERT_TRUE(pool) << pool.error().Message();
  // Ends every other session on this database, the pool's included, without the pool being told.
  ASSERT_TRUE(admin->Query(ctx,
                           "select pg_terminate_backend(pid) from pg_stat_activity "
                           "where datname = current_database() and pid <> pg_backend_pid()"));
  // The ping now meets a dead connection. That is neither a cancelled context nor a time-out, so
  // Get has to mend the pool instead of returning the error.
  auto again = pools.Get(ctx, "s");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(column(**again, "select count(*)::text from users"), std::vector<std::string>{"0"});
}

TEST_F(SourcePoolTest, TwoFirstGetsMakeOnePool) {
  set("s", superuser(*db));
  Pool pools{std::string(kRoot)};
  std::shared_ptr<pgdb::Pool> got[2];
  {
    // Each thread writes its own element, and both are joined at the end of the block, so the
    // array needs no lock. A failed Get shows up as null.
    std::jthread a([&] { got[0] = pools.Get(ctx, "s").value_or(nullptr); });
    std::jthread b([&] { got[1] = pools.Get(ctx, "s").value_or(nullptr); });
  }
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(column(*admin, "select version::text from schema_migrations"), std::vector<std::string>{"2"});

  // Remove closes the pool; the next Get makes a new one.
  pools.Remove("s");
  // The pointer still held here keeps the pool object valid after Remove, so using it reports the
  // closed pool as an ordinary error.
  EXPECT_TRUE(Is(ErrorOf(got[0]->Exec(ctx, "select 1")), pgdb::ErrPoolClosed));
  auto fresh = pools.Get(ctx, "s");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // As the old pool is still referenced, its address cannot be reused, and a different pointer
  // does mean a new pool.
  EXPECT_NE(*fresh, got[0]);
}

TEST_F(SourcePoolTest, ServerAwayPausesReconnectsForFiveSecondsOfTheClock) {
  // The pool reaches the server only through this forwarder, which can cut the link and counts the
  // connections it accepts.
  TestProxy proxy(db->GetServer().host, db->GetServer().port);
  ASSERT_TRUE(proxy.Ok());
  ConnParams p = superuser(*db);
  p.Host = "127.0.0.1";
  p.Port = proxy.Port();
  set("s", p);
  // Stands before the table because the clock callback refers to it. Atomic, so that it can be
  // moved here while another thread reads it.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(1h)};
  // No connection opened in the background, so every dial the proxy counts is one Get made.
  Pool pools{std::string(kRoot),
             {.now = [&] { return now.load(); }, .adjust = [](pgdb::PoolConfig& cfg) { cfg.minConns = 0; }}};
  ASSERT_TRUE(pools.Get(ctx, "s"));
  proxy.SetDown(true);
  std::this_thread::sleep_for(100ms);  // the cut reaches the idle connection

  // A cancelled caller returns at once and sets no pause.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // The baseline for two checks: the cancelled Get must add no dial, and the failing one after it
  // must add some.
  const int before = proxy.Accepted();
  auto gone = pools.Get(cancelled, "s");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrCanceled)) << gone.error().Message();
  EXPECT_EQ(proxy.Accepted(), before);

  auto failed = pools.Get(ctx, "s");
  ASSERT_FALSE(failed);
  // The first real failure has to report its own cause; the waiting message would mean that no
  // reconnect was tried.
  EXPECT_NE(text(failed.error()), "previous reconnect attempt failed. waiting reconnect timeout");
  const int dialled = proxy.Accepted();
  EXPECT_GT(dialled, before);

  // Within the pause a Get only pings its pool (one dial; a reconnect attempt makes three).
  for (std::chrono::milliseconds step : {0ms, 4000ms, 999ms}) {
    // The steps add up, so the clock stands 0, 4000 and 4999 ms after the failure, the last being
    // 1 ms short of the end of the pause.
    now = now.load() + step;
    const int dialsBefore = proxy.Accepted();
    auto waiting = pools.Get(ctx, "s");
    ASSERT_FALSE(waiting);
    EXPECT_EQ(text(waiting.error()), "previous reconnect attempt failed. waiting reconnect timeout");
    // The proxy may count a connection slightly after Get has returned.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proxy.Accepted() - dialsBefore, 1) << "no reconnect during the pause";
  }
  const int paused = proxy.Accepted();

  now = now.load() + 1ms;  // 5 s after the failure: dialled again, and failing again
  auto retried = pools.Get(ctx, "s");
  ASSERT_FALSE(retried);
  EXPECT_NE(text(retried.error()), "previous reconnect attempt failed. waiting reconnect timeout");
  std::this_thread::sleep_for(100ms);
  // The retry must dial as often as the first failing Get did, which shows a full reconnect
  // attempt and not just a ping.
  EXPECT_EQ(proxy.Accepted() - paused, dialled - before);

  proxy.SetDown(false);
  // The failed retry started a new pause, so the clock has to pass another 5 s before Get notices
  // that the server is back.
  now = now.load() + 5s;
  auto back = pools.Get(ctx, "s");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(column(**back, "select count(*)::text from users"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::pool
