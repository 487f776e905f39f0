/*
 * Checks the life of message rows: the UIDs they get, what goes with them on deletion, and how
 * GetInfo fills in a missing one. The tests write through AddInfo, DelInfo and the msg functions,
 * then compare the results with plain SQL on the same connection, so that a wrong row shows even
 * when the return value is right.
 */
#include "internal/plugins/mailstorage/maildir/info/info.hpp"

#include <fstream>

#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"
#include "internal/plugins/mailstorage/maildir/sql/sql.hpp"
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"

namespace vesk::plugins::mailstorage::maildir::info {
namespace {

using testfixture::Rows;

class InfoTest : public testfixture::IndexTest {};

// UIDs are never reused: UIDNEXT stays above the largest UID ever given.
TEST_F(InfoTest, UidsGrowPastDeletedRows) {
  Conn conn = open();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(AddInfo(ctx, conn, fmt::format("170000000{}.0-m", i), 1700000000 + i, 100 * i), uint64_t(i));
  }
  // The usage is the sum of the stored sizes, 100 + 200 + 300.
  EXPECT_EQ(sql::MboxUsage(ctx, conn), 600);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(DelInfo(ctx, conn, fmt::format("170000000{}.0-m", i)));
  ASSERT_TRUE(DelInfo(ctx, conn, "1700000009.0-m"));  // no such row: no error
  EXPECT_EQ(msg::MsgCount(ctx, conn), 0u);
  // The table is empty here, so a UIDNEXT taken from the largest remaining UID would fall back; it
  // has to stay at 4.
  EXPECT_EQ(uids::UidNext(ctx, conn), 4u);
  EXPECT_EQ(AddInfo(ctx, conn, "1700000004.0-m", 1700000004, 1), 4u);
  EXPECT_EQ(uids::UidNext(ctx, conn), 5u);
  EXPECT_EQ(AddInfo(ctx, conn, "1700000004.0-m", 5, 5), 4u);  // present: kept as it was
  EXPECT_EQ(rows(conn, "select uid, time, size from info"), (Rows{{"4", "1700000004", "1"}}));
  expectSound(conn);
}

// Deleting a message row takes its sequence-number, structure and envelope rows with it; the
// cached strings are written once.
TEST_F(InfoTest, DeletingARowCascadesAndCachedStringsStay) {
  Conn conn = open();
  const uint64_t a = AddInfo(ctx, conn, "1.0-a", 1, 1).value();
  const uint64_t b = AddInfo(ctx, conn, "2.0-b", 2, 2).value();
  ASSERT_TRUE(conn.Exec(ctx, "insert into num_uid_map(num, uid) values (1, ?), (2, ?)", {a, b}));
  for (const uint64_t uid : {a, b}) {
    ASSERT_TRUE(msg::SetMsgStruct(ctx, conn, uid, "short", "full"));
    ASSERT_TRUE(msg::SetMsgEnvelope(ctx, conn, uid, "env"));
  }
  // Setting the strings again succeeds but changes nothing, as the reads below show.
  ASSERT_TRUE(msg::SetMsgStruct(ctx, conn, a, "other", "other"));
  ASSERT_TRUE(msg::SetMsgEnvelope(ctx, conn, a, "other"));
  EXPECT_EQ(msg::GetMsgStruct(ctx, conn, a), (msg::MsgStruct{"short", "full"}));
  EXPECT_EQ(msg::GetMsgEnvelope(ctx, conn, a), "env");

  ASSERT_TRUE(DelInfo(ctx, conn, "1.0-a"));
  for (const auto* table : {"num_uid_map", "structure", "envelope"}) {
    // The message's UID is in "uid" in the sequence-number table and in "info_id" in the other
    // two. The string_view makes the comparison one of text; `table` is a plain pointer. Only b's
    // row may remain.
    const std::string col = std::string_view(table) == "num_uid_map" ? "uid" : "info_id";
    EXPECT_EQ(rows(conn, fmt::format("select {} from {}", col, table)), (Rows{{std::to_string(b)}})) << table;
  }
  EXPECT_EQ(msg::GetMsgStruct(ctx, conn, a), std::nullopt);
  EXPECT_EQ(msg::GetMsgEnvelope(ctx, conn, a), std::nullopt);
  expectSound(conn);
}

// The file has CRLF line ends throughout, so the stored size is its plain length: 12 + 2 + 6 = 20.
TEST_F(InfoTest, GetInfoAddsAMissingRowFromTheFile) {
  Conn conn = open();
  const std::string file = (dir / "msg").string();
  std::ofstream(file) << "Subject: x\r\n\r\nbody\r\n";  // 20 bytes

  EXPECT_EQ(GetInfo(ctx, conn, "1700000000.5-abc", file), (MsgRow{1, 1700000000, 20}));
  // The path does not exist, yet the call succeeds: the row added above answers before any file is
  // looked at.
  EXPECT_EQ(GetInfo(ctx, conn, "1700000000.5-abc", (dir / "gone").string()), (MsgRow{1, 1700000000, 20}));

  struct Bad {
    std::string mid, path, error;
  };
  // The first three use the existing file, so that they get past lstat and fail on the mid; the
  // last has a good mid and fails on the file. Twenty nines exceed the int64_t maximum, which has
  // 19 digits.
  for (const Bad& c : {Bad{"abc.5-x", file, "parsing \"abc\": invalid syntax"},
                       Bad{"-x", file, "parsing \"-x\": invalid syntax"},
                       Bad{"99999999999999999999.1-x", file, "value out of range"},
                       Bad{"1700000001.0-y", (dir / "gone").string(), "No such file or directory"}}) {
    auto got = GetInfo(ctx, conn, c.mid, c.path);
    ASSERT_FALSE(got) << c.mid;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
  }
  // Still the one row from the first call: none of the four failures added any.
  EXPECT_EQ(rows(conn, "select uid, mid, time, size from info"), (Rows{{"1", "1700000000.5-abc", "1700000000", "20"}}));
  expectSound(conn);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::info
