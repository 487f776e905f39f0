// The PostgreSQL queue's frame: identity and settings on in-memory stores, and opening, checking
// and pinging a real database.
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/smtpqueue/pgsql/queue_fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

// Reaches the object's pool and connection health.
struct PgsqlQTestPeer {
  static Result<std::shared_ptr<common::pgdb::Pool>> Ping(pgsqlQ& q, const Context& ctx) {
    return q.ping(ctx);
  }
  // Looks without pinging, so the look itself cannot start a reconnect; null while no pool was
  // made.
  static std::shared_ptr<common::pgdb::Pool> Pool(pgsqlQ& q) { return q.conn.Current(); }
  static bool BadConnection(pgsqlQ& q) { return q.conn.BadConnection(); }
};

namespace {

namespace trace = common::trace;
namespace pgdb = common::pgdb;
using ::testing::HasSubstr;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Peer = PgsqlQTestPeer;
using Strings = std::vector<std::string>;

// Spelled out instead of taken from sdbPluginRoot, so a change of the root, which would orphan
// stored settings, fails a test.
constexpr std::string_view kRoot = "plugins|3|pgsqlSmtpQueue";
const Strings kFields = {"Host", "Port", "Db", "User", "Pass", "MaxConn", "MaxQueueItems"};

// Key("Host") is "plugins|3|pgsqlSmtpQueue|Host".
std::string Key(std::string_view field) { return fmt::format("{}|{}", kRoot, field); }

// any_cast by value throws when the record holds another type, which fails the test.
ConnParams Params(const base::SettingsRecord& r) { return std::any_cast<ConnParams>(r); }

// The message of an error without its trace lines.
std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

// For tests without a server: the stores live in memory, and no pool is made because Open is not
// called or fails while reading settings.
class PgsqlQTest : public ::testing::Test {
protected:
  void SetUp() override { q.Init(ctx); }

  const Context ctx = Context::Background();
  pgsqlQ q;
};

TEST_F(PgsqlQTest, IdentityAndDefaults) {
  EXPECT_EQ(sdbPluginRoot, kRoot);
  EXPECT_EQ(q.GetName(ctx), "pgsqlSmtpQueue");
  EXPECT_EQ(q.GetDesc(ctx), "PostgreSQL smtp queue");
  EXPECT_EQ(q.GetPType(ctx), 3);
  EXPECT_EQ(Params(*q.GetEmptySettings(ctx)), (ConnParams{.Host = "localhost",
                                                          .Port = 5432,
                                                          .Db = "vesk_smtp_queue",
                                                          .User = "postgres",
                                                          .Pass = "",
                                                          .MaxConn = 5,
                                                          .MaxQueueItems = 20}));
}

// Writes a record to one store, reads it back, writes what was read to a second store and reads
// that. Values and the order of store calls must both survive the trip.
TEST_F(PgsqlQTest, SettingsCarryOverFromOneStoreToAnother) {
  const ConnParams written{.Host = "db.example",
                           .Port = 6543,
                           .Db = "queue db",
                           .User = "mailer",
                           .Pass = "p@ss w%rd",
                           .MaxConn = 1,  // stored as 3
                           .MaxQueueItems = 50};
  ConnParams want = written;
  want.MaxConn = 3;

  auto source = std::make_shared<Store>("sqliteSettingsDB");
  // Declared outside the block because it carries the record from the first store to the second.
  base::SettingsRecord read;
  {
    // The block ends this activation before the target store is made active.
    ScopedActive active(source);
    ASSERT_TRUE(q.SetSettings(ctx, "", written));
    EXPECT_EQ(source->Stored(Key("Host"))->Strings, Strings{"db.example"});
    EXPECT_EQ(source->Stored(Key("Port"))->Ints, std::vector<int64_t>{6543});
    EXPECT_EQ(source->Stored(Key("MaxConn"))->Ints, std::vector<int64_t>{3});
    EXPECT_EQ(source->Stored(Key("Pass"))->Strings, Strings{"p@ss w%rd"});
    // Drops the seven writes from the log, so that it holds just the reads of GetSettings when
    // compared below.
    source->ClearCalls();
    read = *q.GetSettings(ctx, "");
    EXPECT_EQ(Params(read), want);
  }
  std::vector<Call> reads;
  for (const auto& [field, op] :
       std::vector<std::pair<std::string, std::string>>{{"Host", "GetString"},
                                                        {"Port", "GetInt"},
                                                        {"Db", "GetString"},
                                                        {"User", "GetString"},
                                                        {"Pass", "GetString"},
                                                        {"MaxConn", "GetInt"},
                                                        {"MaxQueueItems", "GetInt"}}) {
    reads.push_back({op, Key(field)});
  }
  EXPECT_EQ(source->Calls(), reads);

  auto target = std::make_shared<Store>("pgsqlSettingsDB");
  ScopedActive active(target);
  ASSERT_TRUE(q.SetSettings(ctx, "", read));
  std::vector<Call> writes;
  // Writes go in the same field order as reads, so the expected list follows from the reads by
  // swapping Get for Set.
  for (const auto& c : reads) writes.push_back({c.Op == "GetInt" ? "SetInt" : "SetString", c.Key});
  EXPECT_EQ(target->Calls(), writes);
  // MaxConn was already 3 in the record read from the source, so the floor leaves it unchanged
  // this time.
  EXPECT_EQ(Params(*q.GetSettings(ctx, "")), want);
  EXPECT_EQ(q.GetHost(ctx), "db.example");
}

TEST_F(PgsqlQTest, FirstFailingStoreCallEndsReadsAndWrites) {
  auto store = std::make_shared<Store>();
  ScopedActive active(store);
  const Error boom = NewError("boom");
  // The fault hits any operation on the Db key, reads and writes alike; an empty Error lets the
  // other calls through.
  store->SetFault(
      [&](std::string_view, std::string_view key) { return key == Key("Db") ? boom : Error(); });

  auto got = q.GetSettings(ctx, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), boom));
  // Db is the last call in the log, so nothing was read after the failure.
  EXPECT_EQ(store->Calls().back(), (Call{"GetString", Key("Db")}));

  store->ClearCalls();
  auto st = q.SetSettings(ctx, "", *q.GetEmptySettings(ctx));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), boom));
  // The three calls are Host, Port and the failing Db. User comes next in the order and is never
  // tried.
  EXPECT_EQ(store->Calls().size(), 3u);
  EXPECT_EQ(store->Stored(Key("Port"))->Ints, std::vector<int64_t>{5432});  // earlier writes stay
  EXPECT_FALSE(store->Stored(Key("User")));

  // Open reads User, Pass, Host, Port, Db, MaxConn: it stops at Db before making any pool.
  store->ClearCalls();
  ASSERT_FALSE(q.Open(ctx));
  Strings keys;
  for (const auto& c : store->Calls()) keys.push_back(c.Key);
  EXPECT_EQ(keys, (Strings{Key("User"), Key("Pass"), Key("Host"), Key("Port"), Key("Db")}));
  EXPECT_EQ(Peer::Pool(q), nullptr);
}

TEST_F(PgsqlQTest, DelSettingsDeletesNothing) {
  auto store = std::make_shared<Store>();
  ScopedActive active(store);
  // Fills the store first, so that a deletion would have something to remove.
  ASSERT_TRUE(q.SetSettings(ctx, "", *q.GetEmptySettings(ctx)));
  store->ClearCalls();
  ASSERT_TRUE(q.DelSettings(ctx, ""));
  EXPECT_TRUE(store->Calls().empty());
  for (const auto& f : kFields) EXPECT_TRUE(store->Stored(Key(f))) << f;
}

TEST_F(PgsqlQTest, RefusesForeignRecordsAndMissingStore) {
  auto store = std::make_shared<Store>();
  {
    ScopedActive active(store);
    // PathParams is a settings record too, but of another type, so the type check in SetSettings
    // must refuse it.
    auto st = q.SetSettings(ctx, "", base::SettingsRecord(PathParams{"/var/queue"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), "settings record is not a ConnParams");
    EXPECT_TRUE(store->Calls().empty());
  }
  // From here on no store is active, and each settings operation must report that with the
  // settings package's own error.
  ScopedActive none(nullptr);
  EXPECT_TRUE(Is(q.GetSettings(ctx, "").error(), settingsdb::ErrNoSettingsDB));
  EXPECT_TRUE(
      Is(q.SetSettings(ctx, "", *q.GetEmptySettings(ctx)).error(), settingsdb::ErrNoSettingsDB));
  EXPECT_TRUE(Is(q.Open(ctx).error(), settingsdb::ErrNoSettingsDB));
}

TEST_F(PgsqlQTest, DoIsDeprecated) {
  EXPECT_EQ(Text(q.Do(ctx, "anything", {}).error()), "deprecated");
}

// --- On a real server --------------------------------------------------------------------------

using fixture::Rows;

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binding with port 0 lets the kernel choose a free port, getsockname tells which one, and close
  // gives it up. Since listen is never called, a connection to it is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Gives each test a database, the in-memory store holding its connection values, and a queue that
// is initialised but not yet opened.
class PgsqlQServerTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    q.Init(ctx);
    stored = fixture::ServerParams(*db);
    ASSERT_TRUE(q.SetSettings(ctx, "", stored));
    // A connection apart from the queue's pool, so the test can look at the database while the
    // queue is closed or failing.
    auto conn = pgdb::Conn::Connect(ctx, db->ConnConfig());
    ASSERT_TRUE(conn) << conn.error().Message();
    admin.emplace(std::move(*conn));
  }

  const Context ctx = Context::Background();
  // Member order matters: active is built from store, and q's clock reads now, so both must be
  // declared after what they use; destruction runs in reverse.
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  // The clock of the reconnect cool-down, moved by hand.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  pgsqlQ q{[this] { return now.load(); }};
  ConnParams stored;
  std::optional<pgdb::Conn> admin;  // the test's own look at the database
};

TEST_F(PgsqlQServerTest, OpenCreatesTheWholeSchemaOnceAndOpensAgainWithoutChange) {
  ASSERT_TRUE(q.Open(ctx));
  // Rows joins the columns of a row with "/" and shows booleans as t or f, so "9/f" is version 9
  // and not dirty.
  EXPECT_EQ(Rows(*admin, "select version, dirty from schema_migrations"), Strings{"9/f"});
  // Folds each table into one row of column names, types and defaults in table order, so an added,
  // dropped, moved or retyped column shows up as a difference. The migrator's own table is left
  // out.
  EXPECT_EQ(Rows(*admin,
                 "select table_name, string_agg(column_name || ' ' || data_type || "
                 "coalesce(' default ' || column_default, ''), ', ' order by ordinal_position) "
                 "from information_schema.columns where table_schema = current_schema() "
                 "and table_name <> 'schema_migrations' group by table_name order by table_name"),
            (Strings{
                "id_rcpt_map/id text, rcpt text, time integer default "
                "(EXTRACT(epoch FROM now()))::integer",
                "in_progress/message_id character, created_at integer default "
                "(EXTRACT(epoch FROM now()))::integer",
                "message_payload/smtp_queue_id character, data bytea",
                "moderated_messages/id bigint default "
                "nextval('moderated_messages_id_seq'::regclass), sender text",
                "smtp_queue/id character, nodeid text default ''::text, retry_count integer "
                "default 0, last_try_time integer default (EXTRACT(epoch FROM now()))::integer, "
                "message_id text, helo text, ip text, tls boolean, recv_time integer default "
                "(EXTRACT(epoch FROM now()))::integer, sender_email text, rcpt_email text, meta "
                "jsonb default '{}'::jsonb, claimed boolean default false",
            }));
  // Includes the indexes behind primary keys, so a lost key is noticed as well as a lost plain
  // index.
  EXPECT_EQ(Rows(*admin,
                 "select indexname from pg_indexes where schemaname = current_schema() "
                 "and tablename <> 'schema_migrations' order by indexname"),
            (Strings{"id_rcpt_map_constr", "id_rcpt_uniqe_idx", "in_progress_pkey",
                     "moderated_messages_pkey", "msg_pl_smtp_q_id_uniq_idx", "smtp_queue_pkey",
                     "smtp_queue_recv_time_idx", "smtp_queue_unclaimed_recv_time_idx"}));

  // An item's bytes go with it.
  Rows(*admin,
       "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, rcpt_email) "
       "values ('0123456789abcdef0123456789abcdef', 'm', 'h', '1.2.3.4', true, 's@x', 'r@x')");
  Rows(*admin, "insert into message_payload values ('0123456789abcdef0123456789abcdef', 'abc')");
  // Columns left out of the insert must get their defaults. The time is compared with a margin of
  // 60 seconds, as the insert and this query run at different moments.
  EXPECT_EQ(Rows(*admin,
                 "select nodeid, retry_count, meta, "
                 "abs(last_try_time - extract(epoch from now())::integer) < 60 "
                 "from smtp_queue"),
            Strings{"/0/{}/t"});
  // Deletes from smtp_queue alone; the payload row has to vanish through the schema and not
  // through queue code.
  Rows(*admin, "delete from smtp_queue");
  EXPECT_EQ(Rows(*admin, "select count(*) from message_payload"), Strings{"0"});

  ASSERT_TRUE(q.Close(ctx));
  // A second object meets a database that is already migrated: having nothing to apply must count
  // as success and leave the version as it was.
  pgsqlQ again;
  again.Init(ctx);
  ASSERT_TRUE(again.Open(ctx));
  EXPECT_EQ(Rows(*admin, "select version, dirty from schema_migrations"), Strings{"9/f"});
}

TEST_F(PgsqlQServerTest, OpenSizesThePoolFromMaxConn) {
  struct Case {
    int64_t maxConn;
    int wantMax, wantMin;
  };
  // The expected minimums fit a tenth of the maximum, rounded down but at least 1: 3 gives 1, 20
  // gives 2, 35 gives 3.
  for (const auto& c : {Case{0, 3, 1}, Case{20, 20, 2}, Case{35, 35, 3}}) {
    // Writes to the store directly, because SetSettings would already raise 0 to 3 and the floor
    // in the pool configuration would go untested.
    ASSERT_TRUE(store->SetInt(ctx, Key("MaxConn"), c.maxConn));
    // Open replaces the pool of the previous case, so no Close is needed in between.
    ASSERT_TRUE(q.Open(ctx));
    const auto& cfg = Peer::Pool(q)->Config();
    EXPECT_EQ(cfg.maxConns, c.wantMax);
    EXPECT_EQ(cfg.minConns, c.wantMin);
    EXPECT_EQ(cfg.maxConnIdleTime, std::chrono::seconds(10));
    EXPECT_EQ(cfg.healthCheckPeriod, std::chrono::seconds(5));
    // "allow" of the connection URL, read as libpq's "prefer": TLS first, plain when refused.
    EXPECT_EQ(cfg.conn.sslMode, "prefer");
    EXPECT_EQ(cfg.conn.connectTimeout, std::chrono::seconds(10));
  }
}

TEST_F(PgsqlQServerTest, PasswordWithURLCharactersIsUsedAsItIs) {
  // Holds characters with a meaning in URLs, such as "/", "?", "#" and "%", but no single quote,
  // since it is pasted into an SQL literal below.
  const std::string password = "s3cret pass/word?&#%+";
  ASSERT_TRUE(
      Rows(*admin, fmt::format("create role queue_user login password '{}'", password)).empty());
  // Open runs the migrations as this role, so logging in is not enough: it must be able to create
  // the tables.
  ASSERT_TRUE(Rows(*admin, fmt::format("grant all on schema public to queue_user")).empty());
  ASSERT_TRUE(Rows(*admin, fmt::format("grant create on database \"{}\" to queue_user", db->Name()))
                  .empty());
  ASSERT_TRUE(store->SetString(ctx, Key("User"), "queue_user"));
  ASSERT_TRUE(store->SetString(ctx, Key("Pass"), password));

  // The result is kept and asserted only after the clean-up. A failed ASSERT returns at once and
  // would leave the role behind, and roles belong to the whole server, not to this test's
  // database.
  const auto st = q.Open(ctx);
  // The order counts: ownership moves away first, then the remaining grants are dropped, because
  // PostgreSQL refuses to drop a role that still owns objects or holds privileges.
  Rows(*admin, "reassign owned by queue_user to current_user");
  Rows(*admin, "drop owned by queue_user");
  Rows(*admin, "drop role queue_user");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Peer::Pool(q)->Config().conn.password, password);
}

TEST_F(PgsqlQServerTest, CheckTestsValuesWithoutKeepingAnything) {
  const auto& server = db->GetServer();
  store->ClearCalls();
  // A maxConn of 0 is accepted because the pool configuration raises it to 3.
  ASSERT_TRUE(q.Check(ctx, "/ignored", server.host, db->Name(), server.user, server.password, 0,
                      server.port));
  // The scratch table must be gone after a successful check.
  EXPECT_TRUE(Rows(*admin, "select 1 from pg_tables where tablename = 'foo_bar'").empty());

  auto bad =
      q.Check(ctx, "", server.host, db->Name(), server.user, "wrong password", 5, server.port);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("password authentication failed"));

  EXPECT_TRUE(store->Calls().empty()) << "Check reads and writes no settings";
  // Check worked on a pool of its own, so the queue itself is still unopened.
  EXPECT_EQ(Peer::Pool(q), nullptr);
}

TEST_F(PgsqlQServerTest, PingReconnectsAfterClose) {
  ASSERT_TRUE(q.Open(ctx));
  // Holding the old pool keeps its address in use, so a new pool cannot land on it and the
  // comparison below is reliable.
  const auto first = Peer::Pool(q);
  ASSERT_TRUE(q.Close(ctx));
  auto pool = Peer::Ping(q, ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_NE(*pool, first);
  EXPECT_EQ(Peer::Pool(q), *pool);
  EXPECT_FALSE(Peer::BadConnection(q));
  // The second ping meets a pool that already works.
  EXPECT_TRUE(Peer::Ping(q, ctx));
}

TEST_F(PgsqlQServerTest, CancelledPingNeitherReconnectsNorChangesHealth) {
  ASSERT_TRUE(q.Open(ctx));
  const auto first = Peer::Pool(q);
  auto [cancelled, cancel] = WithCancel(ctx);
  // Cancelled before the ping starts, so the failure says nothing about the server and must not
  // count against the connection.
  cancel();
  auto pool = Peer::Ping(q, cancelled);
  ASSERT_FALSE(pool);
  EXPECT_TRUE(Is(pool.error(), ErrCanceled)) << pool.error().Message();
  // The same pool is still current: neither closed nor replaced.
  EXPECT_EQ(Peer::Pool(q), first);
  EXPECT_FALSE(Peer::BadConnection(q));
}

TEST_F(PgsqlQServerTest, FailedReconnectWaitsFiveSecondsBeforeTheNextAttempt) {
  ASSERT_TRUE(store->SetInt(ctx, Key("Port"), ClosedPort()));
  ASSERT_FALSE(q.Open(ctx));  // the pool is made, the migration cannot connect
  // A failed Open still leaves its pool in place, so the next call to ping has something to test
  // and replace.
  ASSERT_NE(Peer::Pool(q), nullptr);

  auto first = Peer::Ping(q, ctx);
  ASSERT_FALSE(first);
  // The first ping makes a real attempt and returns the connection failure; the waiting text is
  // for pings that make no attempt.
  EXPECT_NE(Text(first.error()), kReconnectWaitText);
  EXPECT_TRUE(Peer::BadConnection(q));
  const auto poolAfterAttempt = Peer::Pool(q);

  // The hand-moved clock has not advanced, so this ping falls within the cool-down however long
  // the first one took.
  auto waiting = Peer::Ping(q, ctx);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(Text(waiting.error()), kReconnectWaitText);
  EXPECT_EQ(Peer::Pool(q), poolAfterAttempt) << "no new attempt within the cool-down";

  // Exactly the cool-down of 5 seconds: the next attempt is due when it is reached, not only once
  // it has been passed.
  now = now.load() + std::chrono::seconds(5);
  auto retried = Peer::Ping(q, ctx);
  ASSERT_FALSE(retried);
  EXPECT_NE(Text(retried.error()), kReconnectWaitText);
  // poolAfterAttempt is still held here, so a different pointer proves that a new pool was made.
  EXPECT_NE(Peer::Pool(q), poolAfterAttempt) << "a new attempt made a new pool";
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql
