// The query objects against the test server, in a database whose defaults are DateStyle
// 'SQL, DMY' and a time zone east of UTC, over a users/emails pair shaped as the PostgreSQL user
// directory's.
#include "internal/common/dbi/pgpool/pgpool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/directory.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::common::dbi::pgpool::testrecords {
// A global-address-list user: its alternate addresses are never read from a row.
struct GALUser {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  // Left out of the column list below, so a result that has this column is refused instead of
  // filling it.
  records::NullableList<std::string> AlternateEmails;
};
}  // namespace vesk::common::dbi::pgpool::testrecords

// RowMapper looks a result's column up in this tuple by name and writes through the member pointer
// beside it. The specialization has to stand in a namespace that encloses records, which is why
// the record's own namespace is closed first, and it has to come before the first use of
// Struct<GALUser>.
template <>
struct vesk::common::records::RecordColumns<vesk::common::dbi::pgpool::testrecords::GALUser> {
  using R = vesk::common::dbi::pgpool::testrecords::GALUser;
  static constexpr auto value = std::tuple{
      Column{"id", &R::ID},
      Column{"email", &R::Email},
      Column{"display_name", &R::DisplayName},
  };
};

namespace vesk::common::dbi::pgpool {
namespace {

using testrecords::GALUser;
using vesk::types::User;

// The tests lean on this data. The quotas 0, 7 and 100 are all different, so ordering by quota
// gives Bob, Cy, Ann without ties. Ann's alternate addresses go in as a2 before a1, so a sorted
// list shows that the ORDER BY of the query was applied and not the insertion order.
constexpr std::string_view kSchema = R"(
CREATE TABLE users (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), password text NOT NULL,
  display_name text NOT NULL, quota bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(), updated_at timestamptz NOT NULL DEFAULT now());
CREATE TABLE emails (email text PRIMARY KEY, main bool NOT NULL DEFAULT false,
  user_id uuid REFERENCES users (id) ON DELETE CASCADE, created_at timestamptz NOT NULL DEFAULT now());
INSERT INTO users (id, password, display_name, quota) VALUES
  ('00000000-0000-0000-0000-00000000000a', 'hash-a', 'Ann', 100),
  ('00000000-0000-0000-0000-00000000000b', 'hash-b', 'Bob', 0),
  ('00000000-0000-0000-0000-00000000000c', 'hash-c', 'Cy', 7);
INSERT INTO emails (email, main, user_id) VALUES
  ('ann@example.org', true, '00000000-0000-0000-0000-00000000000a'),
  ('a2@example.org', false, '00000000-0000-0000-0000-00000000000a'),
  ('a1@example.org', false, '00000000-0000-0000-0000-00000000000a'),
  ('bob@example.org', true, '00000000-0000-0000-0000-00000000000b'),
  ('cy@example.org', true, '00000000-0000-0000-0000-00000000000c');
)";

// The users with their main address and their alternate addresses (NULL when none), by address.
constexpr std::string_view kUsers =
    "SELECT u.id, e.email, u.display_name, u.quota, "
    "(SELECT array_agg(a.email ORDER BY a.email) FROM emails a WHERE a.user_id = u.id AND NOT a.main) "
    "AS alternate_emails FROM users u JOIN emails e ON e.user_id = u.id AND e.main ORDER BY e.email";

class PgpoolTest : public testsupport::pgtest::PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();  // the pool connects on first use, after the database's defaults are set
    // A failed assertion or a skip in the base class only leaves the base's SetUp, so it has to be
    // looked for here, before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = pgdb::Conn::Connect(ctx, db->ConnConfig());
    ASSERT_TRUE(admin) << admin.error().Message();
    // ALTER DATABASE takes no bound parameters, so the name goes into the text as a quoted
    // identifier.
    const std::string name = pgdb::QuoteIdentifier(db->Name()).value();
    // Such defaults apply to sessions that start afterwards. A pool connection opened before this
    // point would keep the old ones, and the admin connection itself is not changed by them.
    ASSERT_TRUE(admin->Exec(ctx, fmt::format("ALTER DATABASE {} SET DateStyle = 'SQL, DMY'", name)));
    ASSERT_TRUE(admin->Exec(ctx, fmt::format("ALTER DATABASE {} SET TimeZone = 'Asia/Kolkata'", name)));
    ASSERT_TRUE(admin->ExecScript(ctx, kSchema));
  }

  // Gives 0 for an error without a trace, so that the tests can compare how many lines each path
  // adds.
  static size_t traceLines(const Error& err) {
    const auto* traced = trace::AsTraced(err);
    return traced ? traced->Lines().size() : 0;
  }
};

TEST_F(PgpoolTest, StructReadsRecordsByColumnName) {
  auto users = Struct<User>(*pool).Query(ctx, kUsers);
  ASSERT_TRUE(users) << users.error().Message();
  // By address the order is Ann, Bob, Cy. array_agg over no rows gives NULL and not an empty
  // array, so Bob and Cy have no list at all.
  const std::vector<User> want = {
      {"00000000-0000-0000-0000-00000000000a", "ann@example.org", "", "Ann",
       std::vector<std::string>{"a1@example.org", "a2@example.org"}, 100},
      {"00000000-0000-0000-0000-00000000000b", "bob@example.org", "", "Bob", std::nullopt, 0},
      {"00000000-0000-0000-0000-00000000000c", "cy@example.org", "", "Cy", std::nullopt, 7},
  };
  EXPECT_EQ(*users, want);  // no password column: the password stays empty

  // A result without rows still describes its columns, so the mapper is built and "id" is matched
  // before the empty list comes back.
  auto none = Struct<User>(*pool).Query(ctx, "SELECT id FROM users WHERE false");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto ids = Slice<std::string>(*pool).Query(ctx, "SELECT email FROM emails WHERE user_id = $1 ORDER BY email",
                                             {"00000000-0000-0000-0000-00000000000a"});
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a1@example.org", "a2@example.org", "ann@example.org"}));
  auto quotas = Slice<int64_t>(*pool).Query(ctx, "SELECT quota FROM users ORDER BY quota");
  ASSERT_TRUE(quotas) << quotas.error().Message();
  EXPECT_EQ(*quotas, (std::vector<int64_t>{0, 7, 100}));
}

TEST_F(PgpoolTest, StructFailures) {
  // A column the record leaves without a field.
  auto gal = Struct<GALUser>(*pool).Query(ctx, kUsers);
  // The columns are matched from left to right and the first one without a field ends the search:
  // id, email and display_name are found, quota is not, and alternate_emails is never reached.
  ASSERT_FALSE(gal);
  EXPECT_EQ(trace::UnTrace(gal.error()).Message(), "no field of the record for the column \"quota\"");
  // With quota gone from the query, alternate_emails is the column that fails. The struct has a
  // member for it, but only the entries of RecordColumns count.
  auto galNoQuota = Struct<GALUser>(*pool).Query(
      ctx, "SELECT u.id, u.display_name, ARRAY['x'] AS alternate_emails FROM users u");
  ASSERT_FALSE(galNoQuota);
  EXPECT_EQ(trace::UnTrace(galNoQuota.error()).Message(), "no field of the record for the column \"alternate_emails\"");
  auto galOK = Struct<GALUser>(*pool).Query(ctx, "SELECT u.id, u.display_name FROM users u ORDER BY u.quota");
  ASSERT_TRUE(galOK) << galOK.error().Message();
  // Bob has the lowest quota, 0, and so comes first.
  EXPECT_EQ(galOK->at(0).DisplayName, "Bob");
  EXPECT_FALSE(galOK->at(0).AlternateEmails);

  // Each statement runs without an error and its column has a field in User, so the failure comes
  // from converting the value: a NULL for a field that is not optional, text that is not a number,
  // and a NULL inside an array.
  const struct {
    const char* sql;
    std::string want;
  } bad[] = {
      {"SELECT NULL::text AS email", "column \"email\" is NULL"},
      {"SELECT 'many' AS quota", "column \"quota\": cannot read \"many\" as an integer"},
      {"SELECT ARRAY['a', NULL] AS alternate_emails", "column \"alternate_emails\": array holds a NULL element"},
  };
  for (const auto& c : bad) {
    auto all = Struct<User>(*pool).Query(ctx, c.sql);
    ASSERT_FALSE(all) << c.sql;
    EXPECT_EQ(trace::UnTrace(all.error()).Message(), c.want) << c.sql;
    auto one = Struct<User>(*pool).QueryOne(ctx, c.sql);
    ASSERT_FALSE(one) << c.sql;
    EXPECT_EQ(trace::UnTrace(one.error()).Message(), c.want) << c.sql;
    // Both calls meet the same conversion error in RowMapper::Read. Query wraps it in one more
    // trace line and QueryOne passes it on as it is, hence the difference of exactly one.
    EXPECT_EQ(traceLines(one.error()) + 1, traceLines(all.error())) << c.sql;  // QueryOne adds none
  }
  // The number of columns is checked before a row is read, so the types of the two columns play no
  // part.
  auto two = Slice<std::string>(*pool).Query(ctx, "SELECT email, main FROM emails");
  ASSERT_FALSE(two);
  EXPECT_EQ(trace::UnTrace(two.error()).Message(), "expected 1 column in the result, got 2");
}

TEST_F(PgpoolTest, QueryOne) {
  // The highest quota is 100, so no row matches.
  auto none = Struct<User>(*pool).QueryOne(ctx, "SELECT id FROM users WHERE quota > $1", {1000});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), pgdb::ErrNoRows);  // the shared value itself, without a trace line
  auto first = Struct<User>(*pool).QueryOne(ctx, "SELECT id, quota FROM users ORDER BY quota DESC");
  ASSERT_TRUE(first) << first.error().Message();
  // Ann has the highest quota and is the first of three rows. Only id and quota are in the result;
  // the other fields keep their zero value.
  EXPECT_EQ(*first, (User{"00000000-0000-0000-0000-00000000000a", "", "", "", std::nullopt, 100}));
  auto failed = Struct<User>(*pool).QueryOne(ctx, "SELECT id FROM no_such_table");
  ASSERT_FALSE(failed);
  // PostgreSQL's code for an undefined table, still readable through the trace lines.
  EXPECT_EQ(pgdb::SQLState(failed.error()), "42P01");
  EXPECT_GE(traceLines(failed.error()), 2u);  // where the server answered, and here
}

TEST_F(PgpoolTest, InsideATransaction) {
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Bob is the only user with quota 0, so one row changes, and ordering by quota still gives his
  // row first.
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE users SET display_name = 'Changed' WHERE quota = 0"));
  auto inside = Struct<User>(*pool).TxQueryOne(ctx, *tx, "SELECT display_name FROM users WHERE quota = 0");
  ASSERT_TRUE(inside) << inside.error().Message();
  EXPECT_EQ(inside->DisplayName, "Changed");
  auto all = Struct<User>(*pool).TxQuery(ctx, *tx, "SELECT display_name FROM users ORDER BY quota");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(0).DisplayName, "Changed");
  auto names = Slice<std::string>(*pool).TxQuery(ctx, *tx, "SELECT display_name FROM users ORDER BY quota");
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Changed", "Cy", "Ann"}));
  // Outside the transaction nothing changed yet.
  auto outside = Slice<std::string>(*pool).Query(ctx, "SELECT display_name FROM users ORDER BY quota");
  ASSERT_TRUE(outside) << outside.error().Message();
  // A plain SELECT does not wait for the row lock of the open update. It reads the last committed
  // version of the row, where the name is still Bob.
  EXPECT_EQ(outside->at(0), "Bob");
  auto none = Struct<User>(*pool).TxQueryOne(ctx, *tx, "SELECT id FROM users WHERE false");
  EXPECT_EQ(none.error(), pgdb::ErrNoRows);
}

TEST_F(PgpoolTest, EachRow) {
  std::vector<std::string> seen;
  // Made outside the callback so that the error that comes back can be compared with this very
  // value.
  auto stop = NewError("stop at the second row");
  auto st = Query(*pool).EachRow(ctx, "SELECT email FROM emails WHERE main ORDER BY email", {},
                                 [&](const pgdb::Row& row) -> Status {
                                   seen.push_back(row.Get<std::string>("email").value());
                                   if (seen.size() == 2) return Fail(stop);
                                   return {};
                                 });
  ASSERT_FALSE(st);
  EXPECT_EQ(seen, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
  EXPECT_TRUE(Is(st.error(), stop));
  // The error made by NewError has no line of its own here, so the one counted was added by the
  // walk.
  EXPECT_EQ(traceLines(st.error()), 1u);

  int calls = 0;
  // No row means no call and no error.
  auto empty = Query(*pool).EachRow(ctx, "SELECT 1 WHERE false", {}, [&](const pgdb::Row&) -> Status {
    ++calls;
    return {};
  });
  EXPECT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(calls, 0);

  // The server fails part-way through the rows (at g = 3).
  const char* divide = "SELECT 1/(3-g) AS n FROM generate_series(1,5) g";
  // Integer division gives 0 for g = 1 and 1 for g = 2, then g = 3 divides by zero. The callback
  // never fails, so the error can only be the server's.
  auto server = Query(*pool).EachRow(ctx, divide, {}, [&](const pgdb::Row&) -> Status { return {}; });
  ASSERT_FALSE(server);
  EXPECT_EQ(trace::UnTrace(server.error()).Message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_GE(traceLines(server.error()), 2u);
  // The rows computed before the failure are not handed out as a shorter list; the caller gets the
  // error alone.
  auto slice = Slice<int64_t>(*pool).Query(ctx, divide);
  ASSERT_FALSE(slice);
  EXPECT_EQ(pgdb::SQLState(slice.error()), "22012");
  EXPECT_GE(traceLines(slice.error()), 2u);
}

TEST_F(PgpoolTest, BytesAndTimesWhateverTheDatabaseDefaults) {
  // The query below selects every column, so each name here needs a field in BGTask, or the mapper
  // refuses the result.
  ASSERT_TRUE(pool->Exec(ctx,
                         "CREATE TABLE tasks (id text, data bytea, created_at timestamptz, updated_at timestamptz, "
                         "method text, module_id text, last_error text)"));
  // The length is given because a NUL follows the first 12 characters, and without it the string
  // would end there. The backslash, x and two zeros inside the quotes are four plain characters
  // that must not come back as one byte, and 0xff is not valid UTF-8.
  std::string bytes = std::string("{\"a\":\"\\x00\"}\0\xff\x01", 15);
  // The times cover microseconds, a NULL, a year BC and a date before 1970. In 1850 the database's
  // zone still kept local mean time, whose offset from UTC has seconds in it.
  ASSERT_TRUE(pool->Exec(ctx,
                         "INSERT INTO tasks VALUES ('t1', $1, '2026-12-17 09:15:42.123456+00', NULL, 'm', 'mod', ''), "
                         "('t2', '', '0044-03-15 12:00:00+00 BC', '1850-06-01 12:00:00+00', 'm', 'mod', 'x')",
                         {pgdb::Param::Bytea(bytes)}));
  auto tasks = Struct<vesk::types::BGTask>(*pool).Query(ctx, "SELECT * FROM tasks ORDER BY id");
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ(tasks->at(0).Data, bytes);
  EXPECT_EQ(tasks->at(1).Data, "");
  EXPECT_FALSE(tasks->at(0).UpdatedAt);
  ASSERT_TRUE(tasks->at(1).UpdatedAt);

  // The server's own count of seconds since 1970 depends on neither DateStyle nor time zone, so it
  // can judge the parsed times. The checks below take the rows as created_at and updated_at of t2,
  // then created_at of t1.
  auto epochs = Slice<std::string>(*pool).Query(
      ctx,
      "SELECT unnest(ARRAY[extract(epoch FROM created_at), extract(epoch FROM updated_at)])::text FROM tasks "
      "WHERE id = 't2' UNION ALL SELECT extract(epoch FROM created_at)::text FROM tasks WHERE id = 't1'");
  ASSERT_TRUE(epochs) << epochs.error().Message();
  // Pads to six digits, as the server prints them: 123456000 ns becomes .123456. Joining the two
  // parts with a dot also fits the negative counts here, because both old times fall on whole
  // seconds.
  const auto micros = [](const common::timeutil::Time& t) {
    std::string s = fmt::format("{}.{:06}", t.Unix(), t.Nanosecond() / 1000);
    return s;
  };
  EXPECT_EQ(micros(tasks->at(1).CreatedAt), epochs->at(0));
  EXPECT_EQ(micros(*tasks->at(1).UpdatedAt), epochs->at(1));
  EXPECT_EQ(micros(tasks->at(0).CreatedAt), epochs->at(2));
  // 5 * 3600 + 30 * 60 = 19800.
  EXPECT_EQ(tasks->at(0).CreatedAt.OffsetSeconds(), 19800);  // +05:30, the database's zone
}

}  // namespace
}  // namespace vesk::common::dbi::pgpool
