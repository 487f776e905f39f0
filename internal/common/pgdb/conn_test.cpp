// Connections, results, parameters and transactions against the test server.
#include "internal/common/pgdb/conn.hpp"

#include <libpq-fe.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/config.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::common::pgdb {
namespace {

using namespace std::chrono_literals;

// Fixture that gives each test its own open connection to the base class's database. Several tests
// create a table with the same name (`p`) and never drop it, so they rely on starting from a
// database without leftovers.
class ConnTest : public testsupport::pgtest::DatabaseTest {
protected:
  // The base SetUp must run first because it provides `db`. A skip or a fatal failure inside it
  // returns from that function alone, so both are checked here before `db` is used. If connecting
  // fails, the ASSERT keeps the test body from running with an empty `conn`.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto c = Conn::Connect(ctx, db->ConnConfig());
    ASSERT_TRUE(c) << c.error().Message();
    conn.emplace(std::move(*c));
  }

  // Row count of a table, read over `conn`. The name is spliced into the SQL because an identifier
  // cannot be a parameter, so pass plain literal names. On failure it returns -1, which no count
  // can equal, so the caller's comparison fails too. It cannot run inside a failed transaction,
  // where the server refuses queries.
  int64_t count(std::string_view table) {
    auto rows = conn->Query(ctx, fmt::format("SELECT count(*) AS n FROM {}", table));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? rows->One()->Get<int64_t>("n").value() : -1;
  }

  Context ctx = Context::Background();
  // Optional because Conn has no public default constructor; SetUp moves the connected one in.
  std::optional<Conn> conn;
};

TEST_F(ConnTest, ScalarsRoundTripExactly) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE v (t text, i bigint, f float8, b boolean, y bytea)"));
  // Holds each of the 256 byte values once, NUL included, so a bytea path that stops at a NUL or
  // mangles high bytes shows up.
  std::string allBytes;
  for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
  // Values that suffer first from lossy text conversion: fractions without an exact binary form,
  // the smallest subnormal (5e-324), the largest finite double, negative zero and both infinities.
  const double floats[] = {0.1, 1.0 / 3, 1e-300, 5e-324, std::numeric_limits<double>::max(), -0.0,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const int64_t ints[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0};
  for (size_t k = 0; k < std::size(floats); ++k) {
    // One row per float, eight in all. The three integers rotate by k % 3 (min, max, 0, min, ...)
    // and the boolean alternates. The text has quotes, a backslash and non-ASCII letters, which
    // need no escaping because it travels as a parameter.
    auto r = conn->Exec(ctx, "INSERT INTO v VALUES ($1, $2, $3, $4, $5)",
                        {"ünï 'x' \"y\" \\z", ints[k % 3], floats[k], k % 2 == 0, Param::Bytea(allBytes)});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 1);
  }
  // Row k is compared with floats[k] below, so the rows have to come back in the order they were
  // inserted.
  auto rows = conn->Query(ctx, "SELECT t, i, f, b, y FROM v");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->Size(), std::size(floats));
  for (size_t k = 0; k < rows->Size(); ++k) {
    const Row row = (*rows)[k];
    EXPECT_EQ(row.Get<std::string>("t").value(), "ünï 'x' \"y\" \\z");
    EXPECT_EQ(row.Get<int64_t>("i").value(), ints[k % 3]);
    const double f = row.Get<double>("f").value();
    EXPECT_EQ(f, floats[k]) << k;
    // -0.0 == 0.0 holds in C++, so the equality check alone would accept a lost minus sign.
    EXPECT_EQ(std::signbit(f), std::signbit(floats[k])) << k;
    EXPECT_EQ(row.Get<bool>("b").value(), k % 2 == 0);
    EXPECT_EQ(row.Get<Bytea>("y").value().bytes, allBytes);
  }
  // NaN is tested apart from the others because in C++ it never equals itself. PostgreSQL does
  // treat NaN as equal to NaN, so `same` proves that the server received a real NaN.
  auto nan = conn->Query(ctx, "SELECT $1::float8 AS f, $1::float8 = 'NaN' AS same", {std::nan("")});
  ASSERT_TRUE(nan) << nan.error().Message();
  EXPECT_TRUE(std::isnan(nan->One()->Get<double>("f").value()));
  EXPECT_TRUE(nan->One()->Get<bool>("same").value());
}

// libpq reads a text parameter up to its first NUL byte: such a text is refused whole instead of
// landing cut short. Raw bytes still carry any byte.
TEST_F(ConnTest, ATextHoldingANulByteIsRefusedBeforeItIsSent) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE n (t text)"));
  // The explicit length 9 (4 + 1 + 4) keeps the part after the NUL; built from the bare literal,
  // the string would end at "pass". The NUL therefore sits at offset 4, as the message must say.
  const std::string secret("pass\0word", 9);
  // An lvalue string, a string_view and a temporary string may each pick a different Param
  // constructor, and all of them must end in the same refusal.
  for (const Param& p : {Param(secret), Param(std::string_view(secret)), Param(std::string(secret))}) {
    auto r = conn->Exec(ctx, "INSERT INTO n VALUES ($1)", {p});
    ASSERT_FALSE(r);
    EXPECT_EQ(common::trace::UnTrace(r.error()).Message(), "text parameter holds a NUL byte at offset 4");
  }
  EXPECT_EQ(count("n"), 0);
  // encode(..., 'escape') writes the zero byte as the four characters \000, so the result is valid
  // text and the insert succeeds.
  EXPECT_TRUE(conn->Exec(ctx, "INSERT INTO n VALUES (encode($1, 'escape'))", {Param::Bytea(secret)}));
  EXPECT_EQ(count("n"), 1);
}

TEST_F(ConnTest, NullsAndGetterErrors) {
  // The quoted alias keeps its capital N, where an unquoted one would be folded to lower case. The
  // empty optional is sent as NULL, and the ::bigint cast gives it a type.
  auto rows = conn->Query(ctx, R"(SELECT NULL::text AS "Name", $1::bigint AS n, 'abc' AS t, 3000000000 AS big)",
                          {std::optional<int64_t>()});
  ASSERT_TRUE(rows) << rows.error().Message();
  const Row row = rows->One().value();
  EXPECT_EQ(row.Get<std::optional<std::string>>("Name").value(), std::nullopt);
  EXPECT_EQ(row.Get<std::optional<int64_t>>("n").value(), std::nullopt);
  EXPECT_TRUE(row.IsNull("n").value());
  // The optional form reads a present value as well as a NULL.
  EXPECT_EQ(row.Get<std::optional<std::string>>("t").value(), "abc");

  auto nullRead = row.Get<std::string>("Name");
  ASSERT_FALSE(nullRead);
  EXPECT_NE(nullRead.error().Message().find("column \"Name\" is NULL"), std::string::npos);
  auto wrongCase = row.Get<std::string>("name");  // columns match exactly
  ASSERT_FALSE(wrongCase);
  EXPECT_NE(wrongCase.error().Message().find("no column \"name\" in the result"), std::string::npos);
  auto notInt = row.Get<int64_t>("t");
  ASSERT_FALSE(notInt);
  EXPECT_NE(notInt.error().Message().find("column \"t\": cannot read \"abc\" as an integer"), std::string::npos);
  // 3000000000 is above the int32 maximum of 2147483647, so the narrow read must fail instead of
  // wrapping; the int64 read of the same column succeeds.
  EXPECT_FALSE(row.Get<int32_t>("big"));
  EXPECT_EQ(row.Get<int64_t>("big").value(), 3000000000);

  // An empty result is a successful query. The error comes from One(), which needs a row.
  auto none = conn->Query(ctx, "SELECT 1 WHERE false");
  ASSERT_TRUE(none);
  EXPECT_TRUE(Is(ErrorOf(none->One()), ErrNoRows));
}

TEST_F(ConnTest, ArraysRoundTrip) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE a (t text[], u uuid[], i bigint[], f float8[])"));
  // Nearly every element strains the array literal syntax: an empty string, the word NULL as text
  // beside a real NULL, a comma, braces, a quote, a backslash, outer spaces and a tab. Left
  // unquoted, "a,b" would become two elements and the text "NULL" would become a null.
  const std::vector<std::optional<std::string>> texts = {
      "plain", "", "NULL", std::nullopt, "a,b", "{x}", "q\"uote", "back\\slash", " pad ", "ünï", "tab\there"};
  // The first UUID is upper case without hyphens. It is accepted in that form and read back below
  // in the server's lower-case hyphenated form.
  const std::vector<std::string> uuids = {"6F9619FF8B86D011B42D00C04FC964FF", "00000000-0000-0000-0000-000000000001"};
  const std::vector<int64_t> ints = {1, -2, std::numeric_limits<int64_t>::max()};
  const std::vector<double> floats = {0.1, -1e-300, std::numeric_limits<double>::infinity()};
  auto ins = conn->Exec(ctx, "INSERT INTO a VALUES ($1, $2, $3, $4)",
                        {Param::TextArray(texts), Param::UUIDArray(uuids), Param::Int64Array(ints),
                         Param::Float64Array(floats)});
  ASSERT_TRUE(ins) << ins.error().Message();

  // The server sees each element as it was given.
  auto elems = conn->Query(ctx, "SELECT t[1] AS a, t[2] AS b, t[3] AS c, t[4] IS NULL AS d, t[5] AS e, "
                                "array_length(t, 1) AS n FROM a");
  ASSERT_TRUE(elems) << elems.error().Message();
  // SQL arrays count from 1, so t[4] is texts[3], the real NULL, while t[3] must be the
  // four-letter text "NULL". The length check would catch an element that was split or dropped.
  const Row e = elems->One().value();
  EXPECT_EQ(e.Get<std::string>("a").value(), "plain");
  EXPECT_EQ(e.Get<std::string>("b").value(), "");
  EXPECT_EQ(e.Get<std::string>("c").value(), "NULL");
  EXPECT_TRUE(e.Get<bool>("d").value());
  EXPECT_EQ(e.Get<std::string>("e").value(), "a,b");
  EXPECT_EQ(e.Get<int64_t>("n").value(), static_cast<int64_t>(texts.size()));

  auto rows = conn->Query(ctx, "SELECT t, u, i, f FROM a");
  ASSERT_TRUE(rows) << rows.error().Message();
  const Row row = rows->One().value();
  EXPECT_EQ(row.Get<std::vector<std::optional<std::string>>>("t").value(), texts);
  EXPECT_FALSE(row.Get<std::vector<std::string>>("t"));  // a NULL element needs the optional form
  EXPECT_EQ(row.Get<std::vector<std::string>>("u").value(),
            (std::vector<std::string>{"6f9619ff-8b86-d011-b42d-00c04fc964ff", "00000000-0000-0000-0000-000000000001"}));
  EXPECT_EQ(row.Get<std::vector<int64_t>>("i").value(), ints);
  EXPECT_EQ(row.Get<std::vector<double>>("f").value(), floats);

  // Arrays as "= any($1)" conditions, and empty arrays.
  const std::vector<std::string> wanted = {"a,b", "", "missing"};
  // "a,b" and "" match one element each and "missing" matches none, which gives 2. The NULL
  // element compares as NULL and is not counted.
  auto any = conn->Query(ctx, "SELECT count(*) AS n FROM a, unnest(t) AS x WHERE x = any($1)", {Param::TextArray(wanted)});
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->One()->Get<int64_t>("n").value(), 2);
  // Zero elements must stay zero, not turn into one empty string.
  auto empty = conn->Query(ctx, "SELECT $1::text[] AS e", {Param::TextArray(std::vector<std::string>{})});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->One()->Get<std::vector<std::string>>("e").value().empty());

  // A bad UUID fails before anything is sent.
  const std::vector<std::string> bad = {"not-a-uuid"};
  auto badIns = conn->Exec(ctx, "INSERT INTO a (u) VALUES ($1)", {Param::UUIDArray(bad)});
  ASSERT_FALSE(badIns);
  EXPECT_NE(badIns.error().Message().find("invalid UUID \"not-a-uuid\""), std::string::npos);
  EXPECT_EQ(count("a"), 1);
}

TEST_F(ConnTest, TransactionsRollBackUnlessCommitted) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE t (id int PRIMARY KEY)"));
  {
    // The inner block ends the transaction through the Tx destructor. Its rollback must be
    // complete before the next statement, since the count and InTransaction() are checked on the
    // same connection right after.
    auto tx = Tx::Begin(ctx, *conn);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES (1)"));
  }  // dropped without Commit
  EXPECT_EQ(count("t"), 0);
  EXPECT_FALSE(conn->InTransaction());

  const Error boom = NewError("boom");
  // A failure returned from the callback makes InTx roll back and hand that same error on, so Is()
  // still finds `boom`. The insert of 2 succeeds first, so a count of 0 shows a real rollback and
  // not a statement that never ran.
  auto st = InTx(ctx, *conn, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "INSERT INTO t VALUES (2)"); !r) return Fail(r.error());
    return Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), boom));
  EXPECT_EQ(count("t"), 0);

  // An empty Status means success, and InTx then commits without the callback asking for it.
  st = InTx(ctx, *conn, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "INSERT INTO t VALUES (3)"); !r) return Fail(r.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(count("t"), 1);

  // A failed statement dooms the transaction: COMMIT then reports the rollback.
  auto tx = Tx::Begin(ctx, *conn);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO t VALUES (4)"));
  auto dup = tx->Exec(ctx, "INSERT INTO t VALUES (3)");
  ASSERT_FALSE(dup);
  // 23505 is PostgreSQL's unique_violation; id 3 was committed just above.
  EXPECT_EQ(SQLState(dup.error()), "23505");
  auto commit = tx->Commit(ctx);
  ASSERT_FALSE(commit);
  EXPECT_TRUE(Is(commit.error(), ErrTxCommitRollback));
  // Commit ends the Tx even when it reports a failure, so a later Rollback finds it closed. Row 4
  // went with the transaction, and the count stays at 1.
  EXPECT_TRUE(Is(ErrorOf(tx->Rollback(ctx)), ErrTxClosed));
  EXPECT_EQ(count("t"), 1);
}

TEST_F(ConnTest, ContextEndCancelsTheStatementAndKeepsTheConnection) {
  // The statement would sleep for 30 s and the context ends after 200 ms. Returning within 5 s
  // therefore means that the statement was cancelled, not waited out.
  auto [short_, cancel] = WithTimeout(ctx, 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = conn->Query(short_, "SELECT pg_sleep(30)");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(conn->Reusable());
  // A fresh query must get its own answer. Any reply or late cancel left over from the sleep would
  // surface here instead of the 7.
  auto again = conn->Query(ctx, "SELECT 7 AS n");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->One()->Get<int64_t>("n").value(), 7);

  // With a context that has already ended, the call fails as cancelled, which callers can tell
  // apart from the deadline error above.
  auto [done, cancelDone] = WithCancel(ctx);
  cancelDone();
  EXPECT_TRUE(Is(ErrorOf(conn->Query(done, "SELECT 1")), ErrCanceled));
}

TEST_F(ConnTest, ScriptsRunStatementByStatement) {
  ASSERT_TRUE(conn->ExecScript(ctx, "CREATE TABLE s (x int); INSERT INTO s VALUES (1); INSERT INTO s VALUES (2);"));
  EXPECT_EQ(count("s"), 2);
  auto st = conn->ExecScript(ctx, "INSERT INTO s VALUES (3); SELECT 1/0; INSERT INTO s VALUES (4);");
  ASSERT_FALSE(st);
  // 22012 is division_by_zero. Row 3 was inserted and then undone with the implicit transaction,
  // and row 4 was never reached, so the count stays at 2.
  EXPECT_EQ(SQLState(st.error()), "22012");
  EXPECT_EQ(count("s"), 2);  // without BEGIN the script is one implicit transaction
  // A script that opens a transaction and fails inside it leaves the transaction failed.
  st = conn->ExecScript(ctx, "begin; INSERT INTO s VALUES (5); SELECT 1/0; commit;");
  ASSERT_FALSE(st);
  EXPECT_TRUE(conn->InTransaction());
  EXPECT_FALSE(conn->Reusable());
  // The script's own commit was skipped after the error. Until this ROLLBACK the server would
  // refuse the count query below.
  ASSERT_TRUE(conn->Exec(ctx, "ROLLBACK"));
  EXPECT_EQ(count("s"), 2);
}

TEST_F(ConnTest, SpecialPasswordAndDatabaseNameConnect) {
  auto spaced = testsupport::pgtest::TempDatabase::Create("vesk test db");
  ASSERT_TRUE(spaced) << spaced.error().Message();
  // Roles belong to the whole server, not to one database, so the name borrows a distinct part of
  // the temporary database's name. "vesk test db" has 12 characters; substr(13, 20) skips those
  // and one more, then takes up to 20. It throws if the name is shorter than 13 characters.
  const std::string role = "vesk role " + spaced->Name().substr(13, 20);
  const std::string password = "p@ss/w rd%'x\"y";
  auto create = conn->Query(ctx, "SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', $1::text, $2::text) AS sql",
                            {role, password});
  ASSERT_TRUE(create) << create.error().Message();
  ASSERT_TRUE(conn->Exec(ctx, create->One()->Get<std::string>("sql").value()));
  // Drops the role on each way out of the test, including a failed ASSERT, which returns early.
  // `conn` is a fixture member and outlives this guard. The connections opened below are declared
  // later, so they are destroyed before the role is dropped.
  struct DropRole {
    Conn& c;
    std::string role;
    ~DropRole() {
      if (auto q = QuoteIdentifier(role)) (void)c.Exec(Context::Background(), "DROP ROLE IF EXISTS " + *q);
    }
  } dropRole{*conn, role};

  ConnConfig cfg = spaced->ConnConfig();
  cfg.user = role;
  cfg.password = password;
  cfg.sslMode = "allow";  // connects as "prefer"; the test server has no TLS
  {
    auto c = Conn::Connect(ctx, cfg);
    ASSERT_TRUE(c) << c.error().Message();
    // Config() returns the mode in use, not the one passed in.
    EXPECT_EQ(c->Config().sslMode, "prefer");
    auto who = c->Query(ctx, "SELECT current_user AS u, current_database() AS d");
    ASSERT_TRUE(who) << who.error().Message();
    EXPECT_EQ(who->One()->Get<std::string>("u").value(), role);
    EXPECT_EQ(who->One()->Get<std::string>("d").value(), spaced->Name());
  }
  // Through the URL, with every part escaped.
  const std::string url = fmt::format("postgres://{}:{}@{}:{}/{}?sslmode=allow&pool_max_conns=2", EscapeURLComponent(role),
                                      EscapeURLComponent(password), cfg.host, cfg.port, EscapeURLComponent(spaced->Name()));
  // The password's @, / and % would otherwise split or alter the URL, so a successful login shows
  // that escaping and parsing are exact inverses. pool_max_conns is no libpq keyword; the part for
  // Connect is in `conn`.
  auto parsed = ParseURL(url);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto c = Conn::Connect(ctx, parsed->conn);
  ASSERT_TRUE(c) << c.error().Message();

  cfg.password = "wrong";
  auto denied = Conn::Connect(ctx, cfg);
  ASSERT_FALSE(denied);
  // This depends on the server asking this role for a password; one set up to trust local
  // connections would let the wrong password in.
  EXPECT_NE(denied.error().Message().find("password authentication failed"), std::string::npos);
  EXPECT_EQ(denied.error().Message().find(password), std::string::npos);
}

// Needs no database, so it is a plain TEST: the listener stands in for a server that never says a
// word.
TEST(ConnectTimeoutTest, AServerThatNeverAnswersFailsNamingHostAndPort) {
  const testsupport::pgtest::SilentListener silent;
  const int port = silent.Port();
  ASSERT_NE(port, 0);

  ConnConfig cfg;
  EXPECT_EQ(cfg.connectTimeout, 10s);  // the default every connection gets
  cfg.host = "127.0.0.1";
  cfg.port = port;
  cfg.user = "u";
  cfg.password = "secret-pw";
  cfg.database = "d";
  // libpq's own connect_timeout counts whole seconds, so a bound of half a second has to come from
  // Conn's own wait.
  cfg.connectTimeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto c = Conn::Connect(Context::Background(), cfg);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  // The lower bound shows that Connect really waited and was not refused at once; 450 instead of
  // 500 leaves room for timer rounding.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  const std::string msg = c.error().Message();
  EXPECT_NE(msg.find(fmt::format("failed to connect to host=\"127.0.0.1\" port={} user=\"u\" database=\"d\": "
                                 "no answer within 0.5s",
                                 port)),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("secret-pw"), std::string::npos);
}

TEST_F(ConnTest, EveryConnectionHasTcpKeepalives) {
  ConnConfig defaults;
  EXPECT_EQ(defaults.answerTimeout, 0ms);  // only those who ask get a bound per round trip
  ConnConfig cfg = db->ConnConfig();
  cfg.host = "127.0.0.1";  // TCP, where keepalives apply
  auto c = Conn::Connect(ctx, cfg);
  ASSERT_TRUE(c) << c.error().Message();
  std::map<std::string, std::string> got;
  // PQconninfo lists the options in effect on the live connection, ending with a null keyword;
  // unset options have a null value. The array belongs to the caller, so the values are copied
  // into `got` before PQconninfoFree.
  PQconninfoOption* opts = PQconninfo(c->Raw());
  ASSERT_NE(opts, nullptr);
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) got[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  // The keepalive times are in seconds but tcp_user_timeout is in milliseconds, so its default of
  // 60 s must arrive as 60000.
  const std::map<std::string, std::string> want = {{"keepalives", "1"},
                                                   {"keepalives_idle", "30"},
                                                   {"keepalives_interval", "10"},
                                                   {"keepalives_count", "3"},
                                                   {"tcp_user_timeout", "60000"}};
  // got[key] yields an empty string for a missing option, so the failure names the key instead of
  // throwing.
  for (const auto& [key, value] : want) EXPECT_EQ(got[key], value) << key;
  EXPECT_TRUE(c->Ping(ctx));
}

// A server (here a proxy) that stops answering once connected: every kind of round trip ends
// after answerTimeout with the host and port, never the password, and the connection is closed.
TEST_F(ConnTest, ARoundTripWithoutAnswerEndsAfterTheAnswerTimeout) {
  testsupport::tcpproxy::TestProxy proxy(db->GetServer().host, db->GetServer().port);
  ASSERT_TRUE(proxy.Ok());
  ConnConfig cfg = db->ConnConfig();
  cfg.host = "127.0.0.1";
  cfg.port = proxy.Port();
  cfg.answerTimeout = 700ms;
  // The four kinds of round trip, each reduced to a Status so that one loop can check them alike.
  // Query and Pipeline return results, which are dropped here.
  const std::vector<std::pair<std::string, std::function<Status(Conn&)>>> calls = {
      {"query", [&](Conn& c) -> Status {
         auto r = c.Query(ctx, "SELECT 1");
         if (!r) return Fail(r.error());
         return {};
       }},
      {"script", [&](Conn& c) { return c.ExecScript(ctx, "SELECT 1; SELECT 2"); }},
      {"ping", [&](Conn& c) { return c.Ping(ctx); }},
      {"pipeline", [&](Conn& c) -> Status {
         const Statement stmts[] = {{"SELECT 1", {}}, {"SELECT 2", {}}};
         auto r = c.Pipeline(ctx, stmts);
         if (!r) return Fail(r.error());
         return {};
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The previous round left the proxy stalled, and connecting through it would hang. Each kind
    // also needs a new connection, as the timeout closes the one it hits.
    proxy.SetStalled(false);
    auto c = Conn::Connect(ctx, cfg);
    ASSERT_TRUE(c) << c.error().Message();
    // The same call succeeds first, so the later failure can only come from the silence.
    ASSERT_TRUE(call(*c));  // answered while the proxy forwards
    proxy.SetStalled(true);
    const auto start = std::chrono::steady_clock::now();
    const Status st = call(*c);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(trace::UnTrace(st.error()).Message(),
              fmt::format("no answer from host=\"127.0.0.1\" port={} within 0.7s", proxy.Port()));
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
    EXPECT_FALSE(IsConnectionError(st.error()));  // a reconnect would meet the same silence
    // Searching for an empty string always succeeds at position 0, so with no password set the
    // check would fail for no reason.
    if (!cfg.password.empty()) {
      EXPECT_EQ(st.error().Message().find(cfg.password), std::string::npos);
    }
    EXPECT_FALSE(c->Reusable());
  }
}

TEST_F(ConnTest, PipelinedStatementsRunInOrderAndStopAtTheFirstFailure) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE p (k text PRIMARY KEY, n bigint)"));
  const std::string_view insert = "INSERT INTO p VALUES ($1, $2)";
  auto done = conn->Pipeline(ctx, std::vector<Statement>{{insert, {"a", 1}},
                                                         {insert, {"b", 2}},
                                                         {"SELECT k, n FROM p ORDER BY k", {}}});
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(done->size(), 3u);
  // In the tag "INSERT 0 1" the last number is the count of rows; the 0 is a fixed leftover field
  // of the protocol.
  EXPECT_EQ((*done)[0].CommandTag(), "INSERT 0 1");
  ASSERT_EQ((*done)[2].Size(), 2u);
  EXPECT_EQ((*done)[2][1].Get<int64_t>("n").value(), 2);

  // Without a BEGIN of their own the statements are one transaction: "c" is rolled back with the
  // duplicate, "d" never runs.
  auto failed = conn->Pipeline(ctx, std::vector<Statement>{{insert, {"c", 3}}, {insert, {"a", 9}}, {insert, {"d", 4}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(SQLState(failed.error()), "23505") << failed.error().Message();
  // Still "a" and "b". The implicit transaction ended with the failure, so the connection is
  // reusable without a ROLLBACK.
  EXPECT_EQ(count("p"), 2);
  EXPECT_TRUE(conn->Reusable());
  EXPECT_TRUE(conn->Exec(ctx, insert, {"e", 5}));
}

// A statement marked prepared is parsed once per connection and then only executed; a pipeline
// that fails around a prepare leaves the connection able to run the statement again.
TEST_F(ConnTest, PreparedStatementsAreParsedOncePerConnection) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE p (k text PRIMARY KEY, n bigint)"));
  const std::string_view insert = "INSERT INTO p VALUES ($1, $2)";
  const std::string_view bump = "UPDATE p SET n = n + $2 WHERE k = $1";
  // Counts the named prepared statements of this session. The view shows just the session that
  // asks, so the query must run on `conn` itself.
  const auto prepared = [&] {
    return conn->Query(ctx, "SELECT statement FROM pg_prepared_statements ORDER BY prepare_time, name")
        .value()
        .Size();
  };
  // `insert` appears twice as prepared but may be parsed once, even within one pipeline. The plain
  // count between the two inserts must see 1 row, and `bump` raises "a" from 1 to 11.
  auto done = conn->Pipeline(ctx, std::vector<Statement>{{insert, {"a", 1}, true},
                                                         {"SELECT count(*) FROM p", {}},
                                                         {insert, {"b", 2}, true},
                                                         {bump, {"a", 10}, true},
                                                         {"SELECT k, n FROM p ORDER BY k", {}}});
  ASSERT_TRUE(done) << done.error().Message();
  // Five statements give five results: the replies to the prepares sent along with them take no
  // place in the list.
  ASSERT_EQ(done->size(), 5u);
  EXPECT_EQ((*done)[0].CommandTag(), "INSERT 0 1");
  EXPECT_EQ((*done)[1][0].At<int64_t>(0).value(), 1);
  EXPECT_EQ((*done)[2].CommandTag(), "INSERT 0 1");
  EXPECT_EQ((*done)[3].CommandTag(), "UPDATE 1");
  ASSERT_EQ((*done)[4].Size(), 2u);
  EXPECT_EQ((*done)[4][0].Get<int64_t>("n").value(), 11);
  // `insert` and `bump`; the statements not marked prepared leave no named statement behind.
  EXPECT_EQ(prepared(), 2u);
  ASSERT_TRUE(conn->Pipeline(ctx, std::vector<Statement>{{insert, {"c", 3}, true}}));
  EXPECT_EQ(prepared(), 2u) << "a statement once prepared is not prepared again";

  // A prepare skipped after an earlier failure, and one made before a later failure: either way
  // the statement runs afterwards.
  const std::string_view remove = "DELETE FROM p WHERE k = $1";
  const std::string_view rename = "UPDATE p SET k = $2 WHERE k = $1";
  // The division fails first, so the server skips the prepare of `remove`, and the connection must
  // not remember it as prepared. In the next pipeline `rename` is prepared before the failure. A
  // rollback does not undo a prepare, so that name still exists on the server, and preparing it
  // again would be an error.
  EXPECT_FALSE(conn->Pipeline(ctx, std::vector<Statement>{{"SELECT 1/0", {}}, {remove, {"c"}, true}}));
  EXPECT_FALSE(conn->Pipeline(ctx, std::vector<Statement>{{rename, {"b", "x"}, true}, {"SELECT 1/0", {}}}));
  auto again = conn->Pipeline(ctx, std::vector<Statement>{{remove, {"c"}, true}, {rename, {"b", "x"}, true}});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0].CommandTag(), "DELETE 1");
  EXPECT_EQ((*again)[1].CommandTag(), "UPDATE 1");

  // A statement the server cannot parse fails like an unprepared one.
  auto bad = conn->Pipeline(ctx, std::vector<Statement>{{"INSERT INTO p VALUES (", {}, true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(SQLState(bad.error()), "42601") << bad.error().Message();
  EXPECT_TRUE(conn->Reusable());
  // "c" was deleted and "b" renamed to "x", which leaves "a" and "x".
  EXPECT_EQ(count("p"), 2);
}

TEST_F(ConnTest, ExecInTxLandsEveryStatementOrNone) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE p (k text PRIMARY KEY)"));
  const std::string_view insert = "INSERT INTO p VALUES ($1)";
  auto done = ExecInTx(ctx, *conn, {{insert, {"a"}}, {insert, {"b"}}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->size(), 2u);
  EXPECT_EQ(count("p"), 2);

  // One failing batch and the SQLSTATE it must end with.
  struct Case {
    const char* name;
    std::vector<Statement> stmts;
    std::string sqlState;  // "" for a failure before anything is sent
  };
  // Each batch starts with an insert of "c" that would succeed alone, so an unchanged count of 2
  // proves that earlier statements are undone too. The last two fail on the client because of a
  // NUL inside "x\0y" (length 3), so there is no server error to give a SQLSTATE.
  const Case cases[] = {
      {"a duplicate in the middle", {{insert, {"c"}}, {insert, {"a"}}, {insert, {"d"}}}, "23505"},
      {"a failing last statement", {{insert, {"c"}}, {"SELECT 1/0", {}}}, "22012"},
      {"a value that cannot be sent",
       {{insert, {"c"}}, {"INSERT INTO p SELECT unnest($1::text[])", {Param::TextArray(std::vector<std::string>{std::string("x\0y", 3)})}}},
       ""},
      {"a text scalar holding a NUL byte", {{insert, {"c"}}, {insert, {std::string("x\0y", 3)}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = ExecInTx(ctx, *conn, c.stmts);
    ASSERT_FALSE(failed);
    EXPECT_EQ(SQLState(failed.error()), c.sqlState) << failed.error().Message();
    EXPECT_EQ(count("p"), 2);
    EXPECT_TRUE(conn->Reusable()) << "the failed transaction is rolled back";
  }
}

TEST_F(ConnTest, BeginAndCommitSentInsidePipelinesLandEveryStatementOrNone) {
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE p (k text PRIMARY KEY)"));
  const std::string_view insert = "INSERT INTO p VALUES ($1)";
  // now() is fixed at the start of a transaction, so equal values from two round trips prove that
  // both ran in the same one.
  const std::string_view backend = "SELECT pg_backend_pid(), now()";
  {
    auto begun = Tx::BeginPipeline(ctx, *conn, std::vector<Statement>{{insert, {"a"}}, {backend, {}}});
    ASSERT_TRUE(begun) << begun.error().Message();
    // References into `begun`, which has to outlive them. `rows` has the results of the two given
    // statements and none for the BEGIN sent ahead of them.
    auto& [tx, rows] = *begun;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].CommandTag(), "INSERT 0 1");
    EXPECT_EQ(rows[1].One()->At<int64_t>(0).value(), conn->BackendPID());
    EXPECT_TRUE(conn->InTransaction());
    // The statements of the second round trip see the first's and share its transaction time.
    auto done = tx.CommitPipeline(ctx, {{insert, {"b"}}, {"SELECT count(*), now() FROM p", {}}});
    ASSERT_TRUE(done) << done.error().Message();
    ASSERT_EQ(done->size(), 2u);
    EXPECT_EQ((*done)[1].One()->At<int64_t>(0).value(), 2);
    EXPECT_EQ((*done)[1].One()->At<std::string>(1).value(), rows[1].One()->At<std::string>(1).value());
    EXPECT_FALSE(tx.Active());
    // The Tx is finished, so a second commit fails even with nothing to send.
    EXPECT_FALSE(tx.CommitPipeline(ctx, {}));
  }
  EXPECT_EQ(count("p"), 2);

  // A failure in either round trip lands nothing and leaves the connection fit for reuse.
  auto failedBegin = Tx::BeginPipeline(ctx, *conn, std::vector<Statement>{{insert, {"c"}}, {insert, {"a"}}});
  // No Tx is returned here, so nobody else could end the transaction: BeginPipeline must roll back
  // itself before it reports the error.
  ASSERT_FALSE(failedBegin);
  EXPECT_EQ(SQLState(failedBegin.error()), "23505");
  EXPECT_TRUE(conn->Reusable());
  {
    auto begun = Tx::BeginPipeline(ctx, *conn, std::vector<Statement>{{insert, {"c"}}});
    ASSERT_TRUE(begun) << begun.error().Message();
    auto failedCommit = begun->first.CommitPipeline(ctx, {{insert, {"d"}}, {"SELECT 1/0", {}}});
    ASSERT_FALSE(failedCommit);
    EXPECT_EQ(SQLState(failedCommit.error()), "22012");
    // Checked while `begun` is still alive, so it is CommitPipeline that rolled back, not the
    // destructor.
    EXPECT_TRUE(conn->Reusable());
  }
  {
    // A transaction dropped between the two round trips is rolled back.
    auto begun = Tx::BeginPipeline(ctx, *conn, std::vector<Statement>{{insert, {"e"}}});
    ASSERT_TRUE(begun) << begun.error().Message();
  }
  EXPECT_TRUE(conn->Reusable());
  EXPECT_EQ(count("p"), 2);
  {
    // A commit the server turns into a rollback (a deferred check failing at COMMIT).
    ASSERT_TRUE(conn->ExecScript(ctx, "CREATE TABLE q (k int, CONSTRAINT u UNIQUE (k) DEFERRABLE INITIALLY DEFERRED)"));
    // A deferred constraint is checked at COMMIT, so both inserts of 1 succeed and the commit
    // itself fails. The caller must get the server's 23505 from that last step, although each
    // statement it passed had gone through.
    auto begun = Tx::BeginPipeline(ctx, *conn, std::vector<Statement>{{"INSERT INTO q VALUES (1)", {}}});
    ASSERT_TRUE(begun) << begun.error().Message();
    auto refused = begun->first.CommitPipeline(ctx, {{"INSERT INTO q VALUES (1)", {}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(SQLState(refused.error()), "23505") << refused.error().Message();
    EXPECT_TRUE(conn->Reusable());
    EXPECT_EQ(count("q"), 0);
  }
}

}  // namespace
}  // namespace vesk::common::pgdb
