/*
 * Checks folder indexes on real files: the schema and seed rows, what a second opening leaves
 * alone, when the vacuum falls due, and paths with URI characters. The schema is compared as the
 * sqlite3 program prints it, so the check does not rely on the connection under test. Time is set
 * through sql::SetClock, which must happen before open, because the opening reads the clock for
 * the seed row and for the vacuum check.
 */
#include "internal/plugins/mailstorage/maildir/mbox/info_db.hpp"

#include <fstream>
#include <sstream>

#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"
#include "internal/plugins/mailstorage/maildir/sql/sql.hpp"
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using common::sqlitedb::Conn;
using testfixture::Rows;

// The path starts at VESK_SOURCE_DIR, or at the working directory when that is unset. A function
// that returns a value cannot use ASSERT, so a missing file is reported and reading goes on with
// an empty result.
std::string readTestdata(const std::string& name) {
  const char* root = std::getenv("VESK_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/internal/plugins/mailstorage/maildir/mbox/testdata/" + name);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What the sqlite3 shell's ".schema" prints for the database at `path`.
std::string shellSchema(const fs::path& path) {
  // The command goes through a shell, so the path has to be quoted.
  return testsupport::testmail::RunCommand("sqlite3 " + testsupport::testmail::ShellQuote(path.string()) +
                                                  " .schema");
}

class InfoDBTest : public testfixture::IndexTest {};

TEST_F(InfoDBTest, NewIndexHasTheSchemaAndSeedRows) {
  VESK_REQUIRE_PEER_FILE("/usr/bin/sqlite3", "sqlite3");
  sql::SetClock([] { return int64_t{1'700'000'000}; });
  {
    Conn conn = open();
    EXPECT_EQ(shellSchema(dir / "vesk_info.sqlite3"), readTestdata("info_schema.golden"));
    auto system = rows(conn, "select uidvalidity, vacuum_time from system");
    ASSERT_EQ(system.size(), 1u);
    // The value is random, so only its 32-bit range can be checked here. Further down it is
    // compared with what sql::UidValidity returns.
    EXPECT_LT(std::stoull(system[0][0]), 1ull << 32);
    EXPECT_EQ(system[0][1], "1700000000");
    EXPECT_EQ(rows(conn, "select msg_count, uid_next from num_uid_status_cache"), (Rows{{"0", "1"}}));
    EXPECT_EQ(rows(conn, "select sign, name from flags order by sign"),
              (Rows{{"D", "\\Draft"},
                    {"F", "\\Flagged"},
                    {"P", "$Forwarded"},
                    {"R", "\\Answered"},
                    {"S", "\\Seen"},
                    {"T", "\\Deleted"}}));
    EXPECT_EQ(rows(conn, "PRAGMA foreign_keys"), (Rows{{"1"}}));
    EXPECT_EQ(uids::UidNext(ctx, conn), 1u);
    EXPECT_EQ(msg::MsgCount(ctx, conn), 0u);
    EXPECT_EQ(sql::MboxUsage(ctx, conn), 0);
    EXPECT_EQ(sql::UidValidity(ctx, conn), std::stoull(system[0][0]));
    expectSound(conn);
  }

  // Opening again (an hour later, two connections at once) seeds nothing more.
  sql::SetClock([] { return int64_t{1'700'003'600}; });
  // One hour is well within the vacuum period of 43200 seconds, so the whole system row,
  // vacuum_time included, must stay as it was.
  const Rows before = [&] {
    Conn c = open();
    return rows(c, "select * from system");
  }();
  // Both connections stay open together, so the second opening runs its seeding checks while the
  // first still holds the index.
  Conn a = open();
  Conn b = open();
  EXPECT_EQ(rows(b, "select * from system"), before);
  EXPECT_EQ(rows(a, "select count(*) from num_uid_status_cache"), (Rows{{"1"}}));
  EXPECT_EQ(rows(a, "select count(*) from flags"), (Rows{{"6"}}));
  expectSound(a);
}

// VACUUM is due strictly after 43200 seconds; a vacuum leaves no free pages behind.
TEST_F(InfoDBTest, VacuumRunsOnceTheTwelveHoursArePast) {
  constexpr int64_t t0 = 1'700'000'000;
  sql::SetClock([] { return t0; });
  {
    Conn conn = open();
    // Three rows of 10000 bytes fill several pages, and dropping the table puts them on SQLite's
    // freelist, where they stay until a vacuum.
    ASSERT_TRUE(conn.ExecScript(ctx, "create table junk (x); insert into junk select zeroblob(10000) from "
                                     "(select 1 union select 2 union select 3); drop table junk;"));
    // If nothing were free at the start, an empty freelist later would not show that a vacuum had
    // run.
    ASSERT_NE(rows(conn, "PRAGMA freelist_count"), (Rows{{"0"}}));
  }
  struct Case {
    int64_t now;
    std::string vacuumTime;
    bool freed;
  };
  // Both cases use the same index, so their order counts. At 1700043200, exactly 43200 seconds on,
  // nothing happens and the free pages remain. At 1700043201 the vacuum runs, and that time is
  // stored as the new vacuum_time.
  for (const Case& c : {Case{t0 + sql::vacuumPeriodSec, std::to_string(t0), false},
                       Case{t0 + sql::vacuumPeriodSec + 1, std::to_string(t0 + sql::vacuumPeriodSec + 1), true}}) {
    sql::SetClock([&] { return c.now; });
    Conn conn = open();
    EXPECT_EQ(rows(conn, "select vacuum_time from system"), (Rows{{c.vacuumTime}})) << c.now;
    EXPECT_EQ(rows(conn, "PRAGMA freelist_count") == (Rows{{"0"}}), c.freed) << c.now;
    expectSound(conn);
  }
}

// The path goes into the URI percent-encoded: "?", "#" and "%" in a folder name would otherwise
// start URI parameters and open the index of another folder.
TEST_F(InfoDBTest, FolderNamesWithURICharactersOpenTheirOwnIndex) {
  const fs::path plain = dir / ".a";
  // Unencoded, the path would end at ".a", mode=memory would ask for a database in memory, "#"
  // would begin a fragment and "%41" would be read as "A".
  const fs::path odd = dir / ".a?mode=memory#b%41";
  fs::create_directories(plain);
  fs::create_directories(odd);
  {
    Conn a = open(plain);
    Conn b = open(odd);
    ASSERT_TRUE(info::AddInfo(ctx, b, "1700000000.1-x", 1700000000, 10));
    // Both indexes are open at once, so a row added through one would be counted here if they
    // shared a file.
    EXPECT_EQ(msg::MsgCount(ctx, a), 0u);
  }
  // Both connections are closed by now. Finding the message again shows that it was written to
  // disk and not to a database in memory.
  Conn again = open(odd);
  EXPECT_EQ(msg::MsgCount(ctx, again), 1u);
  EXPECT_TRUE(fs::exists(odd / "vesk_info.sqlite3"));
  EXPECT_TRUE(fs::exists(plain / "vesk_info.sqlite3"));
  EXPECT_FALSE(fs::exists(dir / ".a?mode=memory"));

  // Opening creates a missing index file but not its directory.
  auto missing = GetInfoDB(ctx, (dir / "no such folder").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("unable to open database file"), std::string::npos)
      << missing.error().Message();
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
