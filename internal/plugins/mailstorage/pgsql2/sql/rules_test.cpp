/*
 * Runs the rule and counter functions against a mailbox that SetUp registers and migrates, then
 * checks both their results and what raw SQL finds in the tables. The raw reads go through
 * table(), stored() and the fixture's one(), so a save is not judged by the matching load alone.
 * Where a test must show that input was refused before any database work, it uses kBrokenDomain,
 * whose database does not exist: reaching for it would give a different error. One test runs a
 * reader thread beside a writer to check that a list is replaced as a whole.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/rules.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgdb = common::pgdb;
using ::testing::HasSubstr;
using types::RuleActionStruct;
using types::RuleConditionStruct;
using types::RuleStruct;

// An enabled rule with one condition and one action. Only the name varies, so two lists made of
// these differ just in names and order.
RuleStruct rule(std::string name) {
  return RuleStruct{std::move(name), false,
                    RuleConditionStruct{"and", std::vector<std::vector<std::string>>{{"from", "=", "boss@example.org"}}},
                    RuleActionStruct{std::vector<std::vector<std::string>>{{"move", "Work"}}}};
}

class MailboxTablesTest : public MailboxesTest {
protected:
  void SetUp() override {
    MailboxesTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the mailbox is registered.
    if (IsSkipped() || HasFatalFailure()) return;
    registerMbox(kDomain, email);
    migrateMbox(prefix);
  }
  std::string table(std::string_view name) { return migrate::MboxTable(prefix, name)->Text(); }
  // The stored rule texts in id order.
  std::string stored() {
    return one(fmt::format("select string_agg(rule, ' | ' order by id) from {}", table("message_rules")));
  }

  // Members are initialised in the order they are declared, so email must stay above prefix, which
  // is computed from it.
  const std::string email = "ivan@example.org";
  const std::string prefix = tools::GetPrefix(email);
};

TEST_F(MailboxTablesTest, RulesAreSavedAndReadInListOrder) {
  auto none = GetRules(ctx, *pools, kDomain, prefix);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // The names are out of alphabetical order, so a read sorted by name would fail. The middle rule
  // has neither condition nor action, which covers the null form of both.
  const std::vector<RuleStruct> first = {rule("b"), RuleStruct{"a", true, std::nullopt, std::nullopt}, rule("c")};
  ASSERT_TRUE(SaveRules(ctx, *pools, kDomain, prefix, first));
  EXPECT_EQ(GetRules(ctx, *pools, kDomain, prefix), first);
  // The exact text is compared, so a change to key names, key order or spacing of the stored JSON
  // shows up here.
  EXPECT_EQ(stored(),
            R"({"Name":"b","Disabled":false,"Condition":{"Op":"and","Conditions":[["from","=","boss@example.org"]]},)"
            R"("Action":{"Actions":[["move","Work"]]}} | {"Name":"a","Disabled":true,"Condition":null,"Action":null} | )"
            R"({"Name":"c","Disabled":false,"Condition":{"Op":"and","Conditions":[["from","=","boss@example.org"]]},)"
            R"("Action":{"Actions":[["move","Work"]]}})");

  // A second save replaces the list; ids keep growing.
  const std::vector<RuleStruct> second = {rule("z"), rule("y")};
  ASSERT_TRUE(SaveRules(ctx, *pools, kDomain, prefix, second));
  EXPECT_EQ(GetRules(ctx, *pools, kDomain, prefix), second);
  // The first save used ids 1 to 3. Deleting rows does not set the sequence back, so the next two
  // rules get 4 and 5.
  EXPECT_EQ(one(fmt::format("select string_agg(id::text, ',' order by id) from {}", table("message_rules"))), "4,5");

  ASSERT_TRUE(SaveRules(ctx, *pools, kDomain, prefix, {}));
  // string_agg over no rows is a SQL null, which one() gives back as "NULL".
  EXPECT_EQ(stored(), "NULL");
}

TEST_F(MailboxTablesTest, ARuleThatCannotBeEncodedChangesNothing) {
  ASSERT_TRUE(SaveRules(ctx, *pools, kDomain, prefix, std::vector{rule("kept")}));
  const std::string before = stored();
  // The good rule stands before the bad one, so code that stored each rule as soon as it was
  // encoded would leave "new" behind and fail the comparison below.
  const auto st = SaveRules(ctx, *pools, kDomain, prefix, std::vector{rule("new"), rule("bad \xff name")});
  ASSERT_FALSE(st);
  EXPECT_THAT(Text(st.error()), HasSubstr("rule cannot be encoded: "));
  EXPECT_EQ(stored(), before);
  // Refused before a pool is asked for: the domain's database does not even exist.
  EXPECT_THAT(Text(SaveRules(ctx, *pools, kBrokenDomain, prefix, std::vector{rule("bad \xff")}).error()),
              HasSubstr("rule cannot be encoded: "));
}

TEST_F(MailboxTablesTest, UndecodableRowsAreSkippedWithADebugLine) {
  ASSERT_TRUE(SaveRules(ctx, *pools, kDomain, prefix, std::vector{rule("a")}));
  // The doubled braces are fmt escapes for single ones. The rows cover text that is not JSON, a
  // field of the wrong type, and a valid object whose absent fields take their defaults; the first
  // two are skipped, which accounts for the two journal lines.
  exec(fmt::format(R"(insert into {} (rule) values ('not json'), ('{{"Name": 5}}'), ('{{"Name": "b"}}'))",
                   table("message_rules")));
  JournalCapture journal;
  EXPECT_EQ(GetRules(ctx, *pools, kDomain, prefix),
            (std::vector<RuleStruct>{rule("a"), RuleStruct{"b", false, std::nullopt, std::nullopt}}));
  const Strings lines = journal.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("[DEBUG] "));
}

TEST_F(MailboxTablesTest, AReaderBesideAWriterSeesOnlyWholeListsInOrder) {
  // Names carry the round and the position, such as "7.0" to "7.3", so a list mixed from two saves
  // can be recognised.
  auto listOf = [](int round) {
    std::vector<RuleStruct> rules;
    for (int i = 0; i < 4; ++i) rules.push_back(rule(fmt::format("{}.{}", round, i)));
    return rules;
  };
  ASSERT_TRUE(SaveRules(ctx, *pools, kDomain, prefix, listOf(0)));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // A plain vector is enough: only the reader thread writes to it, and the test looks at it after
  // join().
  std::vector<std::string> faults;
  std::thread reader([&] {
    while (!done) {
      auto got = GetRules(ctx, *pools, kDomain, prefix);
      if (!got) {
        faults.push_back(got.error().Message());
        return;
      }
      // stoi stops at the dot, so "7.2" gives 7. An empty list becomes round -1, which differs
      // from the four rules of listOf(-1), so a reader that catches the table between delete and
      // insert is recorded as a fault.
      const int round = got->empty() ? -1 : std::stoi((*got)[0].Name);
      if (*got != listOf(round)) faults.push_back(fmt::format("a mixed list in round {}", round));
      ++reads;
    }
  });
  // 60 saves, then more (up to 600) until the reader has read once, should it start late on a
  // loaded machine.
  int last = 0;
  for (int round = 1; round <= 60 || (reads == 0 && round <= 600); ++round) {
    auto st = SaveRules(ctx, *pools, kDomain, prefix, listOf(round));
    ASSERT_TRUE(st) << st.error().Message();
    last = round;
  }
  done = true;
  reader.join();
  EXPECT_EQ(faults, Strings{});
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(GetRules(ctx, *pools, kDomain, prefix), listOf(last));
}

TEST_F(MailboxTablesTest, DailySentCounters) {
  // Reading 0 rather than a no-rows error shows that the migration has already created the counter
  // row.
  EXPECT_EQ(GetDailySentMsgCount(ctx, *pools, kDomain, prefix, "internal_count"), 0);
  ASSERT_TRUE(IncDailySentMsgCount(ctx, *pools, kDomain, prefix, 2, 5));
  ASSERT_TRUE(IncDailySentMsgCount(ctx, *pools, kDomain, prefix, 1, 0));
  EXPECT_EQ(GetDailySentMsgCount(ctx, *pools, kDomain, prefix, "internal_count"), 3);
  EXPECT_EQ(GetDailySentMsgCount(ctx, *pools, kDomain, prefix, "external_count"), 5);
  ASSERT_TRUE(ResetDailySentMsgCount(ctx, *pools, kDomain, prefix));
  EXPECT_EQ(one(fmt::format("select internal_count || '/' || external_count from {}", table("daily_sent_msg_count"))),
            "0/0");

  // A counter table without its row: the client's no-rows error.
  exec(fmt::format("delete from {}", table("daily_sent_msg_count")));
  auto noRow = GetDailySentMsgCount(ctx, *pools, kDomain, prefix, "external_count");
  ASSERT_FALSE(noRow);
  EXPECT_TRUE(Is(noRow.error(), pgdb::ErrNoRows));
}

TEST_F(MailboxTablesTest, AMailboxWithoutTheCounterTableResetsWithoutError) {
  const std::string bare = "bare@example.org";
  // Registered but not migrated, so this mailbox has no tables of its own. The count at the end
  // checks that the reset did not create one either.
  registerMbox(kDomain, bare);
  EXPECT_TRUE(ResetDailySentMsgCount(ctx, *pools, kDomain, tools::GetPrefix(bare)));
  EXPECT_EQ(one(fmt::format("select count(*) from information_schema.tables where table_name like '{}%'",
                            tools::GetPrefix(bare))),
            "0");
}

TEST_F(MailboxTablesTest, OnlyTheTwoCounterColumnsReachAStatement) {
  // The accepted names are compared exactly. "INTERNAL_COUNT" is refused although PostgreSQL would
  // fold it to the real column.
  for (const char* column : {"id", "internal_count; drop table mailboxes", "INTERNAL_COUNT", ""}) {
    // The domain's database does not exist: a refusal that reached for a pool would say so.
    const auto refused = GetDailySentMsgCount(ctx, *pools, kBrokenDomain, prefix, column);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrUnknownCountType)) << column;
    EXPECT_EQ(Text(refused.error()), "unknown daily sent message count type");
    EXPECT_TRUE(Is(GetDailySentMsgCount(ctx, *pools, kDomain, prefix, column).error(), ErrUnknownCountType));
  }
  // The counter-check: an accepted name on the same broken domain does reach the pool and fails
  // with another error, so the refusals above came before it.
  const auto reached = GetDailySentMsgCount(ctx, *pools, kBrokenDomain, prefix, "internal_count");
  ASSERT_FALSE(reached);
  EXPECT_FALSE(Is(reached.error(), ErrUnknownCountType));
  EXPECT_EQ(one("select count(*) from mailboxes"), "1");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
