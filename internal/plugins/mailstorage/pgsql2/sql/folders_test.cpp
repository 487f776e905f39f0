// Folder, flag and subscription statements on a mailbox's tables made by MboxMigrate: expunge and
// truncation in both modes with the figures checked against counts of the rows, the next-UID rule,
// the races between expunges, truncations, folder and flag creation, and the edge cases.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/text_cut.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/uids.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgdb = common::pgdb;

// Forty lower-case hex digits, accepted as a prefix where "ABC" and "nope" in the tests below are
// refused. It starts with a digit, so table names made from it have to be quoted.
constexpr std::string_view kPrefix = "0123456789abcdef0123456789abcdef01234567";

// Gives each test one migrated mailbox with the default flags and an INBOX. The helpers write and
// read the tables with SQL of their own, so results can be compared with the rows themselves. They
// paste folder names into the statement text, so they suit plain names without quotes.
class FolderSQLTest : public StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    // Without a main pool there is nothing to set up; the tests make the same check and return at
    // once.
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('u@example.org', 'example.org', '{}')",
                     kPrefix));
    // Each test has a database of its own: the process must not remember the last one's tables.
    migrate::migratedState().DeleteMigrated(kPrefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, kPrefix);
    ASSERT_TRUE(st) << st.error().Message();
    // setFlag looks flag ids up by name, so the flags must exist before a test sets one; a missing
    // flag would append NULL to the array.
    ASSERT_TRUE(CreateDefaultFlags(ctx, *pools, kDomain, kPrefix));
    ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, "INBOX", false));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }

  // The result carries its own double quotes and goes into statements as it is.
  static std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

  // `n` messages appended to `folder` with the next UIDs and numbers, and no flag.
  void fill(std::string_view folder, int n) {
    // UIDs continue after the highest row, marked rows included, while numbers continue after the
    // highest live one. With UIDs 1 to 6, of which three are marked and the live ones numbered 1
    // to 3, the next message gets UID 7 and number 4. Inserting in the order of g makes ids rise
    // along with UIDs.
    exec(fmt::format("insert into {0}(folder_id, date, size, uid, num) select f.id, 1000 + g, 10, "
                     "coalesce((select max(uid) from {0} where folder_id = f.id), 0) + g, "
                     "coalesce((select max(num) from {0} where folder_id = f.id and not deleted), 0) + g "
                     "from {1} as f, generate_series(1, {2}) as g where f.name = '{3}' order by g",
                     t("message"), t("folder"), n, folder));
    // Adds a flag row for any message of the mailbox that lacks one, not just for those of this
    // folder. A test that wants a message without a flag row must therefore delete the row after
    // its last fill.
    exec(fmt::format("insert into {}(message_id) select id from {} where id not in (select message_id from {})",
                     t("message_flag"), t("message"), t("message_flag")));
    // The rows were inserted directly, so uid_next has to be moved past them by hand.
    exec(fmt::format("update {0} f set uid_next = (select max(uid) + 1 from {1} where folder_id = f.id) "
                     "where name = '{2}'",
                     t("folder"), t("message"), folder));
    recount(folder);
  }
  // Adds the flag `flag` to the messages of `folder` with the UIDs `uids`.
  void setFlag(std::string_view folder, std::string_view uids, std::string_view flag) {
    // `uids` lands inside "in (...)", so it may be a list such as "1,2" or a whole select.
    // array_append does not look for duplicates, and on a NULL array it makes a new one holding
    // just this flag.
    exec(fmt::format("update {0} mf set flags = array_append(flags, (select id from {1} where lower(name) = "
                     "lower('{2}'))) from {3} m join {4} f on f.id = m.folder_id where mf.message_id = m.id "
                     "and f.name = '{5}' and m.uid in ({6})",
                     t("message_flag"), t("flag"), flag, t("message"), t("folder"), folder, uids));
    recount(folder);
  }
  // Runs the same four recounts in the same order as an expunge, plus the next UID, because fill
  // and setFlag change rows without touching the stored figures.
  void recount(std::string_view folder) {
    auto st = pgdb::InTx(ctx, *mainPool, [&](pgdb::Tx& tx) -> Status {
      if (auto st = recalculateMessageNums(ctx, tx, kPrefix, folder); !st) return st;
      if (auto st = recalculateFolderMsgCount(ctx, tx, kPrefix, folder); !st) return st;
      if (auto st = RecalculateFolderUnseen(ctx, tx, kPrefix, folder); !st) return st;
      if (auto st = RecalculateFolderDeleted(ctx, tx, kPrefix, folder); !st) return st;
      return recalculateFolderNextUid(ctx, tx, kPrefix, folder);
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  // The stored figures "msg_count first_unseen_num unseen_count deleted_count".
  std::string figures(std::string_view folder) {
    // concat_ws leaves out NULLs, so a figure that became NULL shortens the string and fails the
    // comparison.
    return one(fmt::format("select concat_ws(' ', msg_count, first_unseen_num, unseen_count, deleted_count) "
                           "from {} where name = '{}'",
                           t("folder"), folder));
  }
  // The same figures counted from the rows.
  std::string counted(std::string_view folder) {
    // The left join keeps messages that have no flag row. For those, for NULL flags and for a
    // mailbox without a \Seen flag, the comparison gives NULL, which coalesce turns into "not
    // seen". The deleted count needs no such step, since NULL is not counted there. No unseen
    // message gives 0 as the first number.
    return one(fmt::format(
        "with live as (select m.num, mf.flags from {0} m join {1} f on f.id = m.folder_id left join {2} mf on "
        "mf.message_id = m.id where f.name = '{3}' and not m.deleted), "
        "seen as (select id from {4} where lower(name) = '\\seen'), del as (select id from {4} where lower(name) "
        "= '\\deleted') select concat_ws(' ', (select count(*) from live), "
        "(select coalesce(min(num), 0) from live where not coalesce((table seen) = any(flags), false)), "
        "(select count(*) from live where not coalesce((table seen) = any(flags), false)), "
        "(select count(*) from live where (table del) = any(flags)))",
        t("message"), t("folder"), t("message_flag"), folder, t("flag")));
  }
  // "uid:num" of the live messages in id order.
  std::string liveRows(std::string_view folder) { return rows(folder, "false"); }
  std::string markedRows(std::string_view folder) { return rows(folder, "true"); }
  // For live rows 1, 3 and 6 after a renumbering this gives "1:1,3:2,6:3"; no rows give an empty
  // string instead of NULL.
  std::string rows(std::string_view folder, std::string_view deleted) {
    return one(fmt::format("select coalesce(string_agg(m.uid || ':' || m.num, ',' order by m.id), '') from {} m "
                           "join {} f on f.id = m.folder_id where f.name = '{}' and m.deleted = {}",
                           t("message"), t("folder"), folder, deleted));
  }
  // Like setFlag, takes a list or a select as `uids`; UIDs that belong to other folders are
  // dropped by the folder test. A failed read marks the test as failed and returns an empty list.
  std::vector<uint64_t> idsOf(std::string_view folder, std::string_view uids) {
    auto ids = getSlice<uint64_t>(ctx, kPrefix, *pools, kDomain,
                                  fmt::format("select m.id from {} m join {} f on f.id = m.folder_id where "
                                              "f.name = '{}' and m.uid in ({}) order by m.id",
                                              t("message"), t("folder"), folder, uids));
    EXPECT_TRUE(ids) << ids.error().Message();
    return ids.value_or(std::vector<uint64_t>{});
  }
  std::string uidNext(std::string_view folder) {
    return one(fmt::format("select uid_next from {} where name = '{}'", t("folder"), folder));
  }
};

TEST_F(FolderSQLTest, ExpungeTakesDeletedLiveMessagesAndRecounts) {
  if (!mainPool) return;
  // Each mode works in a folder of its own, so UIDs and numbers start at 1 in both rounds and the
  // same expectations hold.
  for (bool bg : {false, true}) {
    SCOPED_TRACE(bg ? "background delete" : "delete");
    const std::string folder = bg ? "Marked" : "Removed";
    ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, folder, false));
    fill(folder, 6);
    setFlag(folder, "1,2", "\\Seen");
    setFlag(folder, "5,2,4", "\\Deleted");
    // Six live messages, the first unseen one is number 3, four are unseen (3 to 6) and three
    // carry \Deleted.
    EXPECT_EQ(figures(folder), "6 3 4 3");
    const auto want = idsOf(folder, "2,4,5");

    auto got = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, bg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->nums, (std::vector<uint64_t>{2, 4, 5}));
    // Only nums comes back sorted, so the ids are sorted here before they are compared.
    auto ids = got->ids;
    std::ranges::sort(ids);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(liveRows(folder), "1:1,3:2,6:3");
    // Marked rows keep their old numbers: marked UID 2 and live UID 3 both have number 2 now,
    // which is why counts and numbers must be read from live rows.
    EXPECT_EQ(markedRows(folder), bg ? "2:2,4:4,5:5" : "");
    // UIDs 1, 3 and 6 are left. UID 1 is seen, so the first unseen is UID 3 with its new number 2,
    // and two are unseen.
    EXPECT_EQ(figures(folder), "3 2 2 0");
    EXPECT_EQ(figures(folder), counted(folder));
    EXPECT_EQ(uidNext(folder), "7");

    // Marked rows are not taken again; a new \Deleted one is.
    setFlag(folder, "3", "\\Deleted");
    const auto third = idsOf(folder, "3");
    got = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, bg);
    ASSERT_TRUE(got) << got.error().Message();
    // The number returned is the current one: UID 3 has been number 2 since the first expunge.
    EXPECT_EQ(got->nums, (std::vector<uint64_t>{2}));
    EXPECT_EQ(got->ids, third);
    EXPECT_EQ(liveRows(folder), "1:1,6:2");
    EXPECT_EQ(figures(folder), counted(folder));

    // No \Deleted message: two empty lists.
    got = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, bg);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->nums.empty());
    EXPECT_TRUE(got->ids.empty());
    EXPECT_EQ(figures(folder), "2 2 1 0");
  }
  // A folder that does not exist, and a bad prefix.
  auto none = ExpungeFolder(ctx, *pools, kDomain, kPrefix, "Nowhere", true);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->nums.empty());
  // The prefix becomes part of table names and cannot be bound, so it has to be refused before any
  // statement is built from it.
  auto bad = ExpungeFolder(ctx, *pools, kDomain, "\"; drop table x; --", "INBOX", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), migrate::ErrBadPrefix));
}

// The recounts over the rows they must read alike: a message without a flag row, a flag row
// holding NULL, marked rows with and without \Seen, flags in another case, a folder beside it,
// an empty folder, and a mailbox without a \Seen flag at all.
TEST_F(FolderSQLTest, RecountsMatchTheRowsWhateverTheFlagRows) {
  if (!mainPool) return;
  ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, "Other", false));
  ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, "Empty", false));
  // A neighbour whose messages all carry \Deleted: a recount that forgot to limit itself to one
  // folder would show up in the figures of both.
  fill("Other", 3);
  setFlag("Other", "1,2,3", "\\Deleted");
  fill("INBOX", 8);
  exec(fmt::format("delete from {} where message_id = (select m.id from {} m join {} f on f.id = m.folder_id "
                   "where f.name = 'INBOX' and m.uid = 1)",
                   t("message_flag"), t("message"), t("folder")));
  exec(fmt::format("update {} set flags = null where message_id = (select m.id from {} m join {} f on "
                   "f.id = m.folder_id where f.name = 'INBOX' and m.uid = 2)",
                   t("message_flag"), t("message"), t("folder")));
  setFlag("INBOX", "3,4,7", "\\SEEN");
  setFlag("INBOX", "4,5,8", "\\deleted");
  // The rows are marked directly because an expunge would take 4, 5 and 8, the messages with
  // \Deleted. This way 7 is marked with \Seen and 8 with \Deleted, and neither may be counted.
  exec(fmt::format("update {} m set deleted = true from {} f where f.id = m.folder_id and f.name = 'INBOX' and "
                   "m.uid in (7, 8)",
                   t("message"), t("folder")));
  recount("INBOX");
  recount("Empty");
  // Live: 1..6 (numbers 1..6); seen 3, 4; \Deleted 4, 5.
  EXPECT_EQ(figures("INBOX"), "6 1 4 2");
  EXPECT_EQ(figures("INBOX"), counted("INBOX"));
  // The other folder's figures must still be those of its own three messages: all unseen, all with
  // \Deleted.
  EXPECT_EQ(figures("Other"), "3 1 3 3");
  EXPECT_EQ(figures("Empty"), "0 0 0 0");
  // Without a \Seen flag every live message is unseen.
  exec(fmt::format("update {} set name = 'NotSeen' where lower(name) = '\\seen'", t("flag")));
  recount("INBOX");
  // The ids of the old \Seen flag are still in the arrays, but no flag of that name exists, so
  // unseen goes from 4 to all 6.
  EXPECT_EQ(figures("INBOX"), "6 1 6 2");
  EXPECT_EQ(figures("INBOX"), counted("INBOX"));
}

TEST_F(FolderSQLTest, TruncationRunsInChunksOfAThousand) {
  if (!mainPool) return;
  // One row per transaction that changed messages, with how many.
  exec("create table tx_log(seq bigserial, tx bigint, n bigint)");
  // Both triggers call their transition table "changed", so this one function serves updates and
  // deletes. A statement trigger fires even when no row was changed, which is why the query below
  // skips n = 0.
  exec("create function log_tx() returns trigger language plpgsql as $$ begin "
       "insert into tx_log(tx, n) select txid_current(), count(*) from changed; return null; end $$");
  exec(fmt::format("create trigger log_upd after update on {} referencing new table as changed "
                   "for each statement execute function log_tx()",
                   t("message")));
  exec(fmt::format("create trigger log_del after delete on {} referencing old table as changed "
                   "for each statement execute function log_tx()",
                   t("message")));
  for (bool bg : {false, true}) {
    SCOPED_TRACE(bg ? "background delete" : "delete");
    const std::string folder = bg ? "Marked" : "Removed";
    ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, folder, false));
    fill(folder, 2500);
    setFlag(folder, "1,2,3", "\\Seen");
    setFlag(folder, "10,11", "\\Deleted");
    // Clears what the renumbering in fill and setFlag may have logged.
    exec("truncate tx_log");
    // The select names the UIDs of the whole mailbox; idsOf narrows them to this folder.
    const auto all = idsOf(folder, "select uid from " + t("message"));

    auto ids = TruncateFolder(ctx, *pools, kDomain, kPrefix, folder, bg);
    ASSERT_TRUE(ids) << ids.error().Message();
    std::ranges::sort(*ids);
    EXPECT_EQ(*ids, all);
    // Rows are summed per transaction and listed in the order the transactions began to write.
    // 2500 messages give 1000, 1000 and 500; a fourth entry would mean that the closing recount
    // had changed message rows as well.
    EXPECT_EQ(one("select string_agg(n::text, ',' order by first) from (select tx, sum(n) as n, min(seq) as first "
                  "from tx_log where n > 0 group by tx) as x"),
              "1000,1000,500");
    EXPECT_EQ(figures(folder), "0 0 0 0");
    EXPECT_EQ(liveRows(folder), "");
    // Background mode leaves all 2500 rows in the table, marked; the other mode leaves none.
    EXPECT_EQ(one(fmt::format("select count(*) from {}", t("message") + " m join " + t("folder") +
                                                             " f on f.id = m.folder_id where f.name = '" + folder +
                                                             "'")),
              bg ? "2500" : "0");
    // Emptying a folder must not set its next UID back, whether or not its rows still exist.
    EXPECT_EQ(uidNext(folder), "2501");
  }
  // An empty folder: nothing.
  auto empty = TruncateFolder(ctx, *pools, kDomain, kPrefix, "INBOX", true);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(FolderSQLTest, AFailingChunkKeepsTheCommittedOnesAndTheFiguresRight) {
  if (!mainPool) return;
  fill("INBOX", 2500);
  setFlag("INBOX", "2400", "\\Deleted");
  // The live ids are cut in ascending order, so UID 2001 is the first message of the third chunk.
  const uint64_t third = idsOf("INBOX", "2001").front();
  exec(fmt::format("create function refuse() returns trigger language plpgsql as $$ begin "
                   "raise exception 'refused'; end $$"));
  // Raising an error for this one row undoes the whole third transaction, while the first two are
  // already committed.
  exec(fmt::format("create trigger refuse before delete on {} for each row when (old.id = {}) "
                   "execute function refuse()",
                   t("message"), third));
  auto ids = TruncateFolder(ctx, *pools, kDomain, kPrefix, "INBOX", false);
  ASSERT_FALSE(ids);
  EXPECT_NE(ids.error().Message().find("refused"), std::string::npos) << ids.error().Message();
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t("message"))), "500");
  // The 500 messages left are numbered from 1 again, which shows that the closing recount ran
  // despite the failed chunk.
  EXPECT_EQ(one(fmt::format("select min(uid) || '-' || max(uid) || ' ' || min(num) || '-' || max(num) from {}",
                            t("message"))),
            "2001-2500 1-500");
  // 500 messages, all unseen from number 1 on, and UID 2400 is the one still carrying \Deleted.
  EXPECT_EQ(figures("INBOX"), "500 1 500 1");
  EXPECT_EQ(figures("INBOX"), counted("INBOX"));
}

TEST_F(FolderSQLTest, NoUidIsHandedOutTwice) {
  if (!mainPool) return;
  auto recountNextUid = [&](std::string_view folder) {
    auto st = pgdb::InTx(ctx, *mainPool,
                         [&](pgdb::Tx& tx) { return recalculateFolderNextUid(ctx, tx, kPrefix, folder); });
    ASSERT_TRUE(st) << st.error().Message();
  };
  // Describes one way of taking messages out of a folder: first the highest UIDs, then all that
  // are left.
  struct Case {
    std::string folder;
    std::function<void(const std::string&)> removeHigh;  // UIDs 5..7
    std::function<void(const std::string&)> removeAll;
  };
  auto expunge = [&](bool bg) {
    // `bg` is captured by value because it is a parameter of the outer lambda, which has returned
    // by the time this one runs.
    return [&, bg](const std::string& folder) {
      ASSERT_TRUE(ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, bg));
    };
  };
  // The ways differ in which rows remain: none of the taken ones, all of them but marked, or
  // marked first and then removed. The next UID has to come out the same for all three.
  const std::vector<Case> cases = {
      {"Delete",
       [&](const std::string& f) {
         setFlag(f, "5,6,7", "\\Deleted");
         expunge(false)(f);
       },
       [&](const std::string& f) { ASSERT_TRUE(TruncateFolder(ctx, *pools, kDomain, kPrefix, f, false)); }},
      {"Mark",
       [&](const std::string& f) {
         setFlag(f, "5,6,7", "\\Deleted");
         expunge(true)(f);
       },
       [&](const std::string& f) { ASSERT_TRUE(TruncateFolder(ctx, *pools, kDomain, kPrefix, f, true)); }},
      {"MarkThenRemove",
       [&](const std::string& f) {
         setFlag(f, "5,6,7", "\\Deleted");
         auto got = ExpungeFolder(ctx, *pools, kDomain, kPrefix, f, true);
         ASSERT_TRUE(got);
         ASSERT_TRUE(RemoveDeletedMessages(ctx, *pools, kDomain, kPrefix, got->ids));
       },
       [&](const std::string& f) {
         auto ids = TruncateFolder(ctx, *pools, kDomain, kPrefix, f, true);
         ASSERT_TRUE(ids);
         ASSERT_TRUE(RemoveDeletedMessages(ctx, *pools, kDomain, kPrefix, *ids));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, c.folder, false));
    fill(c.folder, 7);
    EXPECT_EQ(uidNext(c.folder), "8");
    c.removeHigh(c.folder);
    recountNextUid(c.folder);
    // In the cases that remove rows the highest UID left is 4, so a next UID worked out from the
    // rows alone would be 5 and hand out 5 to 7 again.
    EXPECT_EQ(uidNext(c.folder), "8");
    c.removeAll(c.folder);
    recountNextUid(c.folder);
    // Now two of the folders have no rows at all, and the stored value is the sole record of the
    // UIDs used.
    EXPECT_EQ(uidNext(c.folder), "8");
    auto next = GetUidNext(ctx, *pools, kDomain, kPrefix, c.folder);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, 8u);
  }
  // A uid_next below the rows' highest UID is raised.
  exec(fmt::format("update {} set uid_next = 3 where name = 'Mark'", t("folder")));
  // "Mark" is used because it still holds its seven rows, all marked. Its highest UID is 7, so the
  // recount lifts 3 to 8.
  recountNextUid("Mark");
  EXPECT_EQ(uidNext("Mark"), "8");
}

TEST_F(FolderSQLTest, RemoveDeletedMessagesTakesOnlyMarkedRows) {
  if (!mainPool) return;
  fill("INBOX", 4);
  setFlag("INBOX", "1,2", "\\Deleted");
  auto got = ExpungeFolder(ctx, *pools, kDomain, kPrefix, "INBOX", true);
  ASSERT_TRUE(got);
  std::vector<uint64_t> ids = got->ids;
  const auto live = idsOf("INBOX", "3");
  // A live message's id is slipped in among the marked ones; it must survive.
  ids.insert(ids.end(), live.begin(), live.end());
  ASSERT_TRUE(RemoveDeletedMessages(ctx, *pools, kDomain, kPrefix, ids));
  EXPECT_EQ(markedRows("INBOX"), "");
  EXPECT_EQ(liveRows("INBOX"), "3:1,4:2");
  EXPECT_EQ(figures("INBOX"), counted("INBOX"));
  // No id: not even the pool is fetched (that domain's database does not exist).
  EXPECT_TRUE(RemoveDeletedMessages(ctx, *pools, kBrokenDomain, kPrefix, {}));
  // The same call with ids fails at the broken domain, which proves that the success above came
  // from returning early.
  EXPECT_FALSE(RemoveDeletedMessages(ctx, *pools, kBrokenDomain, kPrefix, ids));
}

TEST_F(FolderSQLTest, RacesKeepEveryRowOnceAndTheFiguresRight) {
  if (!mainPool) return;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = fmt::format("Race{}", round);
    ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, folder, false));
    fill(folder, 300);
    // In each round the folder's UIDs start at 1, so of 1 to 300 exactly 100 are divisible by 3.
    setFlag(folder, "select uid from " + t("message") + " where uid % 3 = 0", "\\Deleted");
    setFlag(folder, "select uid from " + t("message") + " where uid % 5 = 0", "\\Seen");

    // Two background expunges at once: no id returned twice.
    Result<Expunged> a, b;
    {
      // The jthreads join at the end of the block, so both results are complete before they are
      // read.
      std::jthread ta([&] { a = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, true); });
      std::jthread tb([&] { b = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, true); });
    }
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    std::multiset<uint64_t> ids(a->ids.begin(), a->ids.end());
    ids.insert(b->ids.begin(), b->ids.end());
    // The multiset keeps repeats and the set does not: 100 in both means that all flagged messages
    // were taken and none was returned by both calls.
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 100u);
    EXPECT_EQ(figures(folder), counted(folder));

    // Truncation beside an expunge: figures as counted, never negative.
    fill(folder, 2200);
    setFlag(folder, "select uid from " + t("message") + " where uid % 7 = 0", "\\Deleted");
    Result<std::vector<uint64_t>> truncated;
    Result<Expunged> expunged;
    {
      // The two calls always use opposite modes: in even rounds the truncation marks while the
      // expunge deletes, in odd rounds the other way round.
      std::jthread tt([&] { truncated = TruncateFolder(ctx, *pools, kDomain, kPrefix, folder, round % 2 == 0); });
      std::jthread te([&] { expunged = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, round % 2 == 1); });
    }
    ASSERT_TRUE(truncated) << truncated.error().Message();
    ASSERT_TRUE(expunged) << expunged.error().Message();
    std::set<uint64_t> both(truncated->begin(), truncated->end());
    for (uint64_t id : expunged->ids) EXPECT_TRUE(both.insert(id).second) << "taken twice: " << id;
    // Nothing is appended during the race, so whichever call takes a message, none stays live.
    EXPECT_EQ(figures(folder), "0 0 0 0");
    EXPECT_EQ(figures(folder), counted(folder));
  }

  // Eight callers create one folder, and one flag in two spellings.
  for (int round = 0; round < 4; ++round) {
    const std::string folder = fmt::format("Same{}", round);
    const std::string flag = fmt::format("Foo{}", round);
    std::atomic<int> failures = 0;
    // Each thread writes to its own element, so the vector needs no lock; the failure counter is
    // shared and therefore atomic.
    std::vector<int64_t> flagIds(8);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          // The callers ask for different hide values. Which one wins depends on timing, so it is
          // not checked.
          if (!AddFolder(ctx, *pools, kDomain, kPrefix, folder, i % 2 == 0)) ++failures;
          // Odd threads ask for "Foo0" and even ones for "FOO0" in round 0, two spellings of the
          // same flag.
          const std::string name = i % 2 ? flag : fmt::format("FOO{}", round);
          auto ids = flagIDs(ctx, *mainPool, kPrefix, std::vector<std::string>{name});
          if (!ids) {
            ++failures;
            ADD_FAILURE() << ids.error().Message();
          } else {
            flagIds[static_cast<size_t>(i)] = ids->front();
          }
        });
      }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(one(fmt::format("select count(*) from {} where name = '{}'", t("folder"), folder)), "1");
    // One row under either spelling, and its id is the one handed to the first thread; the next
    // check extends that to all eight.
    EXPECT_EQ(one(fmt::format("select count(*) || ' ' || min(id) from {} where lower(name) = lower('{}')",
                              t("flag"), flag)),
              fmt::format("1 {}", flagIds[0]));
    EXPECT_EQ(std::set<int64_t>(flagIds.begin(), flagIds.end()).size(), 1u);
  }
}

TEST_F(FolderSQLTest, FlagsAreFoundOrCreatedWithoutRegardToCase) {
  if (!mainPool) return;
  // A mailbox whose \Seen was written in another case gets no second \Seen, and counts it.
  exec(fmt::format("delete from {}", t("flag")));
  exec(fmt::format("insert into {}(name) values ('\\SEEN')", t("flag")));
  ASSERT_TRUE(CreateDefaultFlags(ctx, *pools, kDomain, kPrefix));
  // The second call finds all six flags present and must add nothing.
  ASSERT_TRUE(CreateDefaultFlags(ctx, *pools, kDomain, kPrefix));
  auto names = GetFlags(ctx, *pools, kDomain, kPrefix);
  ASSERT_TRUE(names) << names.error().Message();
  // Five defaults were created, and \SEEN kept the spelling it already had.
  EXPECT_EQ(*names, (std::vector<std::string>{"$Forwarded", "\\Answered", "\\Deleted", "\\Draft", "\\Flagged",
                                              "\\SEEN"}));
  fill("INBOX", 3);
  setFlag("INBOX", "1", "\\Seen");
  // UID 1 counts as seen although the flag is stored as \SEEN, so numbers 2 and 3 are the unseen
  // ones.
  EXPECT_EQ(figures("INBOX"), "3 2 2 0");

  // Ids in the order given, repeats kept, the case of the first creation kept.
  auto ids = flagIDs(ctx, *mainPool, kPrefix,
                     std::vector<std::string>{"Work", "\\seen", "work", "Later", "WORK", "\\Deleted"});
  ASSERT_TRUE(ids) << ids.error().Message();
  // Compares the name exactly, so a lookup of "Work" also checks that the first spelling was the
  // one stored.
  auto byName = [&](std::string_view name) {
    return std::stoll(one(fmt::format("select id from {} where name = '{}'", t("flag"), name)));
  };
  EXPECT_EQ(*ids, (std::vector<int64_t>{byName("Work"), byName("\\SEEN"), byName("Work"), byName("Later"),
                                        byName("Work"), byName("\\Deleted")}));
  // Six flags before, plus Work and Later.
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t("flag"))), "8");
  // Inside a transaction too; nothing for no name.
  auto st = pgdb::InTx(ctx, *mainPool, [&](pgdb::Tx& tx) -> Status {
    auto inTx = flagIDs(ctx, tx, kPrefix, std::vector<std::string>{"later", "New"});
    if (!inTx) return Fail(inTx.error());
    // byName reads outside this transaction. It can see "Later", which was committed earlier, but
    // "New" can be checked only after the commit, as is done below.
    EXPECT_EQ(inTx->at(0), byName("Later"));
    EXPECT_TRUE(flagIDs(ctx, tx, kPrefix, {}).value().empty());
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(one(fmt::format("select count(*) from {} where name = 'New'", t("flag"))), "1");
  EXPECT_TRUE(Is(flagIDs(ctx, *mainPool, "nope", std::vector<std::string>{"x"}).error(), migrate::ErrBadPrefix));
}

TEST_F(FolderSQLTest, FolderNamesRenamesAndSubscriptions) {
  if (!mainPool) return;
  // "Sent" comes twice with different hide values; the second call must succeed and change
  // nothing.
  for (auto [name, hide] : {std::pair{"Sent", false}, std::pair{"Archive", false}, std::pair{"Hidden", true},
                            std::pair{"__RECOVERY__", false}, std::pair{"Sent", true}}) {
    ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, name, hide));
  }
  // An existing folder keeps its hide value.
  EXPECT_EQ(one(fmt::format("select hide from {} where name = 'Sent'", t("folder"))), "f");
  struct Case {
    std::string_view exclude;
    std::vector<std::string> names;
  };
  // INBOX and the hidden folder appear in no list, and excluding a name that does not exist
  // changes nothing.
  for (const Case& c : {Case{"", {"Archive", "Sent", "__RECOVERY__"}}, Case{"__RECOVERY__", {"Archive", "Sent"}},
                        Case{"Missing", {"Archive", "Sent", "__RECOVERY__"}}}) {
    auto names = GetFolderNames(ctx, *pools, kDomain, kPrefix, c.exclude);
    ASSERT_TRUE(names) << names.error().Message();
    EXPECT_EQ(*names, c.names) << c.exclude;
  }

  // Subscriptions: never twice, nothing for a folder that does not exist.
  for (std::string_view name : {"Sent", "Sent", "Nowhere", "Archive"}) {
    ASSERT_TRUE(Subscribe(ctx, *pools, kDomain, kPrefix, name)) << name;
  }
  auto subscribed = Subscribed(ctx, *pools, kDomain, kPrefix);
  ASSERT_TRUE(subscribed);
  // The order of the list is no part of this check, so it is sorted first.
  std::ranges::sort(*subscribed);
  EXPECT_EQ(*subscribed, (std::vector<std::string>{"Archive", "Sent"}));

  // A rename keeps the folder's id, UIDVALIDITY, messages and subscription, and changes no other.
  ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, "Sent/2024", false));
  fill("Sent", 2);
  const std::string before = one(fmt::format("select id || ' ' || uidvalidity from {} where name = 'Sent'", t("folder")));
  auto validity = GetUidValidity(ctx, *pools, kDomain, kPrefix, "Sent");
  ASSERT_TRUE(validity);
  ASSERT_TRUE(RenameFolder(ctx, *pools, kDomain, kPrefix, "Sent", "Outbox"));
  EXPECT_EQ(one(fmt::format("select id || ' ' || uidvalidity from {} where name = 'Outbox'", t("folder"))), before);
  EXPECT_EQ(GetUidValidity(ctx, *pools, kDomain, kPrefix, "Outbox").value(), *validity);
  // In IMAP a UIDVALIDITY is an unsigned 32-bit number, so it must stay below 2^32 = 4294967296.
  EXPECT_LT(*validity, 4294967296u);
  EXPECT_EQ(liveRows("Outbox"), "1:1,2:2");
  EXPECT_EQ(one(fmt::format("select count(*) from {} where name = 'Sent/2024'", t("folder"))), "1");
  subscribed = Subscribed(ctx, *pools, kDomain, kPrefix);
  std::ranges::sort(*subscribed);
  // The subscription shows the new name without a new Subscribe call.
  EXPECT_EQ(*subscribed, (std::vector<std::string>{"Archive", "Outbox"}));
  EXPECT_FALSE(RenameFolder(ctx, *pools, kDomain, kPrefix, "Outbox", "Archive"));  // the name is used
  EXPECT_TRUE(RenameFolder(ctx, *pools, kDomain, kPrefix, "Absent", "Other"));

  ASSERT_TRUE(Unsubscribe(ctx, *pools, kDomain, kPrefix, "Archive"));
  // Unsubscribing twice is no error, and neither is deleting a folder twice below.
  ASSERT_TRUE(Unsubscribe(ctx, *pools, kDomain, kPrefix, "Archive"));
  EXPECT_EQ(Subscribed(ctx, *pools, kDomain, kPrefix).value(), std::vector<std::string>{"Outbox"});
  // Deleting a folder takes its messages and subscription along.
  ASSERT_TRUE(DeleteFolder(ctx, *pools, kDomain, kPrefix, "Outbox"));
  ASSERT_TRUE(DeleteFolder(ctx, *pools, kDomain, kPrefix, "Outbox"));
  EXPECT_TRUE(Subscribed(ctx, *pools, kDomain, kPrefix).value().empty());
  // The two messages in Outbox were the only ones in the mailbox, so the whole table must be
  // empty.
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t("message"))), "0");

  // Missing folders: the one-value reads fail with no rows.
  for (auto err : {GetUidValidity(ctx, *pools, kDomain, kPrefix, "Outbox").error(),
                   GetUidNext(ctx, *pools, kDomain, kPrefix, "Outbox").error()}) {
    EXPECT_TRUE(Is(err, pgdb::ErrNoRows)) << err.Message();
  }
  // Names are bound: a quote in a name is only a name.
  ASSERT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, "it's \"x\"; --", false));
  EXPECT_EQ(GetFolderNames(ctx, *pools, kDomain, kPrefix, "").value().front(), "Archive");
  EXPECT_TRUE(Is(AddFolder(ctx, *pools, kDomain, "ABC", "x", false).error(), migrate::ErrBadPrefix));
}

TEST_F(FolderSQLTest, RecentUIDs) {
  if (!mainPool) return;
  fill("INBOX", 5);  // dates 1001..1005
  setFlag("INBOX", "5", "\\Deleted");
  // UID 5 is marked, so its row and its date of 1005 are still in the table, yet it must not be
  // listed.
  ASSERT_TRUE(ExpungeFolder(ctx, *pools, kDomain, kPrefix, "INBOX", true));
  auto uids = GetRecentUIDs(ctx, *pools, kDomain, kPrefix, "INBOX", 1002);
  ASSERT_TRUE(uids) << uids.error().Message();
  std::ranges::sort(*uids);
  // The limit itself is left out: UID 2 has the date 1002 and is missing, while 3 and 4 are later.
  EXPECT_EQ(*uids, (std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(GetRecentUIDs(ctx, *pools, kDomain, kPrefix, "Nowhere", 0).value().empty());
}

// Text that fits within `length` bytes is expected back whole, and a length of zero or less gives
// nothing. A cut text ends at the first character end that lies at or beyond length - 3 bytes: for
// length 8 that is 5 bytes of ASCII, but 6 bytes of two-byte letters, because a character is not
// split. If that first piece is longer than `length` itself, as with a three-byte sign and length
// 2, the result is empty.
TEST(TruncateStringTest, CutsOnCharacterBoundaries) {
  const std::string twoByte = "абвгдежз";  // 8 characters of 2 bytes
  struct Case {
    std::string in;
    int length;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"abcdefghij", 8, "abcde"},
           {twoByte, 8, "абв"},
           {"abcdefghij", 0, ""},
           {"abcdefghij", -1, ""},
           {"abc", 3, "abc"},
           {"abcdefghij", 10, "abcdefghij"},
           {"ab\xff" "cdefghij", 8, "ab\xef\xbf\xbd"},  // an invalid byte becomes U+FFFD
           {"€€€", 2, ""},                                // never more than length bytes
           {"abcdef", 2, "a"},
       }) {
    EXPECT_EQ(truncateString(c.in, c.length), c.want) << c.in << "/" << c.length;
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
