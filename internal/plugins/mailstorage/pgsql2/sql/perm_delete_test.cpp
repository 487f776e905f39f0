// Permanent deletion by condition and the export cursor, on mailboxes made by MboxMigrate in the
// test database, checked against the rows psql sees.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/perm_delete.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using Conds = std::vector<std::vector<std::string>>;

// A mailbox's prefix is worked out from its address and begins the names of its tables, so the
// tests reach a mailbox's rows through these constants. The first three belong to kDomain; kOther
// belongs to kOtherDomain and must stay out of any search of kDomain.
const std::string kA = tools::GetPrefix("a@example.org");
const std::string kB = tools::GetPrefix("b@example.org");
const std::string kArchived = tools::GetPrefix("old@example.org");
const std::string kOther = tools::GetPrefix("c@example.net");

constexpr int64_t k0310 = 1710028800;  // 2024-03-10T00:00:00Z

types::RuleConditionStruct cond(Conds c, std::string op = "and") {
  types::RuleConditionStruct r;
  r.Op = std::move(op);
  r.Conditions = std::move(c);
  return r;
}

types::MailsPermDeletionInfo job(Conds c, std::string op = "and") {
  types::MailsPermDeletionInfo info;
  info.Condition = cond(std::move(c), std::move(op));
  return info;
}

// Takes the error out of its trace wrapping before reading the message, so that the cases below
// can compare whole messages for equality rather than search in them.
std::string text(const Error& err) { return common::trace::UnTrace(err).Message(); }

// What `add` stores, with defaults for a small INBOX message that has no flags. The size is
// declared, not measured from the text, so a case can have a 20000-byte message without building
// one.
struct Msg {
  std::string text;                 // the text parts
  std::string folder = "INBOX";
  int64_t date = k0310;
  int64_t size = 100;
  std::vector<HeaderItem> headers;  // besides Message-ID
  std::vector<std::string> flags;

  // The setters return the object itself so that calls can be chained on the temporary that M
  // returns. The reference lives only as long as that full expression: pass the chain straight to
  // `add`, or copy it into a Msg, but do not bind it to a reference.
  Msg& in(std::string f) { folder = std::move(f); return *this; }
  Msg& at(int64_t d) { date = d; return *this; }
  Msg& sized(int64_t n) { size = n; return *this; }
  Msg& with(std::vector<HeaderItem> h) { headers = std::move(h); return *this; }
  Msg& flagged(std::vector<std::string> f) { flags = std::move(f); return *this; }
};
Msg M(std::string text) {
  Msg m;
  m.text = std::move(text);
  return m;
}

class PermDeleteSQLTest : public StorageSQLTest {
protected:
  // Without a main pool nothing is set up, which is why each test begins with the same check and
  // returns early.
  void SetUp() override {
    StorageSQLTest::SetUp();
    if (!mainPool) return;
    // Two mailboxes that a search of kDomain must visit, one it must skip because it is archived,
    // and one it must skip because of its domain.
    for (auto [email, domain, archived] : {std::tuple{"a@example.org", kDomain, false},
                                           std::tuple{"b@example.org", kDomain, false},
                                           std::tuple{"old@example.org", kDomain, true},
                                           std::tuple{"c@example.net", kOtherDomain, false}}) {
      const std::string prefix = tools::GetPrefix(email);
      exec(fmt::format("insert into mailboxes(email, domain, prefix, archived) values ('{}', '{}', '{}', {})", email,
                       domain, prefix, archived));
      // The migrated state is held in the process and keyed by prefix, and each test uses the same
      // prefixes. An entry left from an earlier test would stand for tables that this test has yet
      // to create, so it goes before MboxMigrate runs.
      migrate::migratedState().DeleteMigrated(prefix);
      auto st = migrate::MboxMigrate(ctx, *mainPool, prefix);
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(CreateDefaultFlags(ctx, *pools, domain, prefix));
      for (auto name : {"INBOX", "Sent"}) ASSERT_TRUE(AddFolder(ctx, *pools, domain, prefix, name, false));
      // Added with true where INBOX and Sent have false. Messages put here are still expected to
      // match a search.
      ASSERT_TRUE(AddFolder(ctx, *pools, domain, prefix, "Hidden", true));
    }
    // CompilePermDeleteSearch reads the header's name for "spam_score" from this setting, so it
    // has to be the same name that the messages of ConditionTable carry.
    ASSERT_TRUE(::vesk::settings::SpamAV.SpamScoreMimeHeader.Set(ctx, "X-Spam-Score"));
  }
  // Forgets the four prefixes, so that a later test in this process does not take them for
  // migrated.
  void TearDown() override {
    if (!mainPool) return;
    for (const auto& p : {kA, kB, kArchived, kOther}) migrate::migratedState().DeleteMigrated(p);
  }

  // The double quotes make PostgreSQL take the name exactly as written, whatever letters or digits
  // the prefix holds. The result goes into SQL as it is and must not be quoted again.
  static std::string t(std::string_view prefix, std::string_view table) {
    return fmt::format("\"{}_{}\"", prefix, table);
  }

  // Stores the message through AddMsg, so the folder's figures are kept by the code under test and
  // not by hand. The extra headers go only into headerItems, not into the raw body. A failure is
  // recorded without stopping the test, and the id is then 0.
  int64_t add(std::string_view prefix, const Msg& m, std::string_view domain = kDomain) {
    AddMsgInput in;
    in.folderName = m.folder;
    in.dateTs = m.date;
    in.size = m.size;
    in.flags = m.flags;
    // ExportCursor cuts the text back out of this layout: everything after the first empty line,
    // less the closing CRLF. A change here must be made there too.
    in.body = fmt::format("Message-ID: <{}@x>\r\n\r\n{}\r\n", ++seq_, m.text);
    in.textParts = {m.text};
    in.headerItems = {{{}, "Message-ID", "<x>", "<x>"}};
    for (const auto& h : m.headers) in.headerItems.push_back(h);
    in.envelope = "(NIL)";
    in.bodyStruct = "(\"text\" \"plain\")";
    in.bodyStructExt = "(\"text\" \"plain\" NIL)";
    auto id = AddMsg(ctx, *pools, domain, prefix, in);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // `n` messages of `size` bytes in `folder`, by SQL; their ids ascending.
  std::vector<int64_t> bulk(std::string_view prefix, std::string_view folder, int n, int64_t size) {
    // Only message rows are written: no payload, no flag row, and the folder's stored counts stay
    // as they were. `num` starts at 1000001, so a folder filled this way has right figures only
    // after permDeleteRoutine has recounted it. A folder name that does not exist yields no rows.
    return ints(fmt::format("insert into {0} (folder_id, date, size, uid, num) select f.id, {1}, {2}, "
                            "1000000 + g, 1000000 + g from generate_series(1, {3}) g, {4} f where f.name = '{5}' "
                            "returning id",
                            t(prefix, "message"), k0310, size, n, t(prefix, "folder"), folder));
  }
  // Sorted here because "returning" and a plain select promise no order, while the deletion test
  // picks ids by position.
  std::vector<int64_t> ints(const std::string& sql) {
    std::vector<int64_t> out;
    for (const auto& v : column(sql)) out.push_back(std::stoll(v));
    std::ranges::sort(out);
    return out;
  }

  // The figures of the folder: "uid_next msg_count first_unseen unseen deleted", then the same
  // counted from the rows, then whether its live messages are numbered 1..n by id.
  std::string figures(std::string_view prefix, std::string_view folder) {
    // Five values come back: the stored message count, the live rows counted, the stored unseen
    // count, the live rows without \Seen, and whether `num` runs 1..n. Each pair must agree, as in
    // "100 100 100 100 t". The coalesce calls cover the nulls: a message without a flag row counts
    // as unseen, and an empty folder counts as correctly numbered, giving "0 0 0 0 t".
    return one(fmt::format(
        "with fo as (select * from {0} where name = '{1}'), live as (select m.id, m.num, mf.flags from {2} m join "
        "fo on fo.id = m.folder_id left join {3} mf on mf.message_id = m.id where not m.deleted), "
        "seen as (select id from {4} where lower(name) = '\\seen') "
        "select concat_ws(' ', (select msg_count from fo), (select count(*) from live), "
        "(select unseen_count from fo), (select count(*) from live where not coalesce((table seen) = any(flags), "
        "false)), (select coalesce(bool_and(num = rn), true) from (select num, row_number() over (order by id) rn "
        "from live) x))",
        t(prefix, "folder"), folder, t(prefix, "message"), t(prefix, "message_flag"), t(prefix, "flag")));
  }

  // Numbers the Message-ID lines in the bodies. The framework builds a new fixture for each test,
  // so it starts again from 0.
  int seq_ = 0;
};

// Each bad list is given to both the search and the deletion, which must refuse it with the same
// message. Since the domain has no database, a check that came after the first statement would
// show a connection error instead.
TEST_F(PermDeleteSQLTest, ConditionErrorsComeBeforeAnyStatement) {
  if (!mainPool) return;
  struct Case {
    Conds conds;
    std::string op;
    std::string want;
  };
  // The table also fixes the order of the checks. A lone unknown token such as "deleted" is
  // "unknown token", not a format error, and the joining word is checked even when there is only
  // one condition to join. In the last case the extra token after the size is accepted, so it is
  // the short "date" that fails.
  const std::vector<Case> cases = {
      {{}, "and", "condition wrong format"},
      {{{}}, "and", "condition wrong format"},
      {{{"body", "="}}, "and", "condition wrong format"},
      {{{"header", "Subject", "="}}, "and", "condition wrong format"},
      {{{"spam_score", ">"}}, "and", "wrong condition format"},
      {{{"date", "<", "2024-03-10"}}, "and", "unknown token"},
      {{{"date", "=", "2024-02-30"}}, "and", "parsing time \"2024-02-30\": day out of range"},
      {{{"date", "=", "2024-3-10"}}, "and", "parsing time \"2024-3-10\": not a date of the form YYYY-MM-DD"},
      {{{"size", "=>", "1"}}, "and", "unknown token"},
      {{{"size", "like", "1"}}, "and", "unknown token"},
      {{{"spam_score", ";", "1"}}, "and", "unknown token"},
      {{{"spam_score", ">", "x1"}}, "and", "strconv.ParseFloat: parsing \"x1\": invalid syntax"},
      {{{"body", "==", "x"}}, "and", "unknown token"},
      {{{"header", "Subject", "~", "x"}}, "and", "unknown token"},
      {{{"folder", "=", "INBOX"}}, "and", "unknown token"},
      {{{"deleted"}}, "and", "unknown token"},
      {{{"all"}}, "xor", "unknown token"},
      {{{"all"}}, "", "unknown token"},
      // The first bad condition decides, even after a good one.
      {{{"all"}, {"size", ">", "1", "x"}, {"date"}}, "or", "condition wrong format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.conds, " | "), c.op));
    // The broken domain's database does not exist: any statement would fail otherwise.
    std::atomic<int> saves = 0;
    auto found = FindMailsForPermDeletion(ctx, *pools, kBrokenDomain, job(c.conds, c.op), [&]() -> Status {
      ++saves;
      return {};
    });
    ASSERT_FALSE(found);
    EXPECT_EQ(text(found.error()), c.want);
    auto del = MailPermDelete(ctx, *pools, kBrokenDomain, {kA}, job(c.conds, c.op), [](int64_t) -> Status {
      return {};
    });
    ASSERT_FALSE(del);
    EXPECT_EQ(text(del.error()), c.want);
    // The callback runs after each mailbox search, so zero calls means that no mailbox was
    // reached.
    EXPECT_EQ(saves, 0);
  }
  // A size that the rule parser refuses carries its error.
  auto bad = CompilePermDeleteSearch(ctx, cond({{"size", ">", "10q"}}));
  ASSERT_FALSE(bad);
  // Only the kind of failure is checked: the operator was fine, so the message must come from
  // parsing the size.
  EXPECT_NE(text(bad.error()), "unknown token");
}

// Four messages sit on the edges of the date, size and score rules, and each case names the ones
// it must match. Changing a date, size or header of one message shifts several expected results.
TEST_F(PermDeleteSQLTest, ConditionTable) {
  if (!mainPool) return;
  // The path tells which entity of the message the header belongs to: empty for the message
  // itself, {1} or {2} for a part. The same value fills both value fields.
  auto hdr = [](std::vector<int16_t> path, std::string name, std::string value) {
    return HeaderItem{std::move(path), std::move(name), value, value};
  };
  std::map<int64_t, std::string> label;
  // Stripped of all but digits, "." and "-", this score header leaves "5.5", which is above 3. The
  // "junk" of m2 leaves nothing, so m2 must be absent from every spam_score result, even "<" 1.
  label[add(kA, M("apple banana").at(k0310).sized(2000).with({hdr({}, "Subject", "hello world"), hdr({}, "X-Spam-Score", "score: 5.5 (high)")}))] = "m1";
  // The first second of the next day.
  label[add(kA, M("cherry").at(k0310 + 86400).sized(20000).with({hdr({}, "Subject", "other"), hdr({}, "X-Spam-Score", "junk")}))] = "m2";
  // The last second of the day before; the subject "apple" in two of three entities.
  label[add(kA, M("pear").in("Sent").at(k0310 - 1).sized(10240).with({hdr({}, "Subject", "apple"), hdr({1}, "Subject", "apple"), hdr({2}, "Subject", "pear")}))] =
      "m3";
  // The id is kept because the update below marks this row as deleted.
  const int64_t m4 = add(kA, M("apple pie").in("Hidden").at(k0310 + 2 * 86400).sized(50).with({hdr({}, "Subject", "apple"), hdr({}, "X-Spam-Score", "-2")}));
  label[m4] = "m4";
  // Marked for background deletion: still a message row, and matched.
  exec(fmt::format("update {} set deleted = true where id = {}", t(kA, "message"), m4));
  // Another mailbox's message never shows in this one's search.
  add(kB, M("apple"));

  struct Case {
    Conds conds;
    std::string op;
    std::string want;
  };
  // For example, "=" 2024-03-10 covers k0310 to k0310 + 86400 with both ends, so m1 and m2 match
  // and m3, one second earlier, does not. m3 is exactly 10240 bytes, so it separates ">" 10k from
  // ">=" 10K. In the last case the body gives m1 and m4, and 2000 bytes is not below 1k, which
  // leaves m4.
  const std::vector<Case> cases = {
      {{{"all"}}, "and", "m1 m2 m3 m4"},
      {{{"all", "ignored", "tokens"}}, "and", "m1 m2 m3 m4"},
      {{{"date", "=", "2024-03-10"}}, "and", "m1 m2"},
      {{{"date", "<=", "2024-03-10"}}, "and", "m1 m2 m3"},
      {{{"date", ">=", "2024-03-11"}}, "and", "m2 m4"},
      {{{"size", ">", "10k"}}, "and", "m2"},
      {{{"size", ">=", "10K"}}, "and", "m2 m3"},
      {{{"size", "<>", "50"}}, "and", "m1 m2 m3"},
      {{{"size", "!=", "50"}}, "and", "m1 m2 m3"},
      {{{"size", "<", "1m"}}, "and", "m1 m2 m3 m4"},
      {{{"body", "=", "apple"}}, "and", "m1 m4"},
      {{{"body", "!", "apple"}}, "and", "m2 m3"},
      {{{"header", "Subject", "=", "apple"}}, "and", "m3 m4"},
      // None of m3's subjects may hold the word; a message without the header matches.
      {{{"header", "Subject", "!", "apple"}}, "and", "m1 m2"},
      {{{"header", "subject", "=", "apple"}}, "and", ""},
      {{{"spam_score", ">", "3"}}, "and", "m1"},
      // No header counts as 0; a value without a number matches nothing.
      {{{"spam_score", "<", "1"}}, "and", "m3 m4"},
      {{{"spam_score", "=", "0"}}, "and", "m3"},
      {{{"spam_score", "<=", "-2"}}, "and", "m4"},
      {{{"date", ">=", "2024-03-12"}, {"size", ">", "10k"}}, "OR", "m2 m4"},
      {{{"body", "=", "apple"}, {"size", "<", "1k"}}, "And", "m4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.conds, " | "), c.op));
    auto search = CompilePermDeleteSearch(ctx, cond(c.conds, c.op));
    ASSERT_TRUE(search) << search.error().Message();
    auto ids = findMailsForPermDeletionRoutine(ctx, *pools, kDomain, kA, *search);
    ASSERT_TRUE(ids) << ids.error().Message();
    std::vector<std::string> got;
    // An id without a label is shown as a number, so a row from elsewhere would spoil the
    // comparison visibly.
    for (int64_t id : *ids) got.push_back(label.contains(id) ? label[id] : std::to_string(id));
    // The search promises no order. Sorting keeps repeats, so m3, whose subject matches in two
    // entities, would show up as "m3 m3" if it were returned twice.
    std::ranges::sort(got);
    EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), c.want);
  }
}

// Covers which mailboxes are visited and which are reported: every visited one calls the callback,
// but only those with a match get an entry in the result.
TEST_F(PermDeleteSQLTest, FindCountsMailboxesNotArchived) {
  if (!mainPool) return;
  for (int i = 0; i < 3; ++i) add(kA, M("apple"));
  add(kA, M("plum").in("Sent"));
  add(kB, M("apple").in("Hidden"));
  add(kArchived, M("apple"));
  add(kOther, M("apple"), kOtherDomain);
  const std::string empty = tools::GetPrefix("empty@example.org");
  // A fifth mailbox with tables but no messages. The insert leaves `archived` to its default, and
  // the count of three callbacks below depends on this mailbox being searched.
  exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('empty@example.org', 'example.org', '{}')",
                   empty));
  migrate::migratedState().DeleteMigrated(empty);
  ASSERT_TRUE(migrate::MboxMigrate(ctx, *mainPool, empty));

  // Atomic because the callback is called from the tasks that search the mailboxes, possibly at
  // the same time.
  std::atomic<int> saves = 0;
  auto save = [&]() -> Status {
    ++saves;
    return {};
  };
  auto found = FindMailsForPermDeletion(ctx, *pools, kDomain, job({{"body", "=", "apple"}}), save);
  ASSERT_TRUE(found) << found.error().Message();
  // "plum" keeps kA at 3 of its 4 messages, the match in the Hidden folder counts for kB, and the
  // empty mailbox has no entry rather than a zero.
  EXPECT_EQ(*found, (std::map<std::string, int64_t>{{kA, 3}, {kB, 1}}));
  EXPECT_EQ(saves, 3);  // each mailbox not archived, with matches or not
  // The same as psql counts distinct matches.
  EXPECT_EQ(one(fmt::format("select count(distinct message_id) from {} where ts_field @@ "
                            "plainto_tsquery('russian', 'apple')",
                            t(kA, "message_part_tsvector"))),
            "3");

  // A failing save fails the search.
  auto failed = FindMailsForPermDeletion(ctx, *pools, kDomain, job({{"all"}}),
                                         []() -> Status { return Fail(common::trace::Error("save failed")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(failed.error()), "save failed");
}

// Deletes 2500 of 2600 messages, first with a failure forced late and then without, to show that
// the batches stand or fall together.
TEST_F(PermDeleteSQLTest, DeletesInBatchesOfOneTransaction) {
  if (!mainPool) return;
  // Every delete statement on the message table is counted.
  exec("create table del_stmts (n int)");
  // The counting rows are written in the transaction that deletes, so a rollback removes them too.
  // The return value of an "after" trigger is ignored, hence null.
  exec("create function count_del() returns trigger language plpgsql as $$ begin insert into del_stmts values (1); "
       "return null; end $$");
  // A statement-level trigger fires once however many rows go, so it counts batches, not messages.
  exec(fmt::format("create trigger count_del after delete on {} for each statement execute function count_del()",
                   t(kB, "message")));
  std::vector<int64_t> ids = bulk(kB, "INBOX", 1600, 100);
  const std::vector<int64_t> sent = bulk(kB, "Sent", 1000, 100);
  // All of INBOX comes first, at positions 0 to 1599, and Sent follows. The batches therefore
  // cross folders, and the second one holds rows of both.
  ids.insert(ids.end(), sent.begin(), sent.end());
  // `bulk` makes no payloads, so they are added here to show that rows referring to a message go
  // and come back with it.
  exec(fmt::format("insert into {} (message_id, data) select id, 'x' from {}", t(kB, "message_payload"),
                   t(kB, "message")));
  ids.resize(2500);  // 100 messages of Sent stay

  // A failure in the third batch takes back the first two.
  exec("create function fail_del() returns trigger language plpgsql as $$ begin raise exception 'refused'; end $$");
  // Position 2200 lies in the third batch, 2000 to 2499, so two full batches have already been
  // deleted when this row raises the exception.
  exec(fmt::format("create trigger fail_del before delete on {} for each row when (old.id = {}) execute function "
                   "fail_del()",
                   t(kB, "message"), ids[2200]));
  auto failed = permDeleteRoutine(ctx, *pools, kDomain, kB, ids);
  ASSERT_FALSE(failed);
  EXPECT_NE(text(failed.error()).find("refused"), std::string::npos) << text(failed.error());
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kB, "message"))), "2600");
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kB, "message_payload"))), "2600");
  // Zero although two statements had succeeded: their counting rows were rolled back with the
  // deletions.
  EXPECT_EQ(one("select count(*) from del_stmts"), "0");

  exec(fmt::format("drop trigger fail_del on {}", t(kB, "message")));
  auto st = permDeleteRoutine(ctx, *pools, kDomain, kB, ids);
  ASSERT_TRUE(st) << st.error().Message();
  // 2500 ids at 1000 per statement make batches of 1000, 1000 and 500.
  EXPECT_EQ(one("select count(*) from del_stmts"), "3");
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kB, "message"))), "100");
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kB, "message_payload"))), "100");
  EXPECT_EQ(figures(kB, "INBOX"), "0 0 0 0 t");
  // The 100 messages left have no flag rows, so all are unseen. Their `num` values were above
  // 1000000 before, so the "t" shows that the recount numbered them anew.
  EXPECT_EQ(figures(kB, "Sent"), "100 100 100 100 t");
  EXPECT_TRUE(permDeleteRoutine(ctx, *pools, kDomain, kB, {}));
}

// MailPermDelete receives prefixes and the condition, not the ids found earlier, so what it
// deletes may differ from what the search reported.
TEST_F(PermDeleteSQLTest, DeleteSearchesAgain) {
  if (!mainPool) return;
  add(kA, M("apple").flagged({"\\Seen"}));
  add(kA, M("apple"));
  const int64_t keep = add(kA, M("plum"));
  add(kB, M("apple").in("Sent"));
  auto info = job({{"body", "=", "apple"}});
  auto found = FindMailsForPermDeletion(ctx, *pools, kDomain, info, []() -> Status { return {}; });
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (std::map<std::string, int64_t>{{kA, 2}, {kB, 1}}));
  add(kA, M("apple").in("Sent"));  // arrives between find and delete

  // The callback may run in several tasks at once, and a vector must not be appended to without a
  // lock.
  std::mutex mu;
  std::vector<int64_t> reports;
  auto st = MailPermDelete(ctx, *pools, kDomain, {kA, kB}, info, [&](int64_t n) -> Status {
    std::lock_guard lock(mu);
    reports.push_back(n);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  // Mailboxes finish in no fixed order, so the reports are sorted: 1 from kB and 3 from kA, the
  // two found before and the one that came later.
  std::ranges::sort(reports);
  EXPECT_EQ(reports, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(column(fmt::format("select id from {}", t(kA, "message"))), std::vector<std::string>{std::to_string(keep)});
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kB, "message"))), "0");
  // "plum" was added after two messages that are now gone, so it must be counted alone and
  // numbered 1.
  EXPECT_EQ(figures(kA, "INBOX"), "1 1 1 1 t");
  EXPECT_EQ(figures(kA, "Sent"), "0 0 0 0 t");
}

// Checks which messages an export yields, the letters they get, and how the iterator behaves at
// the end, after Close and for a folder that does not exist.
TEST_F(PermDeleteSQLTest, ExportCursor) {
  if (!mainPool) return;
  std::map<std::string, std::string> want;  // message text -> letters
  // A message enters `want` if it has letters or its text starts with "plain". One that the export
  // must leave out is added with empty letters and another text, so it would show up as a surplus
  // in `got`.
  auto msg = [&](std::string text, std::vector<std::string> flags, std::string letters, std::string folder = "Sent") {
    add(kA, M(text).in(folder).at(k0310 + static_cast<int64_t>(want.size())).flagged(flags));
    if (!letters.empty() || text.starts_with("plain")) want[text] = letters;
  };
  msg("plain", {}, "");
  msg("seen answered", {"\\Seen", "\\Answered"}, "RS");
  msg("draft flagged", {"\\Draft", "\\Flagged"}, "DF");
  // The flags are given out of order on purpose: the letters must follow the fixed order, not that
  // of the stored list.
  msg("all six", {"\\Deleted", "\\Seen", "$Forwarded", "\\Answered", "\\Flagged", "\\Draft"}, "DFPRST");
  msg("plain keyword", {"$Label1"}, "");
  msg("other folder", {"\\Seen"}, "", "INBOX");
  add(kA, M("no flag row").in("Sent"));
  add(kA, M("expunged").in("Sent"));
  // These two statements find their rows by position: the highest id is "expunged" and the one
  // before it "no flag row". They must run before the bulk messages are added, and they need the
  // two ids to be consecutive.
  exec(fmt::format("delete from {} where message_id = (select max(id) - 1 from {})", t(kA, "message_flag"),
                   t(kA, "message")));
  exec(fmt::format("update {} set deleted = true where id = (select max(id) from {})", t(kA, "message"),
                   t(kA, "message")));
  // Many more than one fetch of rows.
  for (int i = 0; i < 120; ++i) add(kA, M(fmt::format("bulk {}", i)).in("Sent"));

  auto it = GetMaildirExportIterator(ctx, *pools, kDomain, kA, "Sent");
  ASSERT_TRUE(it) << it.error().Message();
  std::map<std::string, std::string> got;
  int bulkSeen = 0;
  // Val is read only after Next has returned true. An error from Next fails the test instead of
  // ending the loop, so a broken fetch cannot pass for a short folder.
  for (;;) {
    auto next = it->Next();
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    auto v = it->Val();
    ASSERT_TRUE(v) << v.error().Message();
    // Skips the four bytes of the empty line that ends the header; the next line drops the CRLF
    // that `add` puts after the text.
    const std::string body = v->data.substr(v->data.find("\r\n\r\n") + 4);
    const std::string text = body.substr(0, body.size() - 2);
    if (text.starts_with("bulk ")) {
      // Counted rather than put in the map, so a message lost or repeated between two fetches
      // changes the total.
      ++bulkSeen;
      continue;
    }
    got[text] = v->letters;
    EXPECT_GE(v->date.Unix(), k0310);
  }
  EXPECT_TRUE(it->Close(ctx));
  // The second Close must succeed and do nothing, as the transaction has already ended.
  EXPECT_TRUE(it->Close(ctx));
  EXPECT_EQ(got, want);
  EXPECT_EQ(bulkSeen, 120);
  // After Close the iterator reports the end, not an error.
  auto next = it->Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);

  // An unknown folder name opens normally and is simply empty, so a caller cannot tell it from a
  // folder without messages.
  auto none = GetMaildirExportIterator(ctx, *pools, kDomain, kA, "Nowhere");
  ASSERT_TRUE(none) << none.error().Message();
  auto end = none->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
