// SEARCH and STORE iterators on a mailbox's tables made by MboxMigrate and filled by plain
// INSERTs: batches, early stops, UID and number forms, the answers and the rollback of STORE.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/inbox_mbox_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {
namespace {

namespace pgdb = common::pgdb;
using Nums = std::vector<uint64_t>;
using Values = std::vector<types::StoreIterValue>;

// Forty lowercase hex digits, the form ValidPrefix asks for; MboxMigrate would refuse a shorter or
// upper-case one.
constexpr std::string_view kPrefix = "89abcdef0123456789abcdef0123456789abcdef";

// Gives each test a freshly migrated mailbox with an INBOX. The helpers drive the iterators the
// way a session does: store calls StoreIterator on mainPool directly, search goes through
// NewSearchIter and the pool set, and both collect what the callback receives. With a null
// mainPool the set-up stops early.
class IteratorsTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    // Returning here ends only SetUp, not the test, which is why the test bodies repeat the check.
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('u@example.org', 'example.org', '{}')",
                     kPrefix));
    // MboxMigrate returns at once for a prefix still marked as migrated, so a mark left from
    // before would leave this test without tables.
    migrate::migratedState().DeleteMigrated(kPrefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, kPrefix);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(sql::CreateDefaultFlags(ctx, *pools, sql::kDomain, kPrefix));
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, sql::kDomain, kPrefix, "INBOX", false));
    // Stored with a capital L: the STORE of "$label1" further down must find this row and answer
    // in this spelling.
    exec(fmt::format("insert into {}(name) values ('$Label1')", t("flag")));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }
  // The quotes are needed because the prefix starts with a digit, which PostgreSQL does not accept
  // in a bare identifier.
  static std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

  // Live messages with the UIDs of the array `uids` (numbers 1..n), then a marked one, all without flags.
  void fill(const std::string& uids) {
    // `uids` is an SQL array expression pasted into the statement. Numbers follow the order of the
    // UIDs: array[1, 3, 7, 8] makes UID 7 message number 3.
    exec(fmt::format("insert into {0}(folder_id, date, size, uid, num) select f.id, 1000, 10, u, row_number() over "
                     "(order by u) from {1} f, unnest({2}) u where f.name = 'INBOX'",
                     t("message"), t("folder"), uids));
    exec(fmt::format("insert into {0}(folder_id, date, size, uid, num, deleted) select id, 1000, 10, 1000000, 0, "
                     "true from {1} where name = 'INBOX'",
                     t("message"), t("folder")));
    // The marked message gets a flag row too, so every message starts with one.
    exec(fmt::format("insert into {}(message_id) select id from {}", t("message_flag"), t("message")));
    // Runs last because it counts the rows just inserted. uid_next is one above the marked
    // message's UID, so a UID set can reach up to 1000000 and the deleted mark has to keep that
    // message out.
    exec(fmt::format("update {} set msg_count = (select count(*) from {} where not deleted), uid_next = "
                     "1000001, unseen_count = (select count(*) from {} where not deleted) where name = 'INBOX'",
                     t("folder"), t("message"), t("message")));
  }
  // "num:flag flag" of every message with a flag, by num; the marked one as "x".
  std::string flags() {
    // Names are sorted, so the text does not depend on the order of the flag ids. When no message
    // has a flag, string_agg yields SQL null, which the tests see as "NULL".
    return one(fmt::format(
        "select string_agg(case when m.deleted then 'x' else m.num::text end || ':' || (select string_agg(f.name, "
        "' ' order by f.name) from {} f where f.id = any(mf.flags)), ',' order by m.deleted, m.num) from {} m join "
        "{} mf on mf.message_id = m.id where cardinality(mf.flags) > 0",
        t("flag"), t("message"), t("message_flag")));
  }
  // Runs a STORE to its end; the values and the error handed over.
  std::pair<Values, std::string> store(std::string_view set, std::string_view op, std::string_view names, bool uid,
                                       bool silent = false, size_t stopAfter = 0) {
    sql::InboxMBox mbox(*mainPool, std::string(kPrefix));
    auto it = StoreIterator(ctx, mbox, set, op, names, uid, silent, mainPool);
    // "made: " tells an error returned while the iterator is built from one handed to the
    // callback.
    if (!it) return {{}, "made: " + common::trace::UnTrace(it.error()).Message()};
    Values got;
    std::string err;
    (*it)([&](const types::StoreIterValue* v, const Error& e) {
      // Checked before the value is touched, since an error arrives with a null pointer.
      if (e) {
        err = common::trace::UnTrace(e).Message();
        return false;
      }
      got.push_back(*v);
      // With stopAfter 1 the first value is kept and answered with false; 0 lets the command run
      // to its commit.
      return stopAfter == 0 || got.size() < stopAfter;
    });
    return {got, err};
  }
  // The batch sizes and all numbers of a SEARCH, stopping after `stopAfter` batches when given.
  std::pair<std::vector<size_t>, Nums> search(std::string_view query, bool uid, size_t stopAfter = 0) {
    sql::InboxMBox mbox(*mainPool, std::string(kPrefix));
    auto it = NewSearchIter(ctx, mbox, query, uid, *pools);
    EXPECT_TRUE(it) << it.error().Message();
    std::vector<size_t> sizes;
    Nums nums;
    if (!it) return {sizes, nums};
    (*it)([&](std::span<const uint64_t> batch, const Error& e) {
      EXPECT_FALSE(e) << e.Message();
      sizes.push_back(batch.size());
      nums.insert(nums.end(), batch.begin(), batch.end());
      return stopAfter == 0 || sizes.size() < stopAfter;
    });
    return {sizes, nums};
  }
};

TEST_F(IteratorsTest, SearchHandsOverBatchesOf4000AndStopsWhenAsked) {
  if (!mainPool) return;
  // Message number n has UID 2n, so numbers and UIDs cannot be mistaken for each other. 8001 is
  // two full batches and one number over, which leaves a last batch of 1.
  fill("array(select generate_series(1, 8001) * 2)");
  auto [sizes, nums] = search("ALL", false);
  EXPECT_EQ(sizes, (std::vector<size_t>{4000, 4000, 1}));
  ASSERT_EQ(nums.size(), 8001u);
  EXPECT_EQ(nums.front(), 1u);
  EXPECT_EQ(nums.back(), 8001u);
  // `uid` decides what is handed over, not how a plain set is read: 1:4000 still means numbers,
  // and number 4000 comes back as UID 8000. Exactly 4000 hits make one batch, with no empty one
  // after it.
  auto [uidSizes, uids] = search("1:4000", true);
  EXPECT_EQ(uidSizes, (std::vector<size_t>{4000}));
  EXPECT_EQ(uids.back(), 8000u);
  EXPECT_EQ(search("ALL", false, 1).first, (std::vector<size_t>{4000}));
  // Nothing rendered: the callback is never called.
  EXPECT_TRUE(search("()", false).first.empty());
  // The marked message is never found.
  EXPECT_EQ(search("UID 1000000", true).second, Nums{});
}

TEST_F(IteratorsTest, StoreAnswersChangesAndRecounts) {
  if (!mainPool) return;
  // UIDs 1, 3, 7, 8 become numbers 1 to 4.
  fill("array[1, 3, 7, 8]");
  auto [v1, e1] = store("7", "+", "\\Seen", true);
  EXPECT_EQ(e1, "");
  EXPECT_EQ(v1, (Values{{3, "UID 7 FLAGS (\\Seen)"}}));
  // One of four messages is now seen, which leaves 3 unseen, the first of them number 1.
  EXPECT_EQ(one(fmt::format("select unseen_count || '/' || first_unseen_num from {} where name = 'INBOX'",
                            t("folder"))),
            "3/1");
  EXPECT_EQ(store("3", "+", "\\Seen", false).first, (Values{{3, ""}}));  // unchanged: no answer
  EXPECT_EQ(store("2:3", "+", "$label1 \\Deleted", false).first,
            (Values{{2, "FLAGS ($Label1 \\Deleted)"}, {3, "FLAGS ($Label1 \\Deleted \\Seen)"}}));
  EXPECT_EQ(one(fmt::format("select count(*) from {} where lower(name) = '$label1'", t("flag"))), "1");
  // Messages 2 and 3 carry \Deleted; the row marked deleted has no such flag and does not count.
  EXPECT_EQ(one(fmt::format("select deleted_count from {} where name = 'INBOX'", t("folder"))), "2");
  EXPECT_EQ(store("3", "", "", false).first, (Values{{3, "FLAGS ()"}}));  // FLAGS () clears, makes no flag ""
  EXPECT_EQ(one(fmt::format("select count(*) from {} where name = ''", t("flag"))), "0");
  // Silent empties the answer of message 2 as well, although it does lose $Label1; each message
  // still gets its value. Message 3 was cleared just before, so only \Deleted on message 2 is
  // left.
  EXPECT_EQ(store("1:*", "-", "$Label1", false, true).first, (Values{{1, ""}, {2, ""}, {3, ""}, {4, ""}}));
  EXPECT_EQ(flags(), "2:\\Deleted");
  // A set naming no message, or "()": nothing runs, nothing is handed over.
  EXPECT_EQ(store("9", "+", "\\Seen", false).first, Values{});
  EXPECT_EQ(store("1000000", "+", "\\Seen", true).first, Values{});
  EXPECT_EQ(store("1", "*", "\\Seen", false).second, "made: invalid op: *");
}

// Rows that cannot change are answered in the statement; the routine runs for the others: a
// message without a flag row, an add of which part is new, a remove of which part is present.
TEST_F(IteratorsTest, StoreAnswersRowsThatCannotChangeAsTheRoutineDoes) {
  if (!mainPool) return;
  fill("array[1, 2, 3, 4]");
  // Without a flag row the left join gives null flags, the "unchanged" test is null rather than
  // true, and the case falls through to the routine.
  exec(fmt::format("delete from {} where message_id = (select id from {} where uid = 4)", t("message_flag"),
                   t("message")));
  ASSERT_EQ(store("1:2", "+", "\\Seen", false).second, "");
  EXPECT_EQ(store("1:*", "+", "\\Seen", false).first,
            (Values{{1, ""}, {2, ""}, {3, "FLAGS (\\Seen)"}, {4, "FLAGS (\\Seen)"}}));
  // Message 2 already has \Seen but lacks \Flagged, so the containment test fails and the routine
  // adds the missing part.
  EXPECT_EQ(store("2:4", "+", "\\Seen \\Flagged", false).first,
            (Values{{2, "FLAGS (\\Flagged \\Seen)"}, {3, "FLAGS (\\Flagged \\Seen)"}, {4, "FLAGS (\\Flagged \\Seen)"}}));
  exec(fmt::format("delete from {} where message_id = (select id from {} where uid = 4)", t("message_flag"),
                   t("message")));
  // Messages 2 and 3 hold one of the two flags and lose it. Message 1 holds neither and is
  // answered in the statement; message 4, again without a flag row, goes through the routine and
  // also comes back unchanged.
  EXPECT_EQ(store("1:*", "-", "\\Flagged $Label1", false).first,
            (Values{{1, ""}, {2, "FLAGS (\\Seen)"}, {3, "FLAGS (\\Seen)"}, {4, ""}}));
  EXPECT_EQ(store("1:*", "-", "$Label1", false).first, (Values{{1, ""}, {2, ""}, {3, ""}, {4, ""}}));
  EXPECT_EQ(flags(), "1:\\Seen,2:\\Seen,3:\\Seen");
  // Message 4 lost its \Seen together with its flag row, so it is the one unseen message.
  EXPECT_EQ(one(fmt::format("select unseen_count || '/' || first_unseen_num from {} where name = 'INBOX'",
                            t("folder"))),
            "1/4");
}

TEST_F(IteratorsTest, AStoppedStoreLeavesEveryFlagAsItWas) {
  if (!mainPool) return;
  fill("array[1, 2, 3]");
  ASSERT_EQ(store("1", "+", "\\Flagged", false).second, "");
  const std::string before = flags();
  // The empty op replaces flags, so a full run would overwrite \Flagged on message 1. Saying false
  // to the first value ends the command before its commit, after the keyword was created and at
  // least one message changed.
  auto [got, err] = store("1:*", "", "\\Seen newkw", false, false, 1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(flags(), before);
  // The flag row is made in the same transaction as the changes and goes with them.
  EXPECT_EQ(one(fmt::format("select count(*) from {} where name = 'newkw'", t("flag"))), "0");
  EXPECT_EQ(one(fmt::format("select unseen_count from {} where name = 'INBOX'", t("folder"))), "3");
}

TEST_F(IteratorsTest, AnUnknownKeywordSearchedCreatesNoFlag) {
  if (!mainPool) return;
  fill("array[1, 2]");
  // Counted instead of looked up by name, so a flag row added under another spelling would show as
  // well.
  const std::string before = one(fmt::format("select count(*) from {}", t("flag")));
  EXPECT_EQ(search("KEYWORD nosuch", false).second, Nums{});
  EXPECT_EQ(search("UNKEYWORD nosuch", false).second, (Nums{1, 2}));
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t("flag"))), before);
}

// Two STOREs creating one new keyword at once both land, with one flag row.
TEST_F(IteratorsTest, TwoStoresCreatingOneKeywordAtOnceBothSucceed) {
  if (!mainPool) return;
  fill("array[1, 2]");
  // Each round uses a new name, since only the first use of a keyword creates its row; repeating
  // gives the two threads more chances to overlap.
  for (int round = 0; round < 5; ++round) {
    const std::string kw = fmt::format("race{}", round);
    std::pair<Values, std::string> a, b;
    // Each thread builds its own mailbox object inside store, writes only its own result and
    // changes a different message, so the flag row is what they compete for. The results are read
    // after both joins.
    std::thread ta([&] { a = store("1", "+", kw, false); });
    std::thread tb([&] { b = store("2", "+", kw, false); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.second, "") << kw;
    EXPECT_EQ(b.second, "") << kw;
    EXPECT_EQ(a.first.size(), 1u);
    EXPECT_EQ(b.first.size(), 1u);
    EXPECT_EQ(one(fmt::format("select count(*) from {} where name = '{}'", t("flag"), kw)), "1");
  }
}

// A database error while the rows are read reaches the callback, and nothing stays changed.
TEST_F(IteratorsTest, AStatementErrorReachesTheCallback) {
  if (!mainPool) return;
  fill("array[1, 2]");
  // The statement still names the routine, so PostgreSQL rejects it before giving a row: no value
  // comes first, and the error text carries the routine's name.
  exec(fmt::format("drop function \"{}_imap_change_flags\"", kPrefix));
  auto [got, err] = store("1:*", "+", "\\Seen", false);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(err.find("imap_change_flags"), std::string::npos) << err;
  EXPECT_EQ(flags(), "NULL");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
