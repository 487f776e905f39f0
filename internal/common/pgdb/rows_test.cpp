// Reading column values: timestamps in the server's ISO form, and bytea and timestamps read from
// a database whose own defaults are another DateStyle and a time zone east of UTC.
#include "internal/common/pgdb/rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/ident.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::common::pgdb {
namespace {

TEST(ParseTimestampTest, ServerForms) {
  // The expected instant is the wall clock read as UTC minus the offset: +05:30 takes 19800
  // seconds off, and -03 adds 10800.
  const struct {
    std::string_view text;
    int64_t unixNano;
    int32_t offset;
  } cases[] = {
      {"1970-01-01 00:00:00", 0, 0},
      {"2024-02-29 13:04:05.123456", 1709211845123456000, 0},
      {"2024-02-29 13:04:05.5+05:30", 1709211845500000000 - 19800'000'000'000, 19800},
      {"2024-02-29 13:04:05-03", 1709211845000000000 + 10800'000'000'000, -10800},
      {"1850-01-01 05:53:28+05:53:28", -3786825600'000'000'000, 21208},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->UnixNano(), c.unixNano) << c.text;
    // Checked apart from the instant, since one instant can be written with many offsets.
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
  }
  // Around the year 1 (too early for nanoseconds in 64 bits): 1 BC is year 0.
  EXPECT_TRUE(ParseTimestamp("0001-01-01 00:00:00+00").value().IsZero());
  auto bc = ParseTimestamp("0001-12-31 23:59:59 BC");
  ASSERT_TRUE(bc) << bc.error().Message();
  EXPECT_EQ(bc->Unix(), timeutil::Time::kZeroUnixSeconds - 1);

  // These fail at different steps: no leading digits, a day the calendar lacks, T in place of the
  // space, a one-digit offset, hour 24, a point with no digits after it, and a two-digit first
  // field.
  for (std::string_view bad : {"infinity", "-infinity", "", "2024-02-30 00:00:00", "2024-01-01T00:00:00Z",
                               "2024-01-01 00:00:00+5", "2024-01-01 24:00:00", "2024-01-01 00:00:00.", "17/12/2026"}) {
    auto t = ParseTimestamp(bad);
    ASSERT_FALSE(t) << bad;
    // The message quotes the whole input, even when part of it had already been consumed.
    EXPECT_EQ(trace::UnTrace(t.error()).Message(), fmt::format("cannot read \"{}\" as a timestamp", bad));
  }
}

class RowsTest : public testsupport::pgtest::DatabaseTest {};

// The server computes each instant as an integer count of microseconds, which gives a reference
// that does not depend on the text form being parsed.
TEST_F(RowsTest, ByteaAndTimestampsWhateverTheDatabaseDefaults) {
  const Context ctx = Context::Background();
  auto admin = Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(admin) << admin.error().Message();
  // ALTER DATABASE takes no bound parameters, so the name is quoted and formatted into the
  // statement.
  const std::string dbName = QuoteIdentifier(db->Name()).value();
  for (const char* set : {"DateStyle = 'SQL, DMY'", "TimeZone = 'Asia/Kolkata'"}) {
    ASSERT_TRUE(admin->Exec(ctx, fmt::format("ALTER DATABASE {} SET {}", dbName, set)));
  }
  // A connection made after the change gets the database's defaults, except DateStyle.
  auto conn = Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto shown = conn->Query(ctx, "SELECT current_setting('DateStyle') AS ds, current_setting('TimeZone') AS tz");
  ASSERT_TRUE(shown) << shown.error().Message();
  const std::string dateStyle = shown->One()->Get<std::string>("ds").value();
  // Only the output style before the comma matters to the parser; the field order after it is left
  // unchecked.
  EXPECT_TRUE(dateStyle.starts_with("ISO")) << dateStyle;
  EXPECT_EQ(shown->One()->Get<std::string>("tz").value(), "Asia/Kolkata");

  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE t (tz timestamptz, ts timestamp, b bytea)"));
  std::string allBytes;
  // Covers all 256 byte values, including zero and the backslash.
  for (int c = 255; c >= 0; --c) allBytes += static_cast<char>(c);
  // In 1850 and 44 BC Kolkata's offset includes seconds, and the last value falls on 1 March in
  // UTC.
  for (const char* v : {"2026-12-17 09:15:42.123456+00", "1850-06-01 12:00:00+00", "0044-03-15 12:00:00+00 BC",
                        "2000-02-29 23:59:59.999999-08"}) {
    // AT TIME ZONE 'UTC' turns the instant into a UTC wall clock without an offset, so both
    // columns stand for the same moment.
    ASSERT_TRUE(conn->Exec(ctx, "INSERT INTO t VALUES ($1, $1::timestamptz AT TIME ZONE 'UTC', $2)",
                           {v, Param::Bytea(allBytes)}));
  }
  auto rows = conn->Query(ctx,
                          "SELECT tz, ts, b, tz::text AS tz_text, (extract(epoch FROM tz) * 1000000)::bigint AS tz_us, "
                          "(extract(epoch FROM ts) * 1000000)::bigint AS ts_us, encode(b, 'hex') AS hex FROM t");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->Size(), 4u);
  for (const Row row : *rows) {
    const int64_t tzUs = row.Get<int64_t>("tz_us").value();
    auto tz = row.Get<timeutil::Time>("tz");
    ASSERT_TRUE(tz) << tz.error().Message();
    // Compared in microseconds, the server's resolution; 44 BC is out of reach for nanoseconds in
    // 64 bits.
    EXPECT_EQ(tz->Unix() * 1'000'000 + tz->Nanosecond() / 1000, tzUs) << row.Get<std::string>("tz_text").value();
    EXPECT_NE(tz->OffsetSeconds(), 0);  // Kolkata's offset, as the server wrote it
    auto ts = row.Get<timeutil::Time>("ts");
    ASSERT_TRUE(ts) << ts.error().Message();
    EXPECT_EQ(ts->Unix() * 1'000'000 + ts->Nanosecond() / 1000, row.Get<int64_t>("ts_us").value());
    EXPECT_EQ(*ts, *tz);  // the UTC wall clock, read as UTC
    // Reading as std::string or as Bytea gives the same raw bytes, while hex is a text column and
    // keeps its two digits per byte, 512 in all.
    EXPECT_EQ(row.Get<std::string>("b").value(), allBytes);
    EXPECT_EQ(row.Get<Bytea>("b").value().bytes, allBytes);
    EXPECT_EQ(row.Get<std::string>("hex").value().size(), 512u);
  }
}

TEST_F(RowsTest, TextGivesTheServersFormThatBindsBackUnchanged) {
  const Context ctx = Context::Background();
  auto conn = Conn::Connect(ctx, db->ConnConfig());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE t (b bytea, v tsvector, a smallint[], n text)"));
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the string at
  // once.
  ASSERT_TRUE(conn->Exec(ctx, "INSERT INTO t VALUES ($1, to_tsvector('simple', 'a b a'), '{1,NULL,3}', NULL)",
                         {Param::Bytea(std::string("\0\xff\\", 3))}));
  auto rows = conn->Query(ctx, "SELECT b, v, a, n FROM t");
  ASSERT_TRUE(rows) << rows.error().Message();
  const Row row = (*rows)[0];
  EXPECT_EQ(row.Text(0).value(), std::optional<std::string_view>("\\x00ff5c"));
  // The word a stands at positions 1 and 3, and b at 2.
  EXPECT_EQ(row.Text(1).value(), std::optional<std::string_view>("'a':1,3 'b':2"));
  EXPECT_EQ(row.Text(2).value(), std::optional<std::string_view>("{1,NULL,3}"));
  EXPECT_EQ(row.Text(3).value(), std::nullopt);
  // The columns are 0 to 3, so 4 is an error, unlike the NULL in column 3, which succeeds with an
  // empty optional.
  EXPECT_FALSE(row.Text(4));

  // Bound back untyped, each text reads as the column's type again.
  Params back;
  for (int c = 0; c < 4; ++c) back.push_back(Param(row.Text(c).value()));
  ASSERT_TRUE(conn->Exec(ctx, "INSERT INTO t VALUES ($1, $2, $3, $4)", back));
  // GROUP BY treats NULLs as equal, so two identical rows form one group with count 2; a value
  // changed on the way back would make a second group.
  auto groups = conn->Query(ctx, "SELECT count(*) FROM t GROUP BY b, v, a, n");
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->Size(), 1u);
  EXPECT_EQ((*groups)[0].At<int64_t>(0).value(), 2);
}

}  // namespace
}  // namespace vesk::common::pgdb
