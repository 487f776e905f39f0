// SEARCH criteria rendered as SQL: a table of criteria texts with the condition, the number of
// CTEs and joins and the bound values they render to, each statement also run on a mailbox of five
// messages (one of them marked deleted) filled by plain INSERTs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/imap/search/criteria.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/search/search.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/inbox_mbox_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::search {
namespace {

namespace pgdb = common::pgdb;
using Strings = std::vector<std::string>;
using Nums = std::vector<uint64_t>;

// Checks criteria rendering twice, by its text and by the rows it finds. The fixture migrates one
// mailbox and fills INBOX and Sent; a query then goes through Parse with Hooks, ReadSentDates when
// its tree needs dates, Render, Statement and Query. One value vector runs through the last three
// steps, with the folder name already in it as $1, so rendered placeholders start at $2. The
// expected numbers depend on the exact fixture rows, so a change to a message can move many cases.
// Without a main pool the tests return early.
constexpr std::string_view kPrefix = "0123456789abcdef0123456789abcdef01234567";

class SearchRenderTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('u@example.org', 'example.org', '{}')",
                     kPrefix));
    // The prefix is the same constant in each test, so what the process remembers about it is
    // dropped before the migration is asked for again.
    migrate::migratedState().DeleteMigrated(kPrefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, kPrefix);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(sql::CreateDefaultFlags(ctx, *pools, sql::kDomain, kPrefix));
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, sql::kDomain, kPrefix, "INBOX", false));
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, sql::kDomain, kPrefix, "Sent", false));
    // Stored in mixed case on purpose: KEYWORD $label1 and UNKEYWORD $LABEL1 must both find it
    // through lower(name), and the parser must give back this stored spelling.
    exec(fmt::format("insert into {}(name) values ('$Label1')", t("flag")));
    // id, folder, date, size, deleted, flags, header fields (name, value), body text.
    struct Msg {
      int id;
      std::string_view folder;
      int64_t date;
      int size;
      // The column that hides a message from searches, separate from the \Deleted flag: message 4
      // carries the flag and is still found, message 5 has the column set and is not.
      bool deleted;
      Strings flags;
      std::vector<std::pair<std::string, std::string>> headers;
      std::string body;
    };
    // Dates step by one day from 1 Jan 2020 00:00 UTC, so ON 1-Jan-2020 ends at 1577923199, one
    // second before message 2. The Date field of message 2, 2 Jan 23:30 at -0200, is 3 Jan 01:30
    // UTC, which is why SENTON 3-Jan-2020 finds it. Messages 4, 5 and 6 share date, size and
    // subject, so only the deleted column and the folder keep the last two out of a result.
    const Msg msgs[] = {
        {1, "INBOX", 1577836800, 100, false, {"\\Seen"},
         {{"Subject", " hello world"}, {"Date", " Wed, 01 Jan 2020 10:00:00 +0000"}}, "Кошки спят на диване"},
        {2, "INBOX", 1577923200, 2000, false, {"\\Flagged", "$Label1"},
         {{"Subject", " Привет мир"}, {"From", " alice@example.org"}, {"Date", " Thu, 2 Jan 2020 23:30:00 -0200"}},
         "hello cats"},
        {3, "INBOX", 1578009600, 50, false, {},
         {{"Subject", " other"}, {"X-Mailer", " foo"}, {"Date", " garbage"}, {"Received", " by relay one"},
          {"Received", " by relay two"}},
         "nothing here"},
        {4, "INBOX", 1578096000, 300, false, {"\\Seen", "\\Deleted"}, {{"Subject", " hello"}, {"Subjecta", " b"}},
         "plain"},
        {5, "INBOX", 1578096000, 300, true, {"\\Seen"}, {{"Subject", " hello"}}, "hello"},
        {6, "Sent", 1578096000, 300, false, {"\\Seen"}, {{"Subject", " hello"}}, "hello"},
    };
    int num = 0;
    for (const Msg& m : msgs) {
      // UIDs count per folder, so the one message of Sent starts again at 1.
      const int uid = m.folder == "INBOX" ? m.id : 1;
      // The deleted message does not advance the count and is stored with num 4, the same as
      // message 4. Should a statement lose its test on deleted, TEXT hello would answer 4 twice.
      if (m.folder == "INBOX" && !m.deleted) ++num;
      // The folder id comes from a select by name, so a folder name that does not exist inserts no
      // row instead of failing.
      exec(fmt::format("insert into {}(id, folder_id, date, size, uid, num, deleted) select {}, id, {}, {}, {}, {}, "
                       "{} from {} where name = '{}'",
                       t("message"), m.id, m.date, m.size, uid, m.folder == "INBOX" ? num : 1, m.deleted,
                       t("folder"), m.folder));
      // array_agg over no rows gives null, and the coalesce turns that into an empty array for
      // message 3, which has no flags. A name absent from the flag table is dropped silently, so
      // flags must be created before this point.
      exec(fmt::format("insert into {}(message_id, flags) values ({}, coalesce((select array_agg(id) from {} where "
                       "name = any(array['{}']::text[])), '{{}}'))",
                       t("message_flag"), m.id, t("flag"), fmt::join(m.flags, "','")));
      for (const auto& [name, value] : m.headers) {
        // The texts are pasted into SQL literals, so a fixture value must not hold a single quote.
        // The section is left to its column default, and header searches only look at rows whose
        // section is '{}'.
        exec(fmt::format("insert into {}(message_id, name, raw_value, ts_field) values ({}, '{}', '{}', "
                         "to_tsvector('russian', '{}'))",
                         t("message_header"), m.id, name, value, value));
      }
      // Uses the same 'russian' configuration as the rendered plainto_tsquery. Both sides are
      // reduced to word stems, so BODY кошка finds "Кошки" in message 1.
      exec(fmt::format("insert into {}(message_id, ts_field) values ({}, to_tsvector('russian', '{}'))",
                       t("message_part_tsvector"), m.id, m.body));
    }
    // Brings the folder row in line with the inserts: four live messages, and a next UID after
    // message 5. The last number is therefore 4, so 2,4:* binds the single numbers {2,4} and 9
    // renders (false).
    exec(fmt::format("update {} set uid_next = 6, msg_count = 4 where name = 'INBOX'", t("folder")));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }
  // The quotes are required, as the prefix starts with a digit and PostgreSQL takes no such name
  // unquoted.
  static std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }
};

// The digest is the MD5 of the lower-cased flag name, as the renderer names its CTE. It is written
// out here rather than computed, so a change to that naming fails the cases.
std::string flagCond(std::string_view md5) { return fmt::format("(\"with_flag_{}\".id is not null)", md5); }
const std::string kSeen = flagCond("e11fb2efeca79451cb6c8c584723a5f0");
const std::string kLabel1 = flagCond("7fc7c39b317996cff202c29ae64326db");

TEST_F(SearchRenderTest, CriteriaRenderAndRunOnAMailbox) {
  if (!mainPool) return;
  const struct {
    std::string query;
    std::string cond;  // empty: not compared
    // Compared with the left joins too, since each CTE comes with exactly one join.
    size_t ctes;
    Strings values;    // after the folder name
    // Message numbers in ascending order, as the statement sorts by m.num.
    Nums nums;
  } cases[] = {
      {"ALL", "(true)", 0, {}, {1, 2, 3, 4}},
      {"seen", kSeen, 1, {"\\seen"}, {1, 4}},
      // One CTE and value for the flag whatever the keyword and case.
      {"SEEN UNSEEN", fmt::format("({} and (not {}))", kSeen, kSeen), 1, {"\\seen"}, {}},
      {"OLD seen", kSeen, 1, {"\\seen"}, {1, 4}},
      {"KEYWORD $Label1", kLabel1, 1, {"$label1"}, {2}},
      {"KEYWORD $label1 UNKEYWORD $LABEL1", "", 1, {"$label1"}, {}},
      {"UNKEYWORD $LABEL1", fmt::format("(not {})", kLabel1), 1, {"$label1"}, {1, 3, 4}},
      {"KEYWORD nosuch", "", 1, {"nosuch"}, {}},
      {"UNKEYWORD nosuch", "", 1, {"nosuch"}, {1, 2, 3, 4}},
      {"ON 1-Jan-2020", "(m.date >= 1577836800 and m.date <= 1577923199)", 0, {}, {1}},
      {"BEFORE 2-Jan-2020", "(m.date < 1577923200)", 0, {}, {1}},
      {"SINCE 2-Jan-2020", "(m.date >= 1577923200)", 0, {}, {2, 3, 4}},
      {"LARGER 100", "(m.size > 100)", 0, {}, {2, 4}},
      {"SMALLER 100", "(m.size < 100)", 0, {}, {3}},
      // A set's numbers are bound as three arrays: single numbers, low ends, high ends.
      {"1:3 UNSEEN", "", 1, {"{1,2,3}", "{}", "{}", "\\seen"}, {2, 3}},
      {"2,4:*",
       "((m.num = any($2::bigint[])) or exists (select 1 from unnest($3::bigint[], $4::bigint[]) r(lo, hi) where "
       "m.num between r.lo and r.hi))",
       0, {"{2,4}", "{}", "{}"}, {2, 4}},
      {"UID 2:3",
       "((m.uid = any($2::bigint[])) or exists (select 1 from unnest($3::bigint[], $4::bigint[]) r(lo, hi) where "
       "m.uid between r.lo and r.hi))",
       0, {"{2,3}", "{}", "{}"}, {2, 3}},
      // A set that names no message matches nothing, also inside AND, OR and NOT.
      {"UID 999", "(false)", 0, {}, {}},
      {"UID 999 DELETED", "", 1, {"\\deleted"}, {}},
      {"NOT UID 999", "not ((false))", 0, {}, {1, 2, 3, 4}},
      {"OR UID 999 SEEN", "", 1, {"\\seen"}, {1, 4}},
      {"9", "(false)", 0, {}, {}},
      {"OR SEEN FLAGGED", "", 2, {"\\seen", "\\flagged"}, {1, 2, 4}},
      {"NOT SEEN", "not (" + kSeen + ")", 1, {"\\seen"}, {2, 3}},
      {"OR (SEEN DELETED) FLAGGED", "", 3, {"\\seen", "\\deleted", "\\flagged"}, {2, 4}},
      {"(SEEN FLAGGED) OR DELETED DRAFT", "", 4, {"\\seen", "\\flagged", "\\deleted", "\\draft"}, {}},
      {"SEEN ()", kSeen, 1, {"\\seen"}, {1, 4}},
      {"SEEN SEEN", kSeen, 1, {"\\seen"}, {1, 4}},
      {"SUBJECT hello", "(\"with_hdr_d104d88e5dd69897c896945d1ddb2826\".id is not null)", 1, {"subject", "hello"},
       {1, 4}},
      // The parser keeps the quoted text as written; the full-text query reads words.
      {"SUBJECT \"hello   world\"", "", 1, {"subject", "hello   world"}, {1}},
      {"HEADER X-Mailer foo", "", 1, {"x-mailer", "foo"}, {3}},
      {"FROM alice", "", 1, {"from", "alice"}, {}},
      {"FROM alice@example.org", "", 1, {"from", "alice@example.org"}, {2}},
      {"SUBJECT мир", "", 1, {"subject", "мир"}, {2}},
      // Name and text stay apart in the CTE's key.
      {"HEADER Subjecta b", "", 1, {"subjecta", "b"}, {4}},
      {"SUBJECT ab", "", 1, {"subject", "ab"}, {}},
      {"HEADER Subjecta b SUBJECT ab", "", 2, {"subjecta", "b", "subject", "ab"}, {}},
      // Two matching fields still answer the message once.
      {"HEADER Received relay", "", 1, {"received", "relay"}, {3}},
      {"BODY кошка", "", 1, {"кошка"}, {1}},
      {"BODY hello BODY hello", "", 1, {"hello"}, {2}},
      {"TEXT hello", "", 1, {"hello"}, {1, 2, 4}},
      {"RECENT", "(m.uid = any(coalesce($2::bigint[], array[]::bigint[])))", 0, {"{2,3}"}, {2, 3}},
      // SENT criteria: the Date fields judged in the process, an unreadable or missing one matching none.
      {"SENTSINCE 2-Jan-2020", "(m.id = any($2::bigint[]))", 0, {"{2}"}, {2}},
      {"SENTBEFORE 2-Jan-2020 SENTBEFORE 2-Jan-2020", "(m.id = any($2::bigint[]))", 0, {"{1}"}, {1}},
      {"SENTON 3-Jan-2020", "", 0, {"{2}"}, {2}},
      {"NOT SENTON 3-Jan-2020", "", 0, {"{2}"}, {1, 3, 4}},
      {"SENTON 1-Jan-2020 SEEN SENTSINCE 1-Jan-2020", "", 1, {"{1}", "\\seen", "{1,2}"}, {1}},
  };
  // UIDs 2 and 3 are the recent ones, which the RECENT case expects back as one bound array.
  sql::InboxMBox mbox(*mainPool, std::string(kPrefix), {2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Hooks keep the flag names after their first lookup, so each query gets its own.
    Hooks hooks(mbox, *mainPool);
    auto tree = imap::search::Parse(ctx, c.query, hooks);
    ASSERT_TRUE(tree) << tree.error().Message();
    RenderInput in{std::string(kPrefix), mbox.Recent(), {}};
    if (NeedsSentDates(*tree)) {
      auto dates = ReadSentDates(ctx, *mainPool, kPrefix, "INBOX");
      ASSERT_TRUE(dates) << dates.error().Message();
      in.sentDates = std::move(*dates);
    }
    // The folder name must be in place before Render, which takes each placeholder number from the
    // size of this vector.
    pgdb::Params values{std::string("INBOX")};
    auto cond = Render(ctx, *tree, in, values);
    ASSERT_TRUE(cond) << cond.error().Message();
    // Each query of the table leaves at least one term; even SEEN () keeps its flag.
    ASSERT_TRUE(cond->has_value());
    const Condition& got = **cond;
    if (!c.cond.empty()) {
      EXPECT_EQ(got.Condition, c.cond);
    }
    EXPECT_EQ(got.CTEs.size(), c.ctes);
    EXPECT_EQ(got.LeftJoins.size(), c.ctes);
    Strings bound;
    // Starts at 1 to skip the folder name. The order counts: 1:3 UNSEEN binds its three arrays
    // before the flag.
    for (size_t i = 1; i < values.size(); ++i) bound.push_back(values[i].Value());
    EXPECT_EQ(bound, c.values);
    const std::string stmt = Statement(kPrefix, got);
    auto rows = mainPool->Query(ctx, stmt, values);
    ASSERT_TRUE(rows) << stmt << ": " << rows.error().Message();
    Nums nums;
    for (const auto row : *rows) {
      nums.push_back(static_cast<uint64_t>(row.At<int64_t>(0).value()));
      // Holds because the only deleted INBOX message comes last. A live message added after it
      // would have a UID above its number.
      EXPECT_EQ(static_cast<uint64_t>(row.At<int64_t>(1).value()), nums.back()) << "uids equal numbers in this folder";
    }
    EXPECT_EQ(nums, c.nums) << stmt;
  }
}

// An empty group renders no term: alone, it leaves nothing to run.
TEST_F(SearchRenderTest, NothingRenderedForAnEmptyGroup) {
  if (!mainPool) return;
  sql::InboxMBox mbox(*mainPool, std::string(kPrefix), {2, 3});
  // NOT () renders nothing as well: merge returns before it applies the negation, so an empty
  // group is not turned into a condition that is true or false.
  for (std::string_view query : {"()", "( )", "NOT ()", "(())"}) {
    Hooks hooks(mbox, *mainPool);
    auto tree = imap::search::Parse(ctx, query, hooks);
    ASSERT_TRUE(tree) << query;
    pgdb::Params values{std::string("INBOX")};
    auto cond = Render(ctx, *tree, RenderInput{std::string(kPrefix), {}, {}}, values);
    ASSERT_TRUE(cond) << query;
    EXPECT_FALSE(cond->has_value()) << query;
    // Only the folder name is left, so no value was bound for a term that is not there.
    EXPECT_EQ(values.size(), 1u) << query;
  }
}

// A SEARCH looks flags up without creating them; a prefix that names no mailbox is refused.
TEST_F(SearchRenderTest, LookupsAddNoFlagAndABadPrefixFails) {
  if (!mainPool) return;
  sql::InboxMBox mbox(*mainPool, std::string(kPrefix), {2, 3});
  Hooks hooks(mbox, *mainPool);
  // Counted before parsing, because the parser is what asks the hooks for flags.
  const std::string before = one(fmt::format("select count(*) from {}", t("flag")));
  auto tree = imap::search::Parse(ctx, "KEYWORD brandnew UNKEYWORD $label1 KEYWORD \\SEEN", hooks);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t("flag"))), before);
  EXPECT_EQ(*tree->kws[1].flagToken, "$Label1");
  EXPECT_EQ(*tree->kws[2].flagToken, "\\Seen");
  // An unknown flag gets no token, yet it still renders from its name: the id lookup yields null,
  // so KEYWORD matches no message and UNKEYWORD all live ones.
  EXPECT_FALSE(tree->kws[0].flagToken.has_value());
  pgdb::Params values{std::string("INBOX")};
  // The prefix goes into the SQL text inside double quotes and cannot be bound, so Render checks
  // it before it renders any term.
  EXPECT_FALSE(Render(ctx, *tree, RenderInput{"bad prefix\"", {}, {}}, values));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::search
