// Renaming mailboxes and domains on a domain with a main and an extra storage database.

#include "internal/plugins/mailstorage/pgsql2/sql/rename.hpp"

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace pgdb = common::pgdb;

// Runs mailbox and domain renames against two temporary PostgreSQL databases and compares the
// state before and after. The fixture gives each test domain a main storage and an extra one;
// makeMbox and fillGeneral seed a mailbox's own objects and the general rows that name its
// address. Tests then take a snapshot of schema objects, call RenameMailbox or RenameDomain, and
// take it again, while occurrences and oneOn look at the data. The registry and the general tables
// are read in the main database, even for a mailbox whose objects sit on the extra one. Without a
// test database every test is skipped.
constexpr std::string_view kOld = "old.example";

// The first address "<stem><n>@<domain>" whose prefix begins with a digit (or with a letter).
std::string addressWithPrefix(std::string_view stem, std::string_view domain, bool digitFirst) {
  // The loop has no upper bound and tries 0, 1, 2 and so on until the prefix fits. A prefix is
  // lower-case hexadecimal, so a first character that is not a digit is a letter from a to f.
  for (int n = 0;; ++n) {
    std::string a = fmt::format("{}{}@{}", stem, n, domain);
    const char c = tools::GetPrefix(a)[0];
    if ((c >= '0' && c <= '9') == digitFirst) return a;
  }
}

// Needs a non-empty `from`: an empty one is found at every position and the loop would not end.
// names() checks for that before calling.
std::string replaceAllIn(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. With "aXbX", "X" and "XY", the hit at 1 gives "aXYbX", the search goes on from
  // 3, finds 4 and ends with "aXYbXY".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Adds an extra storage database to the mailbox fixture, plus helpers that seed mailboxes and
// describe a schema as sorted text, so that a whole schema is compared with one equality.
class RenameTest : public MailboxesTest {
protected:
  // The order matters: the settings name the extra database, so it is created before configure
  // runs, and the pools are fetched by those settings, so they come last.
  void SetUp() override {
    MailboxesTest::SetUp();
    // With no test database there is nothing to prepare. Each test makes the same check and skips
    // itself, so the pools left null here are not touched.
    if (!db) return;
    auto made = testsupport::pgtest::TempDatabase::Create("vesk_storage_sql_extra");
    ASSERT_TRUE(made) << made.error().Message();
    extraDb.emplace(std::move(*made));
    for (std::string_view domain : {kOld, std::string_view("example.com"), std::string_view("ex_mple.com")}) {
      configure(domain);
    }
    auto extra = pools->GetByAccessKey(ctx, kOld, "KeyB");
    ASSERT_TRUE(extra) << extra.error().Message();
    extraPool = *extra;
    auto main = pools->Get(ctx, kOld, "");
    ASSERT_TRUE(main) << main.error().Message();
    oldMain = *main;
  }
  void TearDown() override {
    if (pools) {
      // The list includes new.example, which SetUp does not configure but the domain rename test
      // does. This runs before the fixture's members are destroyed, so the pools are reset while
      // the extra database object still exists.
      for (std::string_view d : {kOld, std::string_view("new.example"), std::string_view("example.com"),
                                 std::string_view("ex_mple.com")}) {
        pools->Reset(d);
      }
    }
  }

  // The domain's main storage is the test database (KeyA), its extra one the second (KeyB).
  void configure(std::string_view domain) {
    ASSERT_TRUE(settings::Set(ctx, kRoot, domain, twoStorages(db->GetServer(), db->Name(), extraDb->Name())));
  }

  // Registers and migrates the address on the storage of `key`, with one message in INBOX.
  void makeMbox(std::string_view domain, const std::string& email, std::string_view key) {
    // The prefix comes from the address exactly as given, and both the registry row and the table
    // names are built from it.
    const std::string prefix = tools::GetPrefix(email);
    // Registration goes through mainPool whatever the key is; the key only records which storage
    // holds the mailbox. The tables themselves are then created on the pool chosen below, where
    // any key other than "KeyB" means the main one.
    auto st = RegisterMbox(ctx, *mainPool, domain, email, prefix, key);
    ASSERT_TRUE(st) << st.error().Message();
    auto& pool = key == "KeyB" ? *extraPool : *mainPool;
    // The record of migrated prefixes belongs to the process and outlives a test's databases.
    // Dropping the prefix first keeps an entry from an earlier test from standing in for a real
    // migration here.
    migrate::migratedState().DeleteMigrated(prefix);
    auto m = migrate::MboxMigrate(ctx, pool, prefix);
    ASSERT_TRUE(m) << m.error().Message();
    // The folder goes in first because the message row names folder 1. The later checks build on
    // these rows: message 1 gets headers and flags, and its count shows whether the data moved
    // with the tables.
    execOn(pool, fmt::format("insert into {} (id, name) values (1, 'INBOX')", *migrate::MboxTable(prefix, "folder")));
    execOn(pool, fmt::format("insert into {} (id, folder_id, date, size, uid, num) values (1, 1, 1, 10, 1, 1)",
                             *migrate::MboxTable(prefix, "message")));
    execOn(pool, fmt::format("insert into {} (name) values ('\\Seen')", *migrate::MboxTable(prefix, "flag")));
  }

  // ASSERT_TRUE returns from this helper only. A failing statement marks the test as failed, with
  // the SQL in the output, but the caller carries on with its next line.
  void execOn(pgdb::Pool& pool, const std::string& sql, const pgdb::Params& args = {}) {
    auto r = pool.Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Turns every outcome into text, so that a comparison shows what went wrong: the first column of
  // the first row, "none" for no rows, "NULL" for a null value, or "error: " with the message.
  // Further rows are ignored.
  std::string oneOn(pgdb::Pool& pool, const std::string& sql, const pgdb::Params& args = {}) {
    auto rows = pool.Query(ctx, sql, args);
    if (!rows) return "error: " + rows.error().Message();
    if (rows->Empty()) return "none";
    auto v = (*rows)[0].At<std::optional<std::string>>(0);
    return v ? v->value_or("NULL") : "error: " + v.error().Message();
  }

  // The current schema's tables, indexes, constraints (with their table) and routines, with the
  // definitions of the routines, sorted.
  Strings snapshot(pgdb::Pool& pool) {
    // The query covers the whole current schema, not one prefix, so damage to a neighbouring
    // mailbox shows too. The prokind filter is needed because pg_get_functiondef raises an error
    // on aggregates. Sequences are not listed, and a rename leaves owned ones under their old
    // names.
    auto rows = pool.Query(
        ctx,
        "select 'table ' || table_name from information_schema.tables "
        "  where table_schema = current_schema() and table_type = 'BASE TABLE' "
        "union all select 'index ' || indexname from pg_indexes where schemaname = current_schema() "
        "union all select 'constraint ' || rel.relname || '.' || con.conname from pg_constraint con "
        "  join pg_class rel on rel.oid = con.conrelid join pg_namespace n on n.oid = rel.relnamespace "
        "  where n.nspname = current_schema() "
        "union all select 'routine ' || p.proname || ' ' || pg_get_functiondef(p.oid) from pg_proc p "
        "  join pg_namespace n on n.oid = p.pronamespace where n.nspname = current_schema() and p.prokind in ('f', 'p') "
        "order by 1");
    EXPECT_TRUE(rows) << rows.error().Message();
    Strings out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
    }
    return out;
  }
  // The snapshot's names only (routines without their definitions), the old prefix replaced.
  static Strings names(const Strings& snap, std::string_view from = {}, std::string_view to = {}) {
    Strings out;
    for (std::string s : snap) {
      // "routine " is eight characters long, so the search from position 8 finds the space after
      // the name: "routine ab_imap CREATE OR REPLACE ..." becomes "routine ab_imap". The
      // definition has to go because its text may legitimately differ after a rename.
      if (s.starts_with("routine ")) s = s.substr(0, s.find(' ', 8));
      out.push_back(from.empty() ? s : replaceAllIn(s, from, to));
    }
    // Replacing a prefix can change the order, and the database may collate differently from
    // std::sort. Sorting here puts both sides of a comparison in the same order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before extraPool because members are destroyed in reverse order: the fixture lets go
  // of its pool reference before the database object is destroyed.
  std::optional<testsupport::pgtest::TempDatabase> extraDb;
  std::shared_ptr<pgdb::Pool> extraPool;
  std::shared_ptr<pgdb::Pool> oldMain;
  lapsekeep::Cache<bool> cache;
};

// Rows naming the address in every general table a mailbox rename rewrites.
void fillGeneral(RenameTest& t, pgdb::Pool& pool, const Context& ctx, const std::string& email) {
  (void)t;
  // Calendar 1 and book 1 are the rows that the access entries below refer to. They are shared by
  // every address seeded in one database, hence "on conflict do nothing" for the second call.
  for (const std::string& sql : {
           std::string("insert into cals_calendars (id, name, show_from_n_weeks, show_to_n_weeks) values (1, 'c', 1, 1) "
                       "on conflict do nothing"),
           std::string("insert into books_books (id, name) values (1, 'b') on conflict do nothing"),
       }) {
    ASSERT_TRUE(pool.Exec(ctx, sql));
  }
  const std::string domain = common::util::tools::SplitEmail(email).domain;
  for (const std::string& sql : {
           std::string("insert into books_books_access (book_id, domain, access_to, is_owner, permissions) "
                       "values (1, $2::text, $1::text, true, 'all')"),
           std::string("insert into cals_calendars_access (cal_id, domain, access_to, is_owner, permissions) "
                       "values (1, $2::text, $1::text, true, 'all')"),
           std::string("insert into cals_objects (cal_id, uid, updated_at, start, \"end\", organizer) "
                       "values (1, 'uid-' || $1::text, '2020-01-01', '2020-01-01', '2020-01-02', $1::text)"),
           std::string("insert into cals_objects_attendees (object_uid, attendee, partstat) values ('uid-1', $1::text, 'x')"),
           std::string("insert into shared_folder_access (domain, creator, name, email_access) "
                       "values ($2::text, $1::text, 'Shared ' || $1::text, $1::text)"),
           std::string("insert into share_free_time_data (domain, email, token) values ($2::text, $1::text, 'tok-' || $1::text)"),
           std::string("insert into events_events (domain, creator, cal_object_uid, mandatory_participants, "
                       "optional_participants) values ($2::text, $1::text, 'ev', jsonb_build_array($1::text, 'z@other.example'), "
                       "jsonb_build_array($1::text))"),
       }) {
    // PostgreSQL rejects a statement given more parameters than it uses, so the domain is passed
    // only where the text contains $2.
    const pgdb::Params args = sql.find("$2") == std::string::npos ? pgdb::Params{email} : pgdb::Params{email, domain};
    auto r = pool.Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
}

// Where the address appears in the general tables, one "table.column" per occurrence, sorted.
Strings occurrences(RenameTest& t, pgdb::Pool& pool, const Context& ctx, const std::string& email) {
  (void)t;
  // Each branch matches the whole value, and the jsonb operator ? is true only when the address is
  // an element of the array. Text that merely contains the address, such as the token 'tok-...' or
  // the folder name 'Shared ...', is not counted. A column that matches in two rows appears twice.
  auto rows = pool.Query(
      ctx,
      "select x from ("
      " select 'mailboxes.email' x from mailboxes where email = $1"
      " union all select 'books.access_to' from books_books_access where access_to = $1"
      " union all select 'cals.access_to' from cals_calendars_access where access_to = $1"
      " union all select 'objects.organizer' from cals_objects where organizer = $1"
      " union all select 'attendees.attendee' from cals_objects_attendees where attendee = $1"
      " union all select 'shared.creator' from shared_folder_access where creator = $1"
      " union all select 'shared.email_access' from shared_folder_access where email_access = $1"
      " union all select 'freetime.email' from share_free_time_data where email = $1"
      " union all select 'events.creator' from events_events where creator = $1"
      " union all select 'events.mandatory' from events_events where mandatory_participants ? $1"
      " union all select 'events.optional' from events_events where optional_participants ? $1"
      ") o order by 1",
      {email});
  EXPECT_TRUE(rows) << rows.error().Message();
  Strings out;
  if (rows) {
    for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
  }
  return out;
}

// What occurrences returns when every place names the address exactly once. The comparison is
// ordered, so the entries must stay in the order of the query's sort.
const Strings kEverywhere = {"attendees.attendee", "books.access_to",    "cals.access_to",   "events.creator",
                             "events.mandatory",   "events.optional",    "freetime.email",   "mailboxes.email",
                             "objects.organizer",  "shared.creator",     "shared.email_access"};

TEST_F(RenameTest, AMailboxOnEachDatabaseIsRenamedWhole) {
  if (!db) GTEST_SKIP();
  // One mailbox whose prefixes begin with a digit, one with a letter, crossing over on rename.
  struct Case {
    // PostgreSQL must quote an identifier that begins with a digit, and pg_get_functiondef quotes
    // a name only where needed. The definitions being rewritten therefore carry the old name in
    // quotes in one case and bare in the other, where it gives way to a name that needs quotes.
    bool oldDigit;
    bool newDigit;
    std::string_view key;
  };
  for (const Case& c : {Case{true, false, "KeyA"}, Case{false, true, "KeyB"}}) {
    const std::string oldEmail = addressWithPrefix(fmt::format("from{}", c.key), kOld, c.oldDigit);
    const std::string newEmail = addressWithPrefix(fmt::format("to{}", c.key), kOld, c.newDigit);
    SCOPED_TRACE(oldEmail + " -> " + newEmail);
    const std::string oldPrefix = tools::GetPrefix(oldEmail);
    const std::string newPrefix = tools::GetPrefix(newEmail);
    pgdb::Pool& where = c.key == "KeyB" ? *extraPool : *mainPool;
    makeMbox(kOld, oldEmail, c.key);
    // The general rows go to the main database in both cases, also for the mailbox whose objects
    // live on the extra one.
    fillGeneral(*this, *mainPool, ctx, oldEmail);
    // Another schema's routine of the same name stays as it is.
    execOn(where, "create schema if not exists other");
    execOn(where, fmt::format("create function other.\"{}_imap_fetch_flags\"() returns int as 'select 7' language sql",
                              oldPrefix));
    // An hour is long enough that the entry cannot expire during the test, so its absence
    // afterwards is the work of the rename.
    cache.Set(oldPrefix, true, std::chrono::hours(1));
    ASSERT_TRUE(cache.Get(oldPrefix));

    const Strings before = snapshot(where);
    // Guards the comparison below against passing on an empty schema: at least this table of the
    // mailbox must be there to be renamed.
    ASSERT_THAT(names(before), Contains("table " + oldPrefix + "_schema_migrations"));
    auto st = RenameMailbox(ctx, *pools, kOld, oldEmail, newEmail, oldPrefix, newPrefix, cache);
    ASSERT_TRUE(st) << st.error().Message();

    const Strings after = snapshot(where);
    // Equality after swapping the prefix shows that nothing was lost, added or left behind, and
    // that objects without the prefix kept their names.
    EXPECT_EQ(names(after), names(before, oldPrefix, newPrefix));
    // names() cuts the definitions off, so the full entries are searched as well: a routine
    // renamed by name whose body still mentions an old table fails here.
    for (const auto& s : after) EXPECT_THAT(s, Not(HasSubstr(oldPrefix)));
    EXPECT_EQ(occurrences(*this, *mainPool, ctx, oldEmail), Strings{});
    EXPECT_EQ(occurrences(*this, *mainPool, ctx, newEmail), kEverywhere);
    // The mailbox must stay on its storage: the row carries the new prefix but the old access key,
    // for example "<new prefix> KeyB".
    EXPECT_EQ(oneOn(*mainPool, "select prefix || ' ' || multistorage_access_key from mailboxes where email = $1",
                    {newEmail}),
              newPrefix + " " + std::string(c.key));
    EXPECT_FALSE(cache.Get(oldPrefix));
    EXPECT_EQ(oneOn(where, fmt::format("select other.\"{}_imap_fetch_flags\"()", oldPrefix)), "7");

    // Every routine works on the renamed tables.
    execOn(where, fmt::format("call \"{}_imap_add_headers\"(1, '{{1}}', 'Subject', 'raw', 'hello')", newPrefix));
    execOn(where, fmt::format("call \"{}_imap_add_message_ts_part\"(1, 'body')", newPrefix));
    // The expected text is {"\\Seen"}, one element. PostgreSQL quotes an array element that
    // contains a backslash and doubles the backslash when printing it.
    EXPECT_EQ(oneOn(where, fmt::format("select \"{}_imap_fetch_flags\"(1, true, true, '\\Seen')::text", newPrefix)),
              "{\"\\\\Seen\"}");
    EXPECT_EQ(oneOn(where, fmt::format("select \"{}_imap_change_flags\"(1, '-', '{{1}}')::text", newPrefix)),
              "{*}");
    EXPECT_EQ(oneOn(where, fmt::format("select count(*) from \"{}_message_header\"", newPrefix)), "1");
    // The expected string is not passed through fmt, so its double braces are real: an array
    // holding one name and value pair.
    EXPECT_EQ(oneOn(where, fmt::format("select \"{}_imap_fetch_headers\"(1, '{{1}}')::text", newPrefix)),
              "{{Subject,raw}}");

    // The new prefix's migrations find everything in place.
    const Strings renamed = snapshot(where);
    // Without this the call could be answered from the process's record of migrated prefixes and
    // would prove nothing about the tables in the database.
    migrate::migratedState().DeleteMigrated(newPrefix);
    ASSERT_TRUE(migrate::MboxMigrate(ctx, where, newPrefix));
    EXPECT_EQ(snapshot(where), renamed);

    // The old address opened again is a fresh mailbox.
    ASSERT_TRUE(migrate::MboxMigrate(ctx, where, oldPrefix));
    EXPECT_EQ(oneOn(where, fmt::format("select count(*) from \"{}_message\"", oldPrefix)), "0");
    EXPECT_EQ(oneOn(where, fmt::format("select count(*) from \"{}_message\"", newPrefix)), "1");
  }
}

TEST_F(RenameTest, TheOwnOrAnotherRegisteredAddressIsRefused) {
  if (!db) GTEST_SKIP();
  const std::string a = "anna@old.example";
  const std::string b = "boris@old.example";
  // The two mailboxes sit on different storages, so a conflict with boris cannot be found by
  // looking only at the database that holds anna. Renaming anna to her own address conflicts with
  // her own objects.
  makeMbox(kOld, a, "KeyB");
  makeMbox(kOld, b, "KeyA");
  JournalCapture journal;
  const Strings beforeMain = snapshot(*mainPool);
  const Strings beforeExtra = snapshot(*extraPool);
  for (const std::string& target : {a, b}) {
    auto st = RenameMailbox(ctx, *pools, kOld, a, target, tools::GetPrefix(a), tools::GetPrefix(target), cache);
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), "Artefacts from previous rename detected");
  }
  EXPECT_EQ(snapshot(*mainPool), beforeMain);
  EXPECT_EQ(snapshot(*extraPool), beforeExtra);
  size_t lines = 0;
  // Each refusal must log the objects it found. The trailing ": {[" picks out that line and leaves
  // out others that carry only the error text. One line for each of the two targets gives 2.
  for (const auto& l : journal.Lines()) lines += l.find("Artefacts from previous rename detected: {[") != std::string::npos;
  EXPECT_EQ(lines, 2u);
  // "sh_fol" is not 40 hexadecimal digits, so the call has to fail on the prefix itself rather
  // than build object names from it.
  auto bad = RenameMailbox(ctx, *pools, kOld, a, "x@old.example", tools::GetPrefix(a), "sh_fol", cache);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Text(bad.error()), "invalid mailbox prefix");
}

TEST_F(RenameTest, AFailureAfterTheExtraDatabasesRenameRenamesItBack) {
  if (!db) GTEST_SKIP();
  const std::string oldEmail = "olga@old.example";
  const std::string newEmail = "oksana@old.example";
  makeMbox(kOld, oldEmail, "KeyB");
  fillGeneral(*this, *mainPool, ctx, oldEmail);
  // The new address is an attendee of the same object already: the attendee rewrite conflicts.
  execOn(*mainPool, "insert into cals_objects_attendees (object_uid, attendee, partstat) values ('uid-1', $1, 'x')",
         {newEmail});
  // Snapshots hold schema objects and routine definitions but no rows. The registry text and the
  // occurrences are checked separately to cover the data.
  const Strings beforeMain = snapshot(*mainPool);
  const Strings beforeExtra = snapshot(*extraPool);
  const std::string registry = rows();
  auto st = RenameMailbox(ctx, *pools, kOld, oldEmail, newEmail, tools::GetPrefix(oldEmail), tools::GetPrefix(newEmail),
                          cache);
  ASSERT_FALSE(st);
  // The table name in the message shows that the planned conflict stopped the rename, not some
  // earlier problem that would leave nothing to undo.
  EXPECT_THAT(st.error().Message(), HasSubstr("cals_objects_attendees"));
  // The extra database is outside the main transaction, so a rollback does not reach it. It
  // matches only if the objects were renamed back, with routine definitions restored to the same
  // text.
  EXPECT_EQ(snapshot(*extraPool), beforeExtra);
  EXPECT_EQ(snapshot(*mainPool), beforeMain);
  EXPECT_EQ(rows(), registry);
  EXPECT_EQ(occurrences(*this, *mainPool, ctx, oldEmail), kEverywhere);
}

TEST_F(RenameTest, AFailingFinishOverTwentyFiveMailboxesChangesNothing) {
  if (!db) GTEST_SKIP();
  for (int i = 0; i < 25; ++i) {
    // Even numbers go to the main database and odd ones to the extra, 13 and 12 mailboxes. The
    // capital in "User" makes the lower-casing of local parts visible after the successful rename.
    makeMbox(kOld, fmt::format("User{}@old.example", i), i % 2 == 0 ? "KeyA" : "KeyB");
  }
  const Strings beforeMain = snapshot(*mainPool);
  const Strings beforeExtra = snapshot(*extraPool);
  const std::string registry = rows();
  JournalCapture journal;
  // The callback refuses after all mailboxes and general rows have been handled, so the most work
  // has to be undone: the main transaction rolls back and the 12 mailboxes on the extra database
  // are renamed back.
  auto st = RenameDomain(
      ctx, *pools, kOld, "new.example", [] { return Status(Fail(NewError("finish refused"))); }, cache);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "finish refused");
  EXPECT_EQ(snapshot(*mainPool), beforeMain);
  EXPECT_EQ(snapshot(*extraPool), beforeExtra);
  EXPECT_EQ(rows(), registry);
  Strings progress;
  // Keeps only the progress lines, in the order logged. With 25 mailboxes there is a line at 10,
  // one at 20 and the closing total.
  for (const auto& l : journal.Lines()) {
    if (l.find("mailboxes") != std::string::npos || l.find("others tables") != std::string::npos) progress.push_back(l);
  }
  EXPECT_EQ(progress, (Strings{"[DEBUG] Start rename domain old.example to new.example. Found 25 mailboxes",
                               "[DEBUG] 10 mailboxes renamed", "[DEBUG] 20 mailboxes renamed",
                               "[DEBUG] All 25 mailboxes renamed", "[DEBUG] All others tables renamed"}));

  // The same rename with a finish that succeeds moves every mailbox; local parts are lower-cased.
  configure("new.example");
  int finished = 0;
  // Succeeding here also shows that the failed attempt left no objects under the new prefixes,
  // since those would be refused as artefacts.
  auto ok = RenameDomain(
      ctx, *pools, kOld, "new.example", [&] { ++finished; return Status{}; }, cache);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(oneOn(*mainPool, "select count(*) from mailboxes where domain = 'new.example' and email = lower(email) "
                             "and email like '%@new.example'"),
            "25");
  const std::string p = tools::GetPrefix("user1@new.example");
  EXPECT_EQ(oneOn(*extraPool, fmt::format("select count(*) from \"{}_message\"", p)), "1");
  EXPECT_EQ(oneOn(*mainPool, "select multistorage_access_key from mailboxes where email = 'user1@new.example'"), "KeyB");
}

// The domain's rows after a domain rename: addresses rewritten after their last "@" only, case
// ignored, the domain text taken literally; another domain's rows untouched.
TEST_F(RenameTest, DomainRewritesTouchOnlyTheOldDomainsAddressesAndRows) {
  if (!db) GTEST_SKIP();
  struct Case {
    std::string_view oldDomain;
    std::string_view address;  // in the old domain's rows
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com.admin@example.com", "example.com.admin@new.org"},
      {"example.com", "User@EXAMPLE.COM", "User@new.org"},
      {"example.com", "x@example.com.au", "x@example.com.au"},
      {"example.com", "staff", "staff"},
      {"ex_mple.com", "bob@ex_mple.com", "bob@new.org"},
      {"ex_mple.com", "bob2@example.com", "bob2@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    // The cases share one database, and the query at the end allows one row per subselect, so each
    // case starts from empty tables. Cascade also empties tables that reference the listed ones.
    exec("truncate books_books_access, cals_calendars_access, cals_objects, cals_objects_attendees, "
         "shared_folder_access, share_free_time_data, events_events cascade");
    fillGeneral(*this, *mainPool, ctx, std::string(c.address));
    execOn(*mainPool, "update books_books_access set domain = $1", {c.oldDomain});
    execOn(*mainPool, "update cals_calendars_access set domain = $1", {c.oldDomain});
    execOn(*mainPool, "update shared_folder_access set domain = $1", {c.oldDomain});
    execOn(*mainPool, "update share_free_time_data set domain = $1", {c.oldDomain});
    execOn(*mainPool, "update events_events set domain = $1", {c.oldDomain});
    execOn(*mainPool, "insert into events_external_approval_data (token, domain, event_id, email) "
                      "select 'appr', $1, id, $2 from events_events",
           {c.oldDomain, c.address});
    // Another domain in the same database keeps its rows, even those naming the old domain.
    execOn(*mainPool, "insert into books_books_access (book_id, domain, access_to, is_owner, permissions) "
                      "values (1, 'other.example', $1, false, 'r')",
           {c.address});
    execOn(*mainPool, "insert into events_external_approval_data (token, domain, event_id, email) "
                      "select 'appr-other', 'other.example', id, $1 from events_events",
           {c.address});

    auto st = RenameDomain(ctx, *pools, c.oldDomain, "new.org", nullptr, cache);
    ASSERT_TRUE(st) << st.error().Message();
    const std::string want(c.want);
    // In SQL, joining with NULL gives NULL, so one missing row turns the whole result into "NULL",
    // and a subselect with two rows makes the query fail. Either way the comparison below catches
    // it.
    const std::string got =
        oneOn(*mainPool,
              "select (select access_to from books_books_access where domain = 'new.org') || '|' ||"
              " (select access_to from cals_calendars_access where domain = 'new.org') || '|' ||"
              " (select organizer from cals_objects) || '|' || (select attendee from cals_objects_attendees) || '|' ||"
              " (select creator || ' ' || email_access from shared_folder_access where domain = 'new.org') || '|' ||"
              " (select email from share_free_time_data where domain = 'new.org') || '|' ||"
              " (select creator || ' ' || mandatory_participants::text || ' ' || optional_participants::text"
              "    from events_events where domain = 'new.org') || '|' ||"
              " (select email from events_external_approval_data where domain = 'new.org') || '|' ||"
              " (select access_to || ' ' || domain from books_books_access where domain = 'other.example') || '|' ||"
              " (select email from events_external_approval_data where domain = 'other.example')");
    const std::string a(c.address);
    EXPECT_EQ(got, fmt::format("{0}|{0}|{0}|{0}|{0} {0}|{0}|{0} [\"{0}\", \"z@other.example\"] [\"{0}\"]|{0}|{1} "
                               "other.example|{1}",
                               want, a));
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
