/*
 * Runs the mailbox statements against a live PostgreSQL test database and checks both the answers
 * and what is left in the tables. The fixture supplies the context, the pools and the helpers;
 * rows() gives the registry as email/domain/archived/key entries joined by spaces. Tests that read
 * folders or messages register the mailbox first, so that its prefix leads to a database, and then
 * create its tables with migrateMbox. Server refusals are mostly recognised by their SQLSTATE, own
 * errors with Is(), and several tests also make sure that a password shows up in no log line or
 * message.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(MailboxesTest, RegisteringTwiceKeepsOneRowAndTheAddressIsTheKey) {
  registerMbox(kDomain, "ivan@example.org");
  registerMbox(kDomain, "ivan@example.org");
  EXPECT_EQ(rows(), "ivan@example.org/example.org/false/KeyA");

  // The same address under another prefix: the primary key refuses it.
  const auto other = RegisterMbox(ctx, *mainPool, kDomain, "ivan@example.org", tools::GetPrefix("x"), "KeyA");
  ASSERT_FALSE(other);
  // 23505 is unique_violation. The "not exists" test compares the prefix too, so it lets this
  // insert through, and the key is what stops it.
  EXPECT_EQ(pgdb::SQLState(other.error()), "23505");
  EXPECT_EQ(rows(), "ivan@example.org/example.org/false/KeyA");

  // The domain only picks the database: a row of any domain in it counts.
  EXPECT_TRUE(MboxExists(ctx, *pools, kDomain, "ivan@example.org"));
  EXPECT_TRUE(MboxExists(ctx, *pools, kOtherDomain, "ivan@example.org"));
  EXPECT_FALSE(MboxExists(ctx, *pools, kDomain, "petr@example.org"));
}

TEST_F(MailboxesTest, ALostDatabaseReadsAsNoMailboxWithADebugLine) {
  JournalCapture journal;
  EXPECT_FALSE(MboxExists(ctx, *pools, kBrokenDomain, "ivan@example.org"));
  // The lookup writes one traced line. The connection pool's own filler may also have tried the
  // missing database by then and written its untraced line: every line is DEBUG, none shows the
  // password.
  const Strings lines = journal.Lines();
  // Without this an empty journal would pass the loop below unchecked.
  ASSERT_FALSE(lines.empty());
  // Counting only the traced lines leaves out the filler's line and shows that one failed lookup
  // logs once.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("TRACE:") != std::string::npos; }),
            1);
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("[DEBUG] "));
    EXPECT_THAT(line, Not(HasSubstr(db->GetServer().password)));
  }
}

TEST_F(MailboxesTest, ArchiveFlagAndCounts) {
  registerMbox(kDomain, "a@example.org");
  registerMbox(kDomain, "b@example.org");
  registerMbox(kDomain, "c@example.org");
  registerMbox(kOtherDomain, "d@example.net");
  const std::string prefixB = tools::GetPrefix("b@example.org");

  ASSERT_TRUE(SetArchived(ctx, *pools, kDomain, prefixB, true));
  // Comparing with a plain value checks two things at once: that the call succeeded and that the
  // flag is as expected.
  EXPECT_EQ(GetArchived(ctx, *pools, kDomain, prefixB), true);
  EXPECT_EQ(GetArchived(ctx, *pools, kDomain, tools::GetPrefix("a@example.org")), false);
  // Another domain's prefix, or none registered: false, no error, nothing changed.
  EXPECT_EQ(GetArchived(ctx, *pools, kOtherDomain, prefixB), false);
  EXPECT_EQ(GetArchived(ctx, *pools, kDomain, tools::GetPrefix("nobody@example.org")), false);
  ASSERT_TRUE(SetArchived(ctx, *pools, kDomain, tools::GetPrefix("nobody@example.org"), true));
  ASSERT_TRUE(SetArchived(ctx, *pools, kOtherDomain, prefixB, false));
  EXPECT_EQ(rows(),
            "a@example.org/example.org/false/KeyA b@example.org/example.org/true/KeyA "
            "c@example.org/example.org/false/KeyA d@example.net/example.net/false/KeyA");

  // a and c are active and b is archived; d counts for its own domain only.
  EXPECT_EQ(MboxCount(ctx, *pools, kDomain), (mailstorage::MboxCount{.Active = 2, .Archived = 1}));
  EXPECT_EQ(MboxCount(ctx, *pools, kOtherDomain), (mailstorage::MboxCount{.Active = 1, .Archived = 0}));
  // This looks at the Result and not at the flag: a successful "false", as for an unregistered
  // mailbox, would fail here.
  EXPECT_FALSE(GetArchived(ctx, *pools, kBrokenDomain, prefixB));
  EXPECT_FALSE(MboxCount(ctx, *pools, kBrokenDomain));
}

TEST_F(MailboxesTest, PagesOfTheDomainsMailboxes) {
  // 25 mailboxes; every third one on the storage "KeyB".
  for (int i = 0; i < 25; ++i) {
    // The two-digit numbers make text order equal number order, which the expected pages rely on.
    // Numbers 0, 3, 6 up to 24 go to KeyB, which makes 9 mailboxes there and 16 on KeyA.
    registerMbox(kDomain, fmt::format("user{:02}@example.org", i), i % 3 == 0 ? "KeyB" : "KeyA");
  }
  // Shares its local part with a mailbox of kDomain; if the domain filter were lost, totals would
  // be 26 instead of 25.
  registerMbox(kOtherDomain, "user00@example.net");
  // The addresses from `from` up to but not including `to`, in the order the query must give them.
  auto range = [](int from, int to, int step = 1) {
    Strings out;
    for (int i = from; i < to; i += step) out.push_back(fmt::format("user{:02}@example.org", i));
    return out;
  };

  // `want` is the content of one page, while `total` counts the matches over all pages.
  struct Case {
    std::string name;
    std::string key;
    int64_t page;
    int64_t size;
    std::string search;
    Strings want;
    int64_t total;
  };
  // Some cases traced: "user1" matches user10 to user19, so page 2 of 4 skips four and gives
  // user14 to user17 with total 10. KeyB has 12, 15 and 18 among them, so a page of 2 gives the
  // first two with total 3. KeyA with "user2" leaves 20, 22 and 23, as 21 and 24 are on KeyB.
  // "USER1" shows that case doesn't matter. Page 4 of 10 starts after row 30, past the 25 there
  // are, so its total is 0.
  const std::vector<Case> cases = {
      {"page 0 is everything", "", 0, 10, "", range(0, 25), 25},
      {"page 1", "", 1, 10, "", range(0, 10), 25},
      {"page 2", "", 2, 10, "", range(10, 20), 25},
      {"last page", "", 3, 10, "", range(20, 25), 25},
      {"past the end", "", 4, 10, "", {}, 0},
      {"search", "", 0, 10, "USER1", range(10, 20), 10},
      {"search, paged", "", 2, 4, "user1", range(14, 18), 10},
      {"key only", "KeyB", 0, 0, "", range(0, 25, 3), 9},
      {"search and key, paged ($4, $5)", "KeyB", 1, 2, "user1", Strings{"user12@example.org", "user15@example.org"},
       3},
      {"search and key ($2, $3)", "KeyA", 0, 10, "user2",
       Strings{"user20@example.org", "user22@example.org", "user23@example.org"}, 3},
      {"nothing matches", "", 0, 10, "nobody", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetMboxes(ctx, *pools, kDomain, c.key, c.page, c.size, c.search);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(emails(*got), c.want);
    EXPECT_EQ(got->second, c.total);
  }

  // The table above compares addresses only; this compares a whole record, so a mix-up in the
  // column order would show. user00 is on KeyB because 0 is divisible by 3.
  auto all = GetMboxes(ctx, *pools, kDomain, "", 1, 1, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->first, (std::vector<types::Mbox>{{"user00@example.org", tools::GetPrefix("user00@example.org"),
                                                    false, "KeyB"}}));

  // A negative page is a negative offset, which the server refuses.
  auto negative = GetMboxes(ctx, *pools, kDomain, "", -1, 10, "");
  ASSERT_FALSE(negative);
  // The offset is 10 * (-1 - 1) = -20, and 2201X is PostgreSQL's code for an invalid offset row
  // count.
  EXPECT_EQ(pgdb::SQLState(negative.error()), "2201X");
}

TEST_F(MailboxesTest, TheSearchTextIsNoPattern) {
  // "axb" is the decoy: as a pattern, "a_b" would match it too. The last address holds a single
  // backslash, doubled only for C++.
  for (const char* email : {"a_b@example.org", "axb@example.org", "a%b@example.org", "a\\b@example.org"}) {
    registerMbox(kDomain, email);
  }
  // Used as wildcards, "%" and "_" alone would return all four addresses; taken as typed, each
  // finds just the one that contains it.
  for (const auto& [search, want] : std::vector<std::pair<std::string, Strings>>{
           {"a_b", {"a_b@example.org"}},
           {"a%b", {"a%b@example.org"}},
           {"a\\b", {"a\\b@example.org"}},
           {"%", {"a%b@example.org"}},
           {"_", {"a_b@example.org"}},
       }) {
    auto got = GetMboxes(ctx, *pools, kDomain, "", 0, 0, search);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(emails(*got), want) << search;
  }
}

TEST_F(MailboxesTest, UsageCountsLiveMessagesOnly) {
  const std::string email = "ivan@example.org";
  const std::string prefix = tools::GetPrefix(email);
  registerMbox(kDomain, email);
  migrateMbox(prefix);
  const std::string folder = migrate::MboxTable(prefix, "folder")->Text();
  const std::string message = migrate::MboxTable(prefix, "message")->Text();
  exec(fmt::format("insert into {} (name) values ('INBOX'), ('Sent')", folder));
  // Adds one message to the folder called `name`. The folder's id is found by the select, so a
  // name that doesn't exist would insert nothing. The uid is the current row count plus one, which
  // gives each message of the mailbox its own.
  auto add = [&](std::string_view name, int size, bool deleted) {
    exec(fmt::format("insert into {0} (folder_id, date, size, uid, num, deleted) "
                     "select id, 0, {2}, (select count(*) + 1 from {0}), 0, {3} from {1} where name = '{4}'",
                     message, folder, size, deleted, name));
  };
  add("INBOX", 100, false);
  add("INBOX", 20, false);
  // Deleted messages get sizes far larger than the live ones, so one counted by mistake can't be
  // overlooked: the live sum is 100 + 20 + 3 = 123.
  add("INBOX", 5000, true);
  add("Sent", 3, false);

  const types::Mbox mb{email, prefix, false, "KeyA"};
  // No recovery folder: 0 recovery bytes.
  EXPECT_EQ(GetMboxInfo(ctx, *pools, kDomain, mb, "__RECOVERY__"),
            (MboxInfo{.MsgCount = 3, .UsedBytes = 123, .RecoveryBytes = 0}));
  exec(fmt::format("insert into {} (name) values ('__RECOVERY__')", folder));
  add("__RECOVERY__", 7, false);
  add("__RECOVERY__", 900, true);
  // The two new messages must leave the count at 3 and the bytes at 123. Of 7 and 900 only the
  // live 7 may appear, and only as recovery bytes.
  EXPECT_EQ(GetMboxInfo(ctx, *pools, kDomain, mb, "__RECOVERY__"),
            (MboxInfo{.MsgCount = 3, .UsedBytes = 123, .RecoveryBytes = 7}));

  // 100 + 20, without the deleted 5000.
  EXPECT_EQ(GetUsage(ctx, *pools, kDomain, prefix, "INBOX"), 120);
  EXPECT_EQ(GetUsage(ctx, *pools, kDomain, prefix, "Sent"), 3);
  EXPECT_EQ(GetUsage(ctx, *pools, kDomain, prefix, "Nothing"), 0);

  // An unregistered mailbox has no database: the client's no-rows error.
  auto none = GetUsage(ctx, *pools, kDomain, tools::GetPrefix("nobody@example.org"), "INBOX");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), pgdb::ErrNoRows));
  // A prefix that is no prefix never reaches a statement.
  EXPECT_TRUE(Is(GetUsage(ctx, *pools, kDomain, "x\"; drop table mailboxes; --", "INBOX").error(),
                 migrate::ErrBadPrefix));
  // Only the prefix of the record counts: the address is a registered one, and the call still
  // fails.
  EXPECT_FALSE(GetMboxInfo(ctx, *pools, kDomain, types::Mbox{email, "nope", false, ""}, "__RECOVERY__"));
}

// Of the three rows only the first meets both conditions: the second has the right domain but
// another key, the third the right key but another domain.
TEST_F(MailboxesTest, AnAccessKeyChangeStaysInTheDomain) {
  registerMbox(kDomain, "a@example.org", "KeyA");
  registerMbox(kDomain, "b@example.org", "KeyC");
  registerMbox(kOtherDomain, "c@example.net", "KeyA");
  ASSERT_TRUE(ChangeAccessKey(ctx, *pools, kDomain, "KeyA", "KeyB"));
  EXPECT_EQ(rows(),
            "a@example.org/example.org/false/KeyB b@example.org/example.org/false/KeyC "
            "c@example.net/example.net/false/KeyA");
}

TEST_F(MailboxesTest, AMoveToTheDatabaseThatHoldsTheMailboxMovesNothing) {
  const std::string email = "ivan@example.org";
  const std::string prefix = tools::GetPrefix(email);
  registerMbox(kDomain, email);
  migrateMbox(prefix);
  exec(fmt::format("insert into {} (name) values ('INBOX')", *migrate::MboxTable(prefix, "folder")));

  JournalCapture journal;
  int progressCalls = 0;
  // Counts its calls, to show below that the refusal comes before a transfer reports anything.
  const settingsdb::SetProgressFunc progress = [&](const Context&, double, std::string_view) -> Status {
    ++progressCalls;
    return {};
  };
  // The main storage's own key, and a key that no storage has (which gives the main one).
  for (const char* key : {"KeyA", "KeyZ"}) {
    const auto st = ChangeStorage(ctx, *pools, kDomain, prefix, key, progress);
    ASSERT_FALSE(st) << key;
    EXPECT_TRUE(Is(st.error(), ErrSameConn));
    EXPECT_EQ(Text(st.error()), "can't change to the same conn");
  }
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(rows(), "ivan@example.org/example.org/false/KeyA");
  // The folder table still has its row; a copy of the database onto itself would have emptied it.
  EXPECT_EQ(one(fmt::format("select string_agg(name, ',') from {}", *migrate::MboxTable(prefix, "folder"))), "INBOX");

  // The DEBUG lines describe the source without its password.
  const Strings lines = journal.Lines();
  // One line for each of the two refused moves.
  ASSERT_EQ(lines.size(), 2u);
  const auto& s = db->GetServer();
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("can't change to the same conn: newAccessKey: KeyA, prefix: {}, srcConn: {}",
                                              prefix, mainPool->Config().conn.Describe())));
  // The description must really name the database, not just leave the password out.
  EXPECT_THAT(lines[0], HasSubstr(db->Name()));
  EXPECT_THAT(lines[1], HasSubstr("newAccessKey: KeyZ"));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(s.password)));
}

TEST_F(MailboxesTest, AMoveCopiesTheMailboxAndPointsItsRowAtTheNewStorage) {
  // The second database is on the same server as the first. Host and port are therefore equal, and
  // only the database name makes SameStorage answer false and lets the move go ahead.
  auto made = testsupport::pgtest::TempDatabase::Create("vesk_storage_sql_b");
  ASSERT_TRUE(made) << made.error().Message();
  const testsupport::pgtest::TempDatabase& second = *made;
  constexpr std::string_view kMulti = "multi.example";
  const auto& s = db->GetServer();
  StorageParams p;
  p.AccessKey = "KeyA";
  p.Host = s.host;
  p.Port = s.port;
  p.MboxesDb = db->Name();
  p.User = s.user;
  p.Pass = s.password;
  p.MaxConn = 4;
  p.MultiStorageConnects = std::vector<MultiStorageParams>{{.AccessKey = "KeyB",
                                                            .Host = s.host,
                                                            .Port = s.port,
                                                            .MboxesDb = second.Name(),
                                                            .User = s.user,
                                                            .Pass = s.password,
                                                            .MaxConn = 4,
                                                            .MailboxDistributionPattern = "nobody"}};
  // The record has to be stored before the pools are asked for this domain, as they are looked up
  // by its name.
  ASSERT_TRUE(settings::Set(ctx, kRoot, kMulti, p));
  // Resets the domain's pools on every way out of the test, including a failed ASSERT. Declared
  // after `made`, it is destroyed first, so the reset comes before the temporary database object
  // goes away.
  struct ResetDomain {
    pool::Pool& pools;
    ~ResetDomain() { pools.Reset("multi.example"); }
  } reset{*pools};

  const std::string email = "ivan@multi.example";
  const std::string prefix = tools::GetPrefix(email);
  registerMbox(kMulti, email);
  migrateMbox(prefix);
  exec(fmt::format("insert into {} (name) values ('INBOX'), ('Work')", *migrate::MboxTable(prefix, "folder")));
  auto target = pools->GetByAccessKey(ctx, kMulti, "KeyB");
  ASSERT_TRUE(target) << target.error().Message();
  // The mark is kept by prefix without naming a database, and this prefix was already migrated on
  // the first one. It is deleted so that the migration of the target isn't taken as done.
  migrate::migratedState().DeleteMigrated(prefix);
  ASSERT_TRUE(migrate::MboxMigrate(ctx, **target, prefix));

  std::vector<double> progress;
  const auto st = ChangeStorage(ctx, *pools, kMulti, prefix, "KeyB",
                                [&](const Context&, double percent, std::string_view) -> Status {
                                  progress.push_back(percent);
                                  return {};
                                });
  ASSERT_TRUE(st) << st.error().Message();
  // The first report is 1 and the last is 99, so a caller learns of completion from the returned
  // Status and not from a report of 100.
  EXPECT_EQ(progress.front(), 1);
  EXPECT_EQ(progress.back(), 99);
  EXPECT_EQ(rows(), "ivan@multi.example/multi.example/false/KeyB");
  // Asked through the target's own pool, since the helper one() reads the first database.
  auto moved = (*target)->Query(
      ctx, fmt::format("select string_agg(name, ',' order by name) from {}", *migrate::MboxTable(prefix, "folder")));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ((*moved)[0].At<std::string>(0), "INBOX,Work");
  // Once the move is done, no table with this prefix may remain at the source.
  EXPECT_EQ(one(fmt::format("select count(*) from pg_tables where tablename like '{}%'", prefix)), "0");
}

// The record of the test database, as the test server's superuser.
StorageParams testRecord(const testsupport::pgtest::TempDatabase& db) {
  const auto& s = db.GetServer();
  // Fills just the five fields that CheckAccess reads; the access key and the pool size keep their
  // defaults.
  StorageParams p;
  p.Host = s.host;
  p.Port = s.port;
  p.MboxesDb = db.Name();
  p.User = s.user;
  p.Pass = s.password;
  return p;
}

TEST_F(MailboxesTest, TheProbeCreatesAndDropsItsTable) {
  const StorageParams record = testRecord(*db);
  ASSERT_TRUE(CheckAccess(ctx, record));
  // The probe must leave nothing behind when it succeeds.
  EXPECT_EQ(one("select count(*) from pg_tables where tablename = 'foo_bar'"), "0");

  // A table of that name already there: the check fails and the table stays.
  exec("create table foo_bar(id bigint not null)");
  exec("insert into foo_bar values (7)");
  const auto taken = CheckAccess(ctx, record);
  ASSERT_FALSE(taken);
  // 42P07 is duplicate_table: the create step fails, so the drop is not reached.
  EXPECT_EQ(pgdb::SQLState(taken.error()), "42P07");
  // The value 7 tells the kept table from one that was dropped and made anew.
  EXPECT_EQ(one("select string_agg(id::text, ',') from foo_bar"), "7");
}

TEST_F(MailboxesTest, TheProbeReportsTheServersRefusalsWithoutThePassword) {
  // A role that may connect but not create tables in "public".
  const std::string role = db->Name() + "_probe";
  // Holds characters with a meaning in connection URLs, so it would only work here if it is passed
  // on as a plain value. It also holds a word that the last checks search for.
  const std::string password = "probe secret: @/?&";
  exec(fmt::format("create role \"{}\" login password '{}'", role, password));
  // Roles belong to the whole server and would outlive the test database. The struct keeps its own
  // share of the pool and uses a background context, so the cleanup doesn't depend on the
  // fixture's. The result is dropped because a destructor has no one to report to. The role owns
  // no table, as its probe was refused, so nothing blocks the drop.
  struct DropRole {
    std::shared_ptr<pgdb::Pool> pool;
    std::string role;
    ~DropRole() { (void)pool->Exec(Context::Background(), fmt::format("drop role if exists \"{}\"", role)); }
  } dropRole{mainPool, role};
  // The right comes through "public", which every role belongs to; taking it from the new role
  // alone would change nothing.
  exec(fmt::format("revoke create on schema public from public"));

  StorageParams record = testRecord(*db);
  record.User = role;
  record.Pass = password;
  const auto denied = CheckAccess(ctx, record);
  ASSERT_FALSE(denied);
  // 42501 is insufficient_privilege. It shows that the login with this password worked and that
  // the create step was refused.
  EXPECT_EQ(pgdb::SQLState(denied.error()), "42501");
  EXPECT_THAT(Text(denied.error()), HasSubstr("permission denied for schema public"));

  // The wrong password still contains the searched word, so the check for its absence has
  // something to find.
  record.Pass = "wrong " + password;
  const auto wrong = CheckAccess(ctx, record);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("password authentication failed")) << wrong.error().Message();
  EXPECT_THAT(wrong.error().Message(), Not(HasSubstr("secret")));
  // The role name may appear in the message; only the password must stay out.
  EXPECT_THAT(wrong.error().Message(), HasSubstr(role));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
