// The mail storage's two migration sets against the test server: the schema they build (compared
// with reviewed catalog snapshots), the per-mailbox life cycle, the data steps on rows that were
// there before, concurrency, and the routines the IMAP side calls.
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/migrate-template/template.hpp"
#include "internal/common/migrate/postgres.hpp"
#include "internal/common/migrate/source.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::mailstorage::pgsql2::migrate {
namespace {

namespace pgdb = common::pgdb;
namespace cm = common::migrate;

// Both prefixes are 40 lower-case hexadecimal digits, the form ValidPrefix accepts, and they
// differ from the first digit, so a filter on one cannot pick up the other's tables.
constexpr std::string_view kPrefixA = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kPrefixB = "fedcba9876543210fedcba9876543210fedcba98";

// Every object of the public schema, one line each in a fixed order: columns with type,
// nullability and default; index definitions; constraint definitions; routines with arguments,
// result, kind and the md5 of their body. `prefix`, when given, keeps only objects named with it
// and writes it as "{{.prefix}}".
std::string snapshotSql(std::string_view prefix) {
  // With a prefix, `keep` becomes a starts_with test and `tpl` a replace call; without one they
  // shrink to "true" and the bare expression, so the same four queries serve both kinds of
  // snapshot.
  const std::string p(prefix);
  const std::string keep = p.empty() ? "true" : "starts_with({n}, '" + p + "')";
  const std::string tpl = p.empty() ? "{x}" : "replace({x}, '" + p + "', '{{.prefix}}')";
  // Fills one query: `name` is the column the filter looks at, `x` the expression written out in
  // place of {out}. Each placeholder is replaced once, at its first occurrence.
  auto f = [&](std::string s, const std::string& name, const std::string& x) {
    auto k = keep;
    if (auto at = k.find("{n}"); at != std::string::npos) k.replace(at, 3, name);
    // Unlike {out}, {keep} is replaced without a check, so every query passed in must contain it;
    // std::string::replace throws when find returns npos.
    s.replace(s.find("{keep}"), 6, k);
    auto t = tpl;
    t.replace(t.find("{x}"), 3, x);
    // The index and constraint queries have no {out}: their lines pass through the outermost
    // select, which already rewrites the prefix for the whole union.
    if (auto at = s.find("{out}"); at != std::string::npos) s.replace(at, 5, t);
    return s;
  };
  // The first part opens the subquery that the last string closes, so the parts only work in this
  // order. Column numbers are padded to four digits because k2 sorts as text: "0002" comes before
  // "0010", while "10" would come before "2". The routine part rewrites the prefix inside md5, so
  // the hash of a body does not depend on which mailbox it belongs to.
  return f("select {out} from (select 1 as o, format('column %s.%s %s%s%s', c.relname, a.attname, "
           "format_type(a.atttypid, a.atttypmod), case when a.attnotnull then ' not null' else '' end, "
           "coalesce(' default ' || pg_get_expr(d.adbin, d.adrelid), '')) as line, c.relname::text as k1, "
           "lpad(a.attnum::text, 4, '0') as k2 from pg_attribute a join pg_class c on c.oid = a.attrelid "
           "join pg_namespace n on n.oid = c.relnamespace left join pg_attrdef d on d.adrelid = a.attrelid "
           "and d.adnum = a.attnum where n.nspname = 'public' and c.relkind = 'r' and a.attnum > 0 "
           "and not a.attisdropped and {keep}",
           "c.relname", "line") +
         f(" union all select 2, 'index ' || indexdef, indexname::text, '' from pg_indexes "
           "where schemaname = 'public' and {keep}",
           "tablename", "x") +
         f(" union all select 3, format('constraint %s.%s %s', cl.relname, co.conname, pg_get_constraintdef(co.oid)), "
           "cl.relname::text, co.conname::text from pg_constraint co join pg_class cl on cl.oid = co.conrelid "
           "join pg_namespace n on n.oid = cl.relnamespace where n.nspname = 'public' and {keep}",
           "cl.relname", "x") +
         f(" union all select 4, format('routine %s(%s) %s %s %s', p.proname, pg_get_function_arguments(p.oid), "
           "coalesce(pg_get_function_result(p.oid), '-'), p.prokind, md5({out})), p.proname::text, "
           "pg_get_function_arguments(p.oid) from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
           "where n.nspname = 'public' and {keep}",
           "p.proname", "p.prosrc") +
         ") s order by o, k1, k2, line";
}

// Gives each test a connection pool on the test database and helpers that return query results as
// plain strings. Tests choose how far the schema is migrated; SetUp runs no migration itself.
class StorageSchemaTest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure only leaves the base SetUp, not this one, so it has to be asked
    // for before `db` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = pgdb::Pool::New(db->PoolConfig(8));
    ASSERT_TRUE(p) << p.error().Message();
    pool.emplace(std::move(*p));
    // The marks belong to the process and outlive a test. As the tests reuse kPrefixA, a mark left
    // by an earlier one would make MboxMigrate return at once without creating a table.
    migratedState().DeleteMigrated();
  }

  // A failed ASSERT returns from this helper only: the test is marked as failed, but its next
  // statement still runs.
  void exec(const std::string& sql) {
    auto r = pool->Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    // This function returns a value, so it cannot use ASSERT; a failed query is recorded as a
    // failure and gives an empty list.
    auto rows = pool->Query(ctx, sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
    return out;
  }
  // Any other number of rows than one comes back as a text such as "<0 rows>", so it shows up in
  // the failed comparison instead of being hidden.
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.size() == 1 ? c[0] : "<" + std::to_string(c.size()) + " rows>";
  }

  // Joins the snapshot lines, each ended by a newline. No matching object gives the empty string,
  // which the un-migrate test relies on.
  std::string snapshot(std::string_view prefix = "") {
    std::string out;
    for (const auto& line : column(snapshotSql(prefix))) out += line + "\n";
    return out;
  }

  // The per-mailbox files up to `last` applied to `prefix`, as an older program would have left
  // the mailbox.
  void migrateMboxTo(std::string_view prefix, uint64_t last) {
    // The first eight characters of a file name are read as its version, so with `last` 10 the
    // files of versions up to 10 stay, in their sorted order.
    std::vector<cm::EmbeddedFile> files;
    for (const auto& f : perUserMigrFS()) {
      if (std::stoull(std::string(f.name.substr(0, 8))) <= last) files.push_back(f);
    }
    auto src = cm::FileSource::New(files);
    ASSERT_TRUE(src) << src.error().Message();
    auto wrapped = common::migratetemplate::Wrap(std::make_shared<const cm::FileSource>(std::move(*src)),
                                                 common::migratetemplate::WithVars({{"prefix", std::string(prefix)}}));
    // The version goes into the same table that MboxMigrate uses, so a later MboxMigrate continues
    // from `last`. The runner is called directly and sets no mark in migratedState(), so that
    // later call does go to the database.
    cm::Options opts;
    opts.table = std::string(prefix) + "_schema_migrations";
    auto out = cm::UpPostgres(ctx, *pool, wrapped, opts);
    ASSERT_TRUE(out) << out.error().Message();
  }

  // The general files up to `last`.
  void migrateGeneralTo(uint64_t last) {
    // Works like migrateMboxTo, but the files are not wrapped as templates and the runner keeps
    // its default options, so GeneralMigrate can go on from the version reached here.
    std::vector<cm::EmbeddedFile> files;
    for (const auto& f : generalMigrFS()) {
      if (std::stoull(std::string(f.name.substr(0, 8))) <= last) files.push_back(f);
    }
    auto src = cm::FileSource::New(files);
    ASSERT_TRUE(src) << src.error().Message();
    auto out = cm::UpPostgres(ctx, *pool, *src);
    ASSERT_TRUE(out) << out.error().Message();
  }

  // The quotes are needed because a prefix may start with a digit, as kPrefixA does, and
  // PostgreSQL accepts no such name unquoted.
  std::string t(std::string_view prefix, std::string_view name) {
    return "\"" + std::string(prefix) + "_" + std::string(name) + "\"";
  }

  Context ctx = Context::Background();
  // Stays empty until SetUp has built the pool, and also when the test is skipped.
  std::optional<pgdb::Pool> pool;
};

// Compares with testdata/<name>; VESK_UPDATE_GOLDEN=1 rewrites the file instead (review the diff).
void expectGolden(const std::string& name, const std::string& got) {
  // The expected files are found through the source directory, so an update rewrites the file in
  // the source tree and not a copy in the build directory.
  const char* root = std::getenv("VESK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto path = std::filesystem::path(root) / "internal/plugins/mailstorage/pgsql2/migrate/testdata" / name;
  // Only the exact value "1" updates; with anything else the comparison runs. An update returns
  // without comparing, so such a run says nothing about the schema.
  if (const char* upd = std::getenv("VESK_UPDATE_GOLDEN"); upd && std::string(upd) == "1") {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "the schema differs from " << path;
}

TEST_F(StorageSchemaTest, GeneralSetBuildsTheReviewedSchemaAndASecondRunChangesNothing) {
  ASSERT_TRUE(GeneralMigrate(ctx, *pool));
  const auto first = snapshot();
  expectGolden("general_schema.txt", first);
  // 85 is the version the whole general set ends at, so adding a general file means changing the
  // number here and in the two-pool test. As `one` is used, this also checks that the version
  // table holds a single row.
  EXPECT_EQ(one("select version || '/' || dirty from schema_migrations"), "85/false");

  // The general set has no mark in memory, so this second call really asks the database and must
  // find nothing pending.
  ASSERT_TRUE(GeneralMigrate(ctx, *pool));
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(one("select version || '/' || dirty from schema_migrations"), "85/false");
  // The early folder owner column and its index are gone again.
  EXPECT_EQ(first.find("sh_fol_folder_creator_id"), std::string::npos);
  // Snapshot lines start with "column <table>.<column>", so this text would match a column of that
  // table whose name begins with "creator".
  EXPECT_EQ(first.find("sh_fol_folder.creator"), std::string::npos);
}

TEST_F(StorageSchemaTest, MailboxSetBuildsTheReviewedSchema) {
  ASSERT_TRUE(GeneralMigrate(ctx, *pool));
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  const auto first = snapshot(kPrefixA);
  expectGolden("mailbox_schema.txt", first);
  EXPECT_EQ(one("select version || '/' || dirty from " + t(kPrefixA, "schema_migrations")), "15/false");
  EXPECT_EQ(first.find("copy_messages"), std::string::npos);
  // Counts ordinary tables only and leaves out the version table, so 13 is the number of tables
  // the mailbox files themselves leave behind.
  EXPECT_EQ(one("select count(*) from pg_class where relkind = 'r' and relname like '" + std::string(kPrefixA) +
                "%' and relname not like '%schema_migrations'"),
            "13");
  // The counter row has to exist right after migration, with both counts at zero.
  EXPECT_EQ(one("select internal_count || '/' || external_count from " + t(kPrefixA, "daily_sent_msg_count")), "0/0");

  // Without forgetting the mark, the next MboxMigrate would return before reaching the database
  // and the comparison would prove nothing.
  migratedState().DeleteMigrated(kPrefixA);
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  EXPECT_EQ(snapshot(kPrefixA), first);
}

TEST_F(StorageSchemaTest, UnMigrateRemovesOnlyItsMailboxAndMigratingAgainStartsFresh) {
  ASSERT_TRUE(GeneralMigrate(ctx, *pool));
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixB));
  // Taken before kPrefixA is removed, to show afterwards that the neighbouring mailbox was left as
  // it was.
  const auto b = snapshot(kPrefixB);
  // This row makes the fresh start visible: the folder count after migrating again must be 0, not
  // 1.
  exec("insert into " + t(kPrefixA, "folder") + " (name) values ('INBOX')");

  ASSERT_TRUE(MboxUnMigrate(ctx, *pool, kPrefixA));
  EXPECT_FALSE(migratedState().IsMigrated(kPrefixA));
  EXPECT_TRUE(migratedState().IsMigrated(kPrefixB));
  // The snapshot includes the version table too, so an empty result means that table was dropped
  // along with the others.
  EXPECT_EQ(snapshot(kPrefixA), "");
  // Looks in pg_class, which also lists sequences and indexes. PostgreSQL shortens generated names
  // to 63 bytes, and a 40-character prefix takes up most of that, so only its first 20 characters
  // are searched for.
  EXPECT_EQ(one("select count(*) from pg_class where relname like '" + std::string(kPrefixA.substr(0, 20)) + "%'"), "0");
  EXPECT_EQ(snapshot(kPrefixB), b);

  // With both the mark and the version table gone, all files run from the first one, which is why
  // the counter table again holds exactly one row.
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  EXPECT_EQ(one("select version || '/' || dirty from " + t(kPrefixA, "schema_migrations")), "15/false");
  EXPECT_EQ(one("select count(*) from " + t(kPrefixA, "folder")), "0");
  EXPECT_EQ(one("select count(*) from " + t(kPrefixA, "daily_sent_msg_count")), "1");

  // A prefix never migrated: nothing to run down, success.
  ASSERT_TRUE(MboxUnMigrate(ctx, *pool, "00000000000000000000000000000000000000ff"));
}

TEST_F(StorageSchemaTest, APrefixThatIsNoMailboxPrefixRunsNothing) {
  // The cases are an empty prefix, a longer name starting with "sh_fol", capital digits, 39
  // digits, a quote followed by SQL, and 41 digits.
  for (std::string_view bad : {"", "sh_fol2", "0123456789ABCDEF0123456789abcdef01234567",
                               "0123456789abcdef0123456789abcdef0123456", "x\"; drop table mailboxes; --",
                               "0123456789abcdef0123456789abcdef012345678"}) {
    auto up = MboxMigrate(ctx, *pool, bad);
    ASSERT_FALSE(up) << bad;
    EXPECT_TRUE(Is(up.error(), ErrBadPrefix)) << up.error().Message();
    auto down = MboxUnMigrate(ctx, *pool, bad);
    ASSERT_FALSE(down) << bad;
    EXPECT_TRUE(Is(down.error(), ErrBadPrefix)) << down.error().Message();
    auto table = MboxTable(bad, "folder");
    ASSERT_FALSE(table) << bad;
    EXPECT_TRUE(Is(table.error(), ErrBadPrefix)) << table.error().Message();
  }
  EXPECT_EQ(MboxTable("sh_fol", "folder").value().Text(), "\"sh_fol_folder\"");
  EXPECT_EQ(MboxTable(kPrefixA, "message").value().Text(), "\"" + std::string(kPrefixA) + "_message\"");
  // The table name is checked as well, and a bad one gives the same error as a bad prefix.
  EXPECT_TRUE(Is(MboxTable(kPrefixA, "message\"; drop table x; --").error(), ErrBadPrefix));
  // No migration with a valid prefix runs in this test, so the public schema must still be empty;
  // even a version table would show that a refused call had reached the database.
  EXPECT_EQ(one("select count(*) from pg_class where relnamespace = 'public'::regnamespace"), "0");
  EXPECT_TRUE(ValidPrefix("sh_fol"));
  EXPECT_TRUE(ValidPrefix(kPrefixA));
}

TEST_F(StorageSchemaTest, TheMarkSkipsTheDatabaseUntilItIsForgotten) {
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  // Sets the version back without the cache noticing. As long as the mark stands, MboxMigrate does
  // not look, so 14 remains.
  exec("update " + t(kPrefixA, "schema_migrations") + " set version = 14");
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  EXPECT_EQ(one("select version from " + t(kPrefixA, "schema_migrations")), "14");

  // Once forgotten, the prefix is checked again and the last file runs a second time. This works
  // only because version 15 can be applied to a schema that already has it.
  migratedState().DeleteMigrated();
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  EXPECT_EQ(one("select version from " + t(kPrefixA, "schema_migrations")), "15");
}

TEST_F(StorageSchemaTest, AFailedFileLeavesTheVersionWhereItWasAndIsTriedAgain) {
  migrateMboxTo(kPrefixA, 10);
  // A column "uid" of the wrong type makes version 11's filling fail half-way through the file.
  exec("insert into " + t(kPrefixA, "folder") + " (id, name) values (1, 'INBOX')");
  // Two messages are there so that the filling step has rows to work on; it could not clash with
  // the boolean column in an empty table.
  exec("insert into " + t(kPrefixA, "message") + " (folder_id, date, size) values (1, 0, 1), (1, 0, 1)");
  exec("alter table " + t(kPrefixA, "message") + " add column uid boolean");
  auto up = MboxMigrate(ctx, *pool, kPrefixA);
  ASSERT_FALSE(up);
  EXPECT_FALSE(migratedState().IsMigrated(kPrefixA));
  // The failed file must be undone together with its version: 10 stays and the set is not marked
  // dirty, so no repair by hand is needed before the next try.
  EXPECT_EQ(one("select version || '/' || dirty from " + t(kPrefixA, "schema_migrations")), "10/false");
  // Searches the whole database, which is enough here because only one mailbox has been migrated.
  EXPECT_EQ(one("select count(*) from information_schema.columns where column_name = 'num'"), "0");

  exec("alter table " + t(kPrefixA, "message") + " drop column uid");
  // The failure left no mark, so this call goes back to the database and carries on from version
  // 11 up to 15.
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  EXPECT_EQ(one("select version || '/' || dirty from " + t(kPrefixA, "schema_migrations")), "15/false");
}

TEST_F(StorageSchemaTest, EightThreadsMigrateOneNewMailboxOnce) {
  std::vector<Status> results(8);
  {
    // The block ends before the results are read, and the jthread destructors join there. Each
    // thread writes its own slot of `results`, so the vector needs no lock; `i` is captured by
    // value because the loop goes on changing it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { results[i] = MboxMigrate(ctx, *pool, kPrefixA); });
    }
  }
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  // Version 5 inserts the counter row: run twice, it would hold two.
  EXPECT_EQ(one("select count(*) from " + t(kPrefixA, "daily_sent_msg_count")), "1");
  EXPECT_EQ(one("select version || '/' || dirty from " + t(kPrefixA, "schema_migrations")), "15/false");
}

TEST_F(StorageSchemaTest, TwoPoolsApplyTheGeneralSetAtOnce) {
  // A second pool stands in for a second program on the same database. GeneralMigrate takes no
  // lock of its own, so the order between the two calls has to come from the runner.
  auto other = pgdb::Pool::New(db->PoolConfig(2));
  ASSERT_TRUE(other) << other.error().Message();
  Status a, b;
  {
    std::jthread ta([&] { a = GeneralMigrate(ctx, *pool); });
    std::jthread tb([&] { b = GeneralMigrate(ctx, *other); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(one("select version || '/' || dirty from schema_migrations"), "85/false");
  // The three are vesk_sort_asc, vesk_union_array and vesk_exclude_from_array.
  EXPECT_EQ(one("select count(*) from pg_proc where proname like 'vesk_%'"), "3");
}

TEST_F(StorageSchemaTest, UidsNumbersAndCountersAreFilledForExistingMessages) {
  migrateMboxTo(kPrefixA, 10);
  exec("insert into " + t(kPrefixA, "folder") + " (id, name) values (1, 'INBOX'), (2, 'Empty'), (3, 'Sent')");
  // The ids have gaps and are spread over two folders, so a uid taken from the id can be told
  // apart from a number counted within the folder.
  exec("insert into " + t(kPrefixA, "message") +
       " (id, folder_id, date, size) values (4, 1, 0, 1), (9, 1, 0, 1), (12, 1, 0, 1), (5, 3, 0, 1)");
  migrateMboxTo(kPrefixA, 12);
  // Each uid equals the message id, while num counts from 1 in each folder by id: message 9 is the
  // second in folder 1, message 5 the first in folder 3.
  EXPECT_EQ(column("select id || ':' || uid || ':' || num from " + t(kPrefixA, "message") + " order by id"),
            (std::vector<std::string>{"4:4:1", "5:5:1", "9:9:2", "12:12:3"}));
  // uid_next is the highest uid plus one: 12 gives 13 for INBOX and 5 gives 6 for Sent, while a
  // folder without messages starts at 1.
  EXPECT_EQ(column("select name || ' ' || uid_next || ' ' || msg_count from " + t(kPrefixA, "folder") + " order by id"),
            (std::vector<std::string>{"INBOX 13 3", "Empty 1 0", "Sent 6 1"}));

  // Flags named in another case still count; a folder whose messages are all seen has no first
  // unseen message.
  exec("insert into " + t(kPrefixA, "flag") + " (id, name) values (1, '\\SEEN'), (2, '\\deleted'), (3, 'custom')");
  // Message 12 gets no row here on purpose: a message without flags must count as unseen.
  exec("insert into " + t(kPrefixA, "message_flag") +
       " (message_id, flags) values (4, '{1}'), (9, '{2,3}'), (5, '{1,2}')");
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  // In INBOX message 4 is seen, while 9 and 12 are not, so the first unseen number is 2 and the
  // unseen count 2; only 9 is deleted. The one message in Sent is both seen and deleted, which
  // gives 0 0 1.
  EXPECT_EQ(column("select name || ' ' || first_unseen_num || ' ' || unseen_count || ' ' || deleted_count from " +
                   t(kPrefixA, "folder") + " order by id"),
            (std::vector<std::string>{"INBOX 2 2 1", "Empty 0 0 0", "Sent 0 0 1"}));
}

TEST_F(StorageSchemaTest, GeneralDataStepsFillSharedFoldersAndMergeRepeatedGrants) {
  migrateGeneralTo(66);
  exec("insert into sh_fol_folder (id, name) values (1, 'Shared'), (2, 'Empty')");
  exec("insert into sh_fol_message (id, folder_id, date, size) values (4, 1, 0, 1), (9, 1, 0, 1), (12, 1, 0, 1)");
  migrateGeneralTo(68);
  EXPECT_EQ(column("select id || ':' || uid || ':' || num from sh_fol_message order by id"),
            (std::vector<std::string>{"4:4:1", "9:9:2", "12:12:3"}));
  // The same rule as for mailboxes: the highest uid, 12, gives 13, and the empty folder starts at
  // 1.
  EXPECT_EQ(column("select name || ' ' || uid_next || ' ' || msg_count from sh_fol_folder order by id"),
            (std::vector<std::string>{"Shared 13 3", "Empty 1 0"}));

  exec("insert into sh_fol_flag (id, name) values (1, '\\seen'), (2, '\\Deleted')");
  // Message 9 has no flag row and message 12 is deleted but not seen, so both count as unseen
  // later on.
  exec("insert into sh_fol_message_flag (message_id, flags) values (4, '{1}'), (12, '{2}')");
  exec("insert into cals_calendars (id, name, show_from_n_weeks, show_to_n_weeks) values (1, 'c', 1, 1)");
  exec("insert into books_books (id, name) values (1, 'b')");
  // Each entry holds the table name, the opening bracket and the first column, which is the only
  // part in which the two inserts differ.
  for (const std::string table : {"cals_calendars_access (cal_id", "books_books_access (book_id"}) {
    exec("insert into " + table + ", domain, access_to, is_owner, permissions, is_group) values "
         "(1, 'd', ' Bob@X.org ', false, 'r', false), (1, 'd', 'bob@x.org', true, 'owner', false), "
         "(1, 'd', 'BOB@x.org', false, 'rw', false), (1, 'd', 'Team', false, 'r', true), "
         "(1, 'd', ' ALICE@x.org', false, 'r', false)");
  }
  ASSERT_TRUE(GeneralMigrate(ctx, *pool));
  // Message 4 is seen, so the first unseen one is message 9 with number 2; 9 and 12 make two
  // unseen, and 12 is the one deleted.
  EXPECT_EQ(column("select name || ' ' || first_unseen_num || ' ' || unseen_count || ' ' || deleted_count "
                   "from sh_fol_folder order by id"),
            (std::vector<std::string>{"Shared 2 2 1", "Empty 0 0 0"}));
  for (const std::string table : {"cals_calendars_access", "books_books_access"}) {
    // The three spellings of bob become one row that keeps the owner's rights, alice is trimmed
    // and put in lower case, and the group name Team keeps its capital. Collation "C" sorts
    // capitals first, so Team leads whatever the locale of the database.
    EXPECT_EQ(column("select access_to || ' ' || is_owner || ' ' || permissions from " + table + " order by access_to collate \"C\""),
              (std::vector<std::string>{"Team false r", "alice@x.org false r", "bob@x.org true owner"}))
        << table;
  }
}

// The helpers of the general set and the routines of a mailbox, each call and its answer.
TEST_F(StorageSchemaTest, RoutinesAnswerAsTheImapSideExpects) {
  ASSERT_TRUE(GeneralMigrate(ctx, *pool));
  ASSERT_TRUE(MboxMigrate(ctx, *pool, kPrefixA));
  const std::string p(kPrefixA);
  exec("insert into " + t(p, "folder") + " (id, name) values (1, 'INBOX')");
  exec("insert into " + t(p, "message") +
       " (id, folder_id, date, size, uid, num) values (1, 1, 0, 1, 1, 1), (2, 1, 0, 1, 2, 2), (3, 1, 0, 1, 3, 3)");
  exec("insert into " + t(p, "flag") + " (id, name) values (1, '\\Seen'), (2, '\\Flagged'), (3, 'Alpha')");
  // Message 1 starts as flagged, message 2 as seen with Alpha, and message 3 has no flag row at
  // all.
  exec("insert into " + t(p, "message_flag") + " (message_id, flags) values (1, '{2}'), (2, '{1,3}')");
  exec("insert into " + t(p, "message_header") + " (message_id, section, name, raw_value) values "
       "(1, '{}', 'Subject', 'hi'), (1, '{}', 'From', 'a@b'), (1, '{1}', 'Content-Type', 'text/plain')");

  struct Case {
    std::string sql;
    std::string want;
  };
  // The order matters, since the calls change the rows that later ones read. Message 2 starts with
  // {1,3}: adding 3 changes nothing and answers {""}, taking 1 away leaves Alpha, and the empty
  // operator then replaces the whole set. In the answers here a leading star comes with a changed
  // set, even one that ends up empty, as for message 3.
  const std::vector<Case> cases = {
      {"select vesk_sort_asc('{3,1,3}')", "{1,3}"},
      {"select vesk_sort_asc('{}')", "{}"},
      {"select vesk_sort_asc(null)", "{}"},
      {"select vesk_sort_asc(vesk_union_array('{3,1}', '{1,2}'))", "{1,2,3}"},
      {"select vesk_union_array('{}', '{}')", "{}"},
      {"select vesk_exclude_from_array('{5,2,5,7}', '{7}')", "{5,2,5}"},
      {"select vesk_exclude_from_array('{1}', '{1}')", "{}"},
      {"select vesk_exclude_from_array('{1,2}', null)", "{1,2}"},
      // Seen already there and the flags not asked for: nothing read, nothing written.
      {"select " + t(p, "imap_fetch_flags") + "(2, true, false, '\\Seen')", "NULL"},
      {"select " + t(p, "imap_fetch_flags") + "(2, false, true, '\\Seen')", "{\"\\\\Seen\",Alpha}"},
      // Setting seen, found without regard to case: the sorted union, all names returned.
      {"select " + t(p, "imap_fetch_flags") + "(1, true, false, '\\SEEN')", "{\"\\\\Seen\",\"\\\\Flagged\"}"},
      {"select flags::text from " + t(p, "message_flag") + " where message_id = 1", "{1,2}"},
      {"select " + t(p, "imap_fetch_flags") + "(3, false, true, '\\Seen')", "{}"},
      {"select " + t(p, "imap_change_flags") + "(2, '+', '{3}')", "{\"\"}"},
      {"select " + t(p, "imap_change_flags") + "(2, '-', '{1}')", "{*,Alpha}"},
      {"select " + t(p, "imap_change_flags") + "(2, '', '{3,2,1}')", "{*,Alpha,\"\\\\Flagged\",\"\\\\Seen\"}"},
      {"select " + t(p, "imap_change_flags") + "(3, '+', '{2}')", "{*,\"\\\\Flagged\"}"},
      {"select flags::text from " + t(p, "message_flag") + " where message_id = 3", "{2}"},
      {"select " + t(p, "imap_change_flags") + "(3, '-', '{2}')", "{*}"},
      {"select " + t(p, "imap_fetch_headers") + "(1, '{}')::text", "{{Subject,hi},{From,a@b}}"},
      {"select " + t(p, "imap_fetch_headers") + "(2, '{}')::text", "NULL"},
      {"select " + t(p, "imap_fetch_header_fields") + "(1, '{}', '{from}', false)::text", "{{From,a@b}}"},
      {"select " + t(p, "imap_fetch_header_fields") + "(1, '{}', '{from}', true)::text", "{{Subject,hi}}"},
      {"select " + t(p, "imap_fetch_header_fields") + "(1, '{1}', '{from}', false)::text", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.sql), c.want) << c.sql;

  EXPECT_FALSE(pool->Exec(ctx, "insert into " + t(p, "flag") + " (name) values ('alpha')"))
      << "two flag names differing only in case";

  // A value whose text vector is too large falls back to the empty vector; the row is kept.
  std::string big;
  // The words are all different, because a text vector stores a repeated word once. Together they
  // come to about 1.5 million bytes, above PostgreSQL's limit of 1 MB for a tsvector.
  for (uint64_t i = 0; i < 100000; ++i) big += std::to_string(i * 2654435761ULL) + "z ";
  auto call = pool->Exec(ctx, "call " + t(p, "imap_add_headers") + "(2, '{}', 'X-Big', 'raw', $1)", {big});
  ASSERT_TRUE(call) << call.error().Message();
  // The counter-check: the same text given straight to to_tsvector fails, so the empty vector
  // found below comes from the fallback and not from a text that happened to fit.
  EXPECT_FALSE(pool->Exec(ctx, "select to_tsvector('russian', $1::text)", {big})) << "the value must be refused";
  exec("call " + t(p, "imap_add_headers") + "(2, '{1}', 'Subject', 'raw', 'running dogs')");
  // Empty brackets show the fallback for X-Big. "running dogs" becomes run at position 1 and dog
  // at position 2; a vector lists its words sorted, not in text order.
  EXPECT_EQ(column("select name || ' ' || raw_value || ' [' || ts_field::text || ']' from " + t(p, "message_header") +
                   " where message_id = 2 order by id"),
            (std::vector<std::string>{"X-Big raw []", "Subject raw ['dog':2 'run':1]"}));
  exec("call " + t(p, "imap_add_message_ts_part") + "(2, 'кошки бегают')");
  EXPECT_EQ(one("select ts_field::text from " + t(p, "message_part_tsvector") + " where message_id = 2"),
            "'бега':2 'кошк':1");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::migrate
