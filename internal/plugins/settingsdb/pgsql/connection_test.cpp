// Opening the store: the parameter checks, the pool it connects with, the schema, Check, Close,
// the hourly session purge, and the plug-in's identity and settings operations.
#include <any>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using namespace std::chrono_literals;

// The error's own text, without trace lines.
std::string text(const Error& err) { return trace::UnTrace(err).Message(); }

// What Open keeps of its parameters when a later check fails.
ConnParams kept(std::string host = "", int64_t port = 0, std::string db = "", std::string user = "",
                std::string pass = "") {
  // MaxConn is the last parameter checked, so it is still 0 in every failing case.
  return ConnParams{std::move(host), port, std::move(db), std::move(user), std::move(pass), 0};
}

TEST(PoolSettingsTest, PoolIsMadeFromTheFields) {
  struct Case {
    int64_t maxConn;
    int wantMin;
  };
  // The minimum is a tenth of the maximum, rounded down but at least 1: 25 gives 2, and 9 gives 0,
  // which is raised to 1.
  for (const auto& c : {Case{40, 4}, Case{25, 2}, Case{20, 2}, Case{9, 1}, Case{1, 1}}) {
    const pgdb::PoolConfig cfg = MakePoolConfig(ConnParams{"db.example", 6543, "my db", "ad@min", "a b+c/d%e'f@", c.maxConn});
    EXPECT_EQ(cfg.maxConns, c.maxConn);
    EXPECT_EQ(cfg.minConns, c.wantMin) << "MaxConn " << c.maxConn;
  }
  const pgdb::PoolConfig cfg = MakePoolConfig(ConnParams{"db.example", 6543, "my db", "ad@min", "a b+c/d%e'f@", 20});
  // Taken as they are: no URL is made, so nothing needs escaping or decoding.
  EXPECT_EQ(cfg.conn.host, "db.example");
  EXPECT_EQ(cfg.conn.port, 6543);
  EXPECT_EQ(cfg.conn.database, "my db");
  EXPECT_EQ(cfg.conn.user, "ad@min");
  EXPECT_EQ(cfg.conn.password, "a b+c/d%e'f@");
  // From here on the values are fixed defaults, since ConnParams has no field for them.
  EXPECT_EQ(cfg.conn.sslMode, "prefer");
  EXPECT_EQ(cfg.conn.connectTimeout, 10s);
  EXPECT_EQ(cfg.maxConnIdleTime, 10s);
  EXPECT_EQ(cfg.healthCheckPeriod, 5s);
}

TEST(OpenParamsTest, ChecksRunInOrderAndKeepWhatPassed) {
  // A set that passes every check; each case below spoils it, so the error can be traced to the
  // changed key.
  const std::map<std::string, std::string> good = {{"Host", "127.0.0.1"}, {"Port", "5432"}, {"Db", "d"},
                                                   {"User", "u"},         {"Pass", "p"},    {"MaxConn", "20"}};
  // Works on a copy, so cases don't affect each other; a key that is already there is overwritten.
  auto with = [&](std::map<std::string, std::string> changes) {
    auto p = good;
    for (auto& [k, v] : changes) p[k] = v;
    return p;
  };
  // Removes the key altogether, which has to give the same error as an empty value.
  auto without = [&](const std::string& key) {
    auto p = good;
    p.erase(key);
    return p;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    std::string want;
    // What GetSettings must show after the failure: the fields accepted before the failing check,
    // with the rest at zero.
    ConnParams kept;
  };
  // Cases with two bad values fix the order of the checks: Port "0" with an empty Db must report
  // the port. The "+5432" case shows that a plus sign is accepted and kept as 5432.
  const Case cases[] = {
      {"empty map", {}, "empty pgsql host", kept()},
      {"empty host", with({{"Host", ""}}), "empty pgsql host", kept()},
      {"missing port", without("Port"), "invalid pgsql port", kept("127.0.0.1")},
      {"port not a number", with({{"Port", "54x"}}), "invalid pgsql port", kept("127.0.0.1")},
      {"port with a blank", with({{"Port", " 5432"}}), "invalid pgsql port", kept("127.0.0.1")},
      {"port 0", with({{"Port", "0"}}), "invalid pgsql port", kept("127.0.0.1")},
      {"negative port", with({{"Port", "-5432"}}), "invalid pgsql port", kept("127.0.0.1")},
      {"port above 65535", with({{"Port", "65536"}}), "invalid pgsql port", kept("127.0.0.1")},
      {"port checked before db", with({{"Port", "0"}, {"Db", ""}}), "invalid pgsql port", kept("127.0.0.1")},
      {"empty db", with({{"Port", "+5432"}, {"Db", ""}}), "empty pgsql db name", kept("127.0.0.1", 5432)},
      {"missing user", without("User"), "empty pgsql user name", kept("127.0.0.1", 5432, "d")},
      {"empty password", with({{"Pass", ""}, {"MaxConn", "0"}}), "empty pgsql password",
       kept("127.0.0.1", 5432, "d", "u")},
      {"missing max conn", without("MaxConn"), "invalid pgsql max conn number",
       kept("127.0.0.1", 5432, "d", "u", "p")},
      {"max conn 0", with({{"MaxConn", "0"}}), "invalid pgsql max conn number",
       kept("127.0.0.1", 5432, "d", "u", "p")},
      {"max conn not a number", with({{"MaxConn", "ten"}}), "invalid pgsql max conn number",
       kept("127.0.0.1", 5432, "d", "u", "p")},
      {"negative max conn", with({{"MaxConn", "-4"}}), "invalid pgsql max conn number",
       kept("127.0.0.1", 5432, "d", "u", "p")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the kept parameters can only come from this Open. No server is
    // needed, because each case fails before the pool is opened.
    pgsqlSettingsDb store;
    const Context ctx = Context::Background();
    const Status st = store.Open(ctx, c.params);
    ASSERT_FALSE(st);
    EXPECT_EQ(text(st.error()), c.want);
    ASSERT_NE(trace::AsTraced(st.error()), nullptr);
    // One trace line means the error was made in Open itself and not passed up and wrapped again.
    EXPECT_EQ(trace::AsTraced(st.error())->Lines().size(), 1u);
    auto kept = store.GetSettings(ctx, "ignored");
    ASSERT_TRUE(kept);
    // any_cast throws on another type, so this also checks that Open left a ConnParams behind.
    EXPECT_EQ(std::any_cast<ConnParams>(*kept), c.kept);
  }
}

TEST(StoreIdentityTest, NameKindDescriptionAndSettings) {
  pgsqlSettingsDb store;
  const Context ctx = Context::Background();
  EXPECT_EQ(store.GetName(ctx).value(), "pgsqlSettingsDB");
  EXPECT_EQ(store.GetPType(ctx).value(), 4);
  EXPECT_EQ(store.GetDesc(ctx).value(), "PostgreSQL settings database");
  // The defaults have an empty password, so Open would refuse them until one is filled in.
  EXPECT_EQ(std::any_cast<ConnParams>(store.GetEmptySettings(ctx).value()),
            (ConnParams{"localhost", 5432, "vesk_settings", "postgres", "", 40}));
  // Before the first Open the call succeeds but its std::any is empty, unlike after a failed Open,
  // which leaves a ConnParams.
  EXPECT_FALSE(store.GetSettings(ctx, "").value().has_value());
  // SetSettings reports success and stores nothing, as the unchanged GetSettings below proves;
  // parameters get in only through Open.
  EXPECT_TRUE(store.SetSettings(ctx, "", ConnParams{"elsewhere", 1, "x", "y", "z", 2}));
  EXPECT_FALSE(store.GetSettings(ctx, "").value().has_value());
  const Status del = store.DelSettings(ctx, "");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "not implemented");
  // This error comes back bare, while the one from Do further down carries trace data.
  EXPECT_FALSE(trace::IsTracedError(del.error()));
  // The loader's factory makes the same empty store, and it turns down the old command interface.
  const auto made = New();
  EXPECT_EQ(made->GetName(ctx).value(), "pgsqlSettingsDB");
  // New hands out the plug-in interface, so the cast is needed to reach Do and to prove the
  // concrete type.
  const auto asStore = std::dynamic_pointer_cast<pgsqlSettingsDb>(made);
  ASSERT_NE(asStore, nullptr);
  const Status done = asStore->Do(ctx, "anything", {{"key", std::any(1)}});
  ASSERT_FALSE(done);
  EXPECT_EQ(text(done.error()), "deprecated");
  EXPECT_TRUE(trace::IsTracedError(done.error()));
}

class ConnectionTest : public StoreTest {};

TEST_F(ConnectionTest, OpenMigratesAnEmptyDatabaseAndASecondOpenChangesNothing) {
  auto store = OpenStore();
  // The version and the dirty flag are joined into one text; false means that no migration was
  // left half done.
  EXPECT_EQ(Column("select version::text || '/' || dirty::text from schema_migrations"),
            std::vector<std::string>{"11/false"});
  // Everything comes from the test server except the 4, which is the MaxConn of the fixture's
  // Params().
  EXPECT_EQ(std::any_cast<ConnParams>(store->GetSettings(ctx, "").value()),
            (ConnParams{db->GetServer().host, db->GetServer().port, db->Name(), db->GetServer().user,
                        db->GetServer().password, 4}));
  // A marker row: if a later Open rebuilt the schema, it would be lost.
  Exec("insert into tasks(method, module_id) values ('kept', 'mailstorage')");
  ASSERT_TRUE(store->Open(ctx, Params()));  // the same object again
  OpenStore();                                // and a second node
  EXPECT_EQ(Column("select version::text from schema_migrations"), std::vector<std::string>{"11"});
  EXPECT_EQ(Column("select method from tasks"), std::vector<std::string>{"kept"});
  // Still a single row, so opening again did not add a second status document.
  EXPECT_EQ(Column("select count(*)::text from cluster_status"), std::vector<std::string>{"1"});
}

TEST_F(ConnectionTest, FailingMigrationFailsOpen) {
  // Takes the name and signature that a migration wants to create, so that migration fails partway
  // through Open.
  Exec("create function generate_ulid() returns uuid as 'select null::uuid' language sql");
  auto store = NewStore();
  const Status st = store->Open(ctx, Params());
  ASSERT_FALSE(st);
  // 42723 is PostgreSQL's duplicate_function, which shows that the server's error survives the
  // wrapping.
  EXPECT_EQ(pgdb::SQLState(st.error()), "42723") << st.error().Message();
  // All checks had passed before the failure, so even the last parameter is kept.
  EXPECT_EQ(std::any_cast<ConnParams>(store->GetSettings(ctx, "").value()).MaxConn, 4);
}

TEST_F(ConnectionTest, CloseStopsTheStoreWhileOpensContextLives) {
  auto store = OpenStore();
  // ctx is still live, so what stops here is stopped by Close and not by a cancelled context.
  ASSERT_TRUE(store->Close(ctx));
  EXPECT_TRUE(Is(ErrorOf(store->DropExpiredAuthSessions(ctx)), ErrNotOpen));
  // Every connection of the store is gone; only the fixture's own remains.
  EXPECT_TRUE(Eventually([&] {
    return Column("select count(*)::text from pg_stat_activity where datname = $1 and pid <> pg_backend_pid()",
                  {db->Name()}) == std::vector<std::string>{"0"};
  }));
  // Closing a second time finds nothing to stop and still succeeds.
  EXPECT_TRUE(store->Close(ctx));
}

TEST_F(ConnectionTest, ExpiredSessionsArePurgedEveryHour) {
  const int64_t now = 1'800'000'000;
  SetWall(now);
  auto store = OpenStore();
  // One session expired a second before the test's wall time and the other expires a minute after
  // it.
  Exec("insert into auth_sessions(email, refresh_token, fingerprint, expires_in, password_crypted, ip) values "
       "('old@example.com', gen_random_uuid(), 'fp', to_timestamp($1), 'x', '1.2.3.4'), "
       "('new@example.com', gen_random_uuid(), 'fp', to_timestamp($2), 'x', '1.2.3.4')",
       {now - 1, now + 60});
  const auto emails = [&] { return Column("select email from auth_sessions order by email"); };
  // One second short of the hour, so both sessions must still be there after the pause.
  clock->Advance(3599s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(emails(), (std::vector<std::string>{"new@example.com", "old@example.com"}));
  // Completes the hour on the timer clock. The wall time has not moved, so the newer session, with
  // 60 seconds left, must survive the purge.
  clock->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return emails() == std::vector<std::string>{"new@example.com"}; }));
}

class CheckTest : public StoreTest {
protected:
  // Uses a store that was never opened, which shows that Check depends on its arguments alone.
  Status check(std::string_view user, std::string_view password) {
    const auto& s = db->GetServer();
    return NewStore()->Check(ctx, "/ignored", s.host, db->Name(), user, password, s.port);
  }
  // to_regclass gives SQL null for a missing table instead of an error, and Column shows a null as
  // the text NULL.
  bool scratchTableExists() { return Column("select to_regclass('foo_bar')::text") != std::vector<std::string>{"NULL"}; }
};

TEST_F(CheckTest, CreatesAndDropsAScratchTable) {
  ASSERT_TRUE(check(db->GetServer().user, db->GetServer().password));
  // The table has to be gone after success; a leftover would remain in the user's database.
  EXPECT_FALSE(scratchTableExists());
}

TEST_F(CheckTest, WrongPasswordIsTheConnectionError) {
  // Needs a server that asks for passwords; with trust authentication any password would be
  // accepted and the test would fail.
  const Status st = check(db->GetServer().user, "not the password");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("password authentication failed"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(scratchTableExists());
}

// A login role for one test with its own password, dropped at the end of the test (after the
// test's database, which it may own).
class TempRole {
public:
  // Keeps a reference to the pool for the destructor, so the pool must outlive this object.
  TempRole(pgdb::Pool& admin, std::string password) : admin_(admin) {
    // A random 32-bit suffix, as eight hex digits, keeps runs that share a server from colliding,
    // since roles belong to the whole server.
    name_ = fmt::format("vesk_role_{:08x}", std::random_device{}());
    std::string quoted;
    // create role takes no bind parameters, so the password goes into the statement as a literal
    // with each quote doubled: 20'x becomes 20''x.
    for (char c : password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    auto r = admin_.Exec(Context::Background(), fmt::format("create role {} login password '{}'", name_, quoted));
    // gtest's ASSERT macros return from the function and can't be used in a constructor, so this
    // expects instead.
    EXPECT_TRUE(r) << r.error().Message();
  }
  // PostgreSQL refuses to drop a role that still owns a database, and the result is ignored here,
  // so the database has to go first.
  ~TempRole() { (void)admin_.Exec(Context::Background(), fmt::format("drop role if exists {}", name_)); }
  const std::string& Name() const { return name_; }

private:
  pgdb::Pool& admin_;
  std::string name_;
};

TEST_F(CheckTest, RoleWithoutCreateRightIsThePermissionError) {
  // This role can log in but owns nothing, so connecting works and creating the scratch table is
  // what fails.
  TempRole role(*admin, "plain");
  const Status st = check(role.Name(), "plain");
  ASSERT_FALSE(st);
  // 42501 is PostgreSQL's insufficient_privilege.
  EXPECT_EQ(pgdb::SQLState(st.error()), "42501") << st.error().Message();
  EXPECT_FALSE(scratchTableExists());
}

// Server-wide roles outlive the test's database only briefly: the role is dropped after it.
TEST(SpecialNamesTest, PasswordAndDatabaseNameWithUrlCharactersWork) {
  // Without a configured server the test ends here, before the optional below is dereferenced.
  if (!testsupport::pgtest::RequireServer()) return;
  const auto server = *testsupport::pgtest::ServerFromEnv();
  auto adminPool = pgdb::Pool::New([&] {
    pgdb::PoolConfig cfg;
    cfg.conn = testsupport::pgtest::AdminConfig(server);
    cfg.maxConns = 1;
    return cfg;
  }());
  ASSERT_TRUE(adminPool);
  // Has characters that mean something in a URL (@, /, %, +), a blank, and a quote that matters in
  // SQL.
  const std::string password = "p@ss/w rd%20'x+y";
  // Declared outside the inner block, so the database is dropped when that block ends and the role
  // only after it.
  TempRole role(*adminPool, password);
  {
    // The blanks in the name are part of the test and are why the statement below has it in double
    // quotes.
    auto database = testsupport::pgtest::TempDatabase::Create("vesk test db");
    ASSERT_TRUE(database) << database.error().Message();
    // As owner of the database the role may create the store's tables during Open.
    ASSERT_TRUE(adminPool->Exec(Context::Background(),
                                fmt::format("alter database \"{}\" owner to {}", database->Name(), role.Name())));
    const Context ctx = Context::Background();
    pgsqlSettingsDb store;
    store.Init(ctx);
    const Status open = store.Open(ctx, {{"Host", server.host},
                                         {"Port", std::to_string(server.port)},
                                         {"Db", database->Name()},
                                         {"User", role.Name()},
                                         {"Pass", password},
                                         {"MaxConn", "2"}});
    ASSERT_TRUE(open) << open.error().Message();
    // Check builds its configuration from separate arguments and not from the map, so the special
    // characters are tried on that path too.
    const Status check = store.Check(ctx, "", server.host, database->Name(), role.Name(), password, server.port);
    EXPECT_TRUE(check) << check.error().Message();
    // A separate connection with the test's own credentials looks at the result; the table's owner
    // proves that the store really logged in as the role.
    auto owner = pgdb::Conn::Connect(ctx, database->ConnConfig());
    ASSERT_TRUE(owner);
    auto rows = owner->Query(ctx, "select tableowner from pg_tables where tablename = 'settings'");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->One()->Get<std::string>("tableowner").value(), role.Name());
    // Closes the store's connections before the database is dropped at the end of the block.
    EXPECT_TRUE(store.Close(ctx));
  }
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql
