// The plug-in object's mailbox operations against real storage databases: a domain whose main
// storage is one throwaway database and whose further storage, another, takes the addresses that
// begin with "bob@"; settings in a SQLite store file; the defaults cache on a manual clock.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/inbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/vars/vars.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

namespace pgtest = testsupport::pgtest;
using Strings = std::vector<std::string>;

// Lower case, as GetInbox folds the domain before it looks at the settings and the registry, so
// rows read back compare equal to this whatever spelling a test opened.
constexpr std::string_view kDomain = "example.com";
// Matches the pattern of the further storage, so this mailbox's own tables land on onExtra while
// its registry row, calendars and books stay on onMain. Tests that need a mailbox on the main
// storage use another local part.
const std::string kBob = "bob@example.com";

// Strips the trace from an error, which lets a test compare the exact message without depending on
// the path the error took.
std::string Text(const Error& err) { return common::trace::UnTrace(err).Message(); }

// The settings holder and the record of migrated prefixes belong to the process and not to the
// fixture, so SetUp has to reset them and two of these tests cannot run at the same time in one
// process.
class PgStorageBoxesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The early return leaves the databases, dir and storage empty. TearDown runs even then, so it
    // has to cope with members that were never filled.
    if (!pgtest::RequireServer()) return;
    for (auto* db : {&mainDb, &extraDb}) {
      auto made = pgtest::TempDatabase::Create("vesk_boxes");
      ASSERT_TRUE(made) << made.error().Message();
      db->emplace(std::move(*made));
    }
    // The process id and a random number keep test processes that run side by side from sharing
    // one store file.
    dir = std::filesystem::temp_directory_path() /
          fmt::format("vesk-boxes-{}-{}", getpid(), std::random_device{}());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(store->Open(ctx, {{"DatabaseDir", dir.string()}}));
    // This holder outlives the test, so TearDown sets it back to null before it closes the store.
    settingsdb::Settings.Set(store);

    const auto& s = mainDb->GetServer();
    StorageParams p;
    p.AccessKey = "MainKey";
    p.Host = s.host;
    p.Port = s.port;
    p.MboxesDb = mainDb->Name();
    p.User = s.user;
    p.Pass = s.password;
    p.MaxConn = 8;
    // One folder has a non-ASCII name on purpose: it shows up in the folder table in its encoded
    // form, see kDefaultFolders.
    p.IMAPDefaultFolders = {{"Archive", "Архив"}, {"Drafts", "Drafts"}, {"Junk", "Junk"},
                            {"Sent", "Sent"},     {"Trash", "Trash"}};
    // Both storages use the same server and login and differ in database, key and pattern. The key
    // is what the registry keeps as multistorage_access_key, so registryRows shows which storage a
    // mailbox was given.
    p.MultiStorageConnects = std::vector<MultiStorageParams>{{.AccessKey = "ExtraKey",
                                                              .Host = s.host,
                                                              .Port = s.port,
                                                              .MboxesDb = extraDb->Name(),
                                                              .User = s.user,
                                                              .Pass = s.password,
                                                              .MaxConn = 8,
                                                              .MailboxDistributionPattern = "bob@*"}};
    auto st = settings::Set(ctx, sdbPluginRoot, kDomain, p);
    ASSERT_TRUE(st) << st.error().Message();
    // The test's own small pools, apart from those of the plug-in object. Through them a test
    // reads the result directly and changes rows behind the storage's back.
    for (auto [db, admin] : {std::pair{&mainDb, &onMain}, std::pair{&extraDb, &onExtra}}) {
      auto pool = common::pgdb::Pool::New((*db)->PoolConfig(2));
      ASSERT_TRUE(pool) << pool.error().Message();
      admin->emplace(std::move(*pool));
    }
    // This process may have prepared the same prefixes in another test's databases.
    migrate::migratedState().DeleteMigrated();
    // Built last, when the store, the domain's settings and the emptied migration record are in
    // place.
    storage = newStorage();
  }
  // The order matters: the context is cancelled first, then the plug-in objects go, then the
  // test's pools, and the settings store is closed when no storage is left to read it. The
  // temporary databases go after this, when the fixture's members are destroyed.
  void TearDown() override {
    cancel();
    storage.reset();
    second.reset();
    onMain.reset();
    onExtra.reset();
    settingsdb::Settings.Set(nullptr);
    (void)store->Close(Context::Background());
    // dir is still empty when SetUp returned before choosing it, and then there is nothing to
    // remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // A plug-in object as one node of the mail server has it.
  std::unique_ptr<pgStorage> newStorage() {
    // Two objects made here share the manual clock but have separate defaults caches. The record
    // of migrated prefixes is common to the process, so a test that plays two nodes has to set
    // that part by hand.
    auto s = std::make_unique<pgStorage>(nullptr, clock);
    // An EXPECT, because the ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(s->Init(ctx));
    return s;
  }

  // The first column of every row as text ("NULL" for NULL), in row order.
  static Strings column(std::optional<common::pgdb::Pool>& db, const std::string& sql,
                        const common::pgdb::Params& args = {}) {
    auto rows = db->Query(Context::Background(), sql, args);
    // A failed query is recorded as a failure and yields an empty list. A comparison with an empty
    // list may then still hold, but the test fails all the same.
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    Strings out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
    }
    return out;
  }
  // A failing ASSERT here leaves only this helper. The calling test is marked as failed but goes
  // on with its next statement.
  static void exec(std::optional<common::pgdb::Pool>& db, const std::string& sql) {
    auto r = db->Exec(Context::Background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The names of the tables of the mailbox `prefix` in `db`, sorted.
  static Strings tables(std::optional<common::pgdb::Pool>& db, const std::string& prefix) {
    // starts_with compares literally, whereas in a LIKE pattern the underscore would match any
    // character.
    return column(db, "select tablename::text from pg_tables where starts_with(tablename, $1) order by 1",
                  {prefix + "_"});
  }
  // Every registry row "email/domain/prefix/key/archived", by address.
  Strings registryRows() {
    // The registry is in the main database also for mailboxes whose tables are elsewhere. The
    // boolean is joined on as text, so a row ends in "true" or "false".
    return column(onMain,
                  "select email || '/' || domain || '/' || prefix || '/' || multistorage_access_key || '/' || "
                  "archived from mailboxes order by email");
  }
  // The owners of the calendars, of the books and of the free-time rows, "kind owner", sorted.
  Strings groupwareRows() {
    // Owners come from the access tables. With "union all" duplicates survive: two calendars of
    // one owner give two equal lines, so comparing with a list of single lines also proves that
    // nothing was made twice.
    return column(onMain,
                  "select 'calendar ' || access_to from cals_calendars_access union all "
                  "select 'book ' || access_to from books_books_access union all "
                  "select 'freetime ' || email from share_free_time_data order by 1");
  }

  // Declared before the pools and the plug-in objects, because members are destroyed in reverse
  // order and the databases must outlive what is connected to them.
  std::optional<pgtest::TempDatabase> mainDb;
  std::optional<pgtest::TempDatabase> extraDb;
  std::filesystem::path dir;
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> store = std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
  // The context carries the root mark and can be cancelled, and ctx and cancel below are
  // references to its two halves. The helpers that query directly use a background context
  // instead, so they do not depend on it.
  std::pair<Context, CancelFunc> root =
      WithCancel(WithValue(Context::Background(), common::helpers::kIsRootContextKey, true));
  const Context& ctx = root.first;
  const CancelFunc& cancel = root.second;
  // Time moves for the defaults cache only when a test calls Advance, so the one-hour limit can be
  // crossed without waiting.
  std::shared_ptr<testsupport::manualclock::ManualClock> clock =
      std::make_shared<testsupport::manualclock::ManualClock>();
  std::optional<common::pgdb::Pool> onMain;
  std::optional<common::pgdb::Pool> onExtra;
  std::unique_ptr<pgStorage> storage;
  std::unique_ptr<pgStorage> second;  // another node's plug-in object
};

// PrepareInbox stops short of what GetInbox does: the tables exist afterwards, but there is no
// registry row, no default folder, no calendar and no book.
TEST_F(PgStorageBoxesTest, PrepareInboxMakesTheTablesOfTheNormalisedAddressAndRegistersNothing) {
  ASSERT_TRUE(storage->PrepareInbox(ctx, kDomain, " Bob@Example.COM "));
  const std::string prefix = tools::GetPrefix(kBob);
  EXPECT_EQ(prefix.size(), 40u);
  // Placed by the pattern on the further storage; the main one holds nothing of the mailbox.
  EXPECT_NE(tables(onExtra, prefix), Strings{});
  EXPECT_EQ(tables(onMain, prefix), Strings{});
  EXPECT_EQ(registryRows(), Strings{});
  // The count proves two things: the query would fail if the folder table were missing, and zero
  // means that no default folder was stored.
  EXPECT_EQ(column(onExtra, fmt::format("select count(*) from \"{}_folder\"", prefix)), Strings{"0"});
  EXPECT_EQ(groupwareRows(), Strings{});

  // Another address goes to the main storage.
  ASSERT_TRUE(storage->PrepareInbox(ctx, kDomain, "Alice@example.com"));
  EXPECT_NE(tables(onMain, tools::GetPrefix("alice@example.com")), Strings{});
}

// The archive operations pass the address to tools::GetPrefix as given, without folding it first.
// Different spellings reach the same row only because GetPrefix itself ignores letter case and
// surrounding blanks.
TEST_F(PgStorageBoxesTest, TheArchiveFlagTakesTheAddressInAnyCase) {
  // Unregistered: reads false, and setting it changes nothing.
  ASSERT_TRUE(storage->SetMailboxArchived(ctx, kDomain, "Bob@Example.com", true));
  auto archived = storage->IsMailboxArchived(ctx, kDomain, "Bob@Example.com");
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_FALSE(*archived);
  EXPECT_EQ(registryRows(), Strings{});

  // The rows are registered directly, without opening a mailbox, so no mailbox tables exist here.
  // The flag needs none, since it is kept in the registry row alone.
  ASSERT_TRUE(sql::RegisterMbox(ctx, *onMain, kDomain, kBob, tools::GetPrefix(kBob), "ExtraKey"));
  ASSERT_TRUE(sql::RegisterMbox(ctx, *onMain, kDomain, "alice@example.com", tools::GetPrefix("alice@example.com"),
                                "MainKey"));
  ASSERT_TRUE(storage->SetMailboxArchived(ctx, kDomain, "BOB@example.COM", true));
  for (std::string_view spelling : {"bob@example.com", " Bob@Example.Com "}) {
    archived = storage->IsMailboxArchived(ctx, kDomain, spelling);
    ASSERT_TRUE(archived) << archived.error().Message();
    EXPECT_TRUE(*archived) << spelling;
  }
  // The second address is there to show that setting the flag touches just the row with the given
  // prefix.
  EXPECT_EQ(registryRows(), (Strings{"alice@example.com/example.com/" + tools::GetPrefix("alice@example.com") +
                                         "/MainKey/false",
                                     kBob + "/example.com/" + tools::GetPrefix(kBob) + "/ExtraKey/true"}));
  ASSERT_TRUE(storage->SetMailboxArchived(ctx, kDomain, "Bob@example.com", false));
  EXPECT_FALSE(*storage->IsMailboxArchived(ctx, kDomain, kBob));
}

// Each of these operations asks for the pools first, and that fails until Init has run, so the
// error comes before any query is made.
TEST_F(PgStorageBoxesTest, OperationsBeforeInitFail) {
  pgStorage bare;
  EXPECT_EQ(Text(bare.DeleteMailbox(ctx, kDomain, kBob).error()), "pgStorage is not initialised");
  EXPECT_EQ(Text(bare.SetMailboxArchived(ctx, kDomain, kBob, true).error()), "pgStorage is not initialised");
  EXPECT_EQ(Text(bare.IsMailboxArchived(ctx, kDomain, kBob).error()), "pgStorage is not initialised");
}

// The stored folders of the mailbox `prefix` in `db`, "name hide" by name.
Strings folders(std::optional<common::pgdb::Pool>& db, const std::string& prefix) {
  // The prefix is part of a table name and cannot be a query parameter. It is put in double quotes
  // so that PostgreSQL takes the name exactly as written.
  auto rows = db->Query(Context::Background(),
                        fmt::format("select name || ' ' || hide from \"{}_folder\" order by name", prefix));
  EXPECT_TRUE(rows) << rows.error().Message();
  Strings out;
  if (rows) {
    for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
  }
  return out;
}

// The five configured folders plus INBOX and __RECOVERY__, the only hidden one. Names are stored
// in the modified UTF-7 of IMAP: "Архив" is 0410 0440 0445 0438 0432 in UTF-16, which in base64
// between "&" and "-" gives "&BBAEQARFBDgEMg-". The list is in byte order, with "&" before the
// letters and "_" after the capitals.
const Strings kDefaultFolders = {"&BBAEQARFBDgEMg- false", "Drafts false", "INBOX false", "Junk false",
                                 "Sent false",             "Trash false",  "__RECOVERY__ true"};

TEST_F(PgStorageBoxesTest, AFirstOpeningMakesTheMailboxUnderTheLowerCasedAddress) {
  auto inbox = storage->GetInbox(ctx, kDomain, "BoB");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  // Success alone does not prove that there is a folder, since the result holds a pointer.
  ASSERT_NE(*inbox, nullptr);
  const std::string prefix = tools::GetPrefix(kBob);
  EXPECT_EQ(registryRows(), (Strings{kBob + "/example.com/" + prefix + "/ExtraKey/false"}));
  EXPECT_EQ(tables(onMain, prefix), Strings{});
  EXPECT_NE(tables(onExtra, prefix), Strings{});
  // Each name but the first begins with a single backslash in the table. "$" sorts before it in
  // byte order.
  EXPECT_EQ(column(onExtra, fmt::format("select name from \"{}_flag\" order by name", prefix)),
            (Strings{"$Forwarded", "\\Answered", "\\Deleted", "\\Draft", "\\Flagged", "\\Seen"}));
  EXPECT_EQ(folders(onExtra, prefix), kDefaultFolders);
  // In SQL a NULL operand makes the whole concatenation NULL, which column would show as "NULL".
  // The expected line therefore also proves that each of these columns was filled.
  EXPECT_EQ(column(onMain,
                   "select c.name || '|' || c.show_from_n_weeks || '|' || c.show_to_n_weeks || '|' || "
                   "c.allow_freebusy || '|' || c.color || '|' || c.notify_all_with_access || '|' || a.domain || '|' "
                   "|| a.access_to || '|' || a.is_owner || '|' || a.permissions || '|' || a.is_group "
                   "from cals_calendars c join cals_calendars_access a on a.cal_id = c.id"),
            (Strings{"Персональный|0|0|true||false|example.com|bob@example.com|true|all|false"}));
  EXPECT_EQ(column(onMain,
                   "select b.name || '|' || a.domain || '|' || a.access_to || '|' || a.is_owner || '|' || "
                   "a.permissions || '|' || a.is_group from books_books b join books_books_access a on a.book_id = b.id"),
            (Strings{"Персональная|example.com|bob@example.com|true|all|false"}));

  // Another spelling of the same address opens the same mailbox and makes nothing twice.
  clock->Advance(std::chrono::hours(2));
  // Two hours are past the one-hour lifetime of the cache entry, so this opening goes through the
  // making of the defaults again. The unchanged rows below show that this step leaves existing
  // ones alone.
  inbox = storage->GetInbox(ctx, kDomain, "bob");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  EXPECT_EQ(registryRows().size(), 1u);
  EXPECT_EQ(folders(onExtra, prefix), kDefaultFolders);
  EXPECT_EQ(groupwareRows(), (Strings{"book " + kBob, "calendar " + kBob}));
}

// The cache entry is written at minute 0 and a hit does not prolong it. At minute 59 it is still
// found and the defaults are skipped; at 59 + 2 = 61 it has expired and they are made again. Had
// the hit at 59 renewed it, it would last until 119 and the last part would fail.
TEST_F(PgStorageBoxesTest, WithinTheHourOnlyTheInboxIsMadeAgain) {
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "bob"));
  const std::string prefix = tools::GetPrefix(kBob);
  exec(onExtra, fmt::format("delete from \"{}_folder\" where name in ('INBOX', 'Drafts')", prefix));
  // The access row goes with its calendar, which is why groupwareRows lists only the book further
  // down.
  exec(onMain, "delete from cals_calendars");

  clock->Advance(std::chrono::minutes(59));
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "bob"));
  Strings withoutDrafts = kDefaultFolders;
  std::erase(withoutDrafts, "Drafts false");
  // INBOX is back although it was deleted too, since it is made even when the defaults are known.
  // Drafts has to wait for the entry to expire.
  EXPECT_EQ(folders(onExtra, prefix), withoutDrafts);
  EXPECT_EQ(groupwareRows(), (Strings{"book " + kBob}));

  clock->Advance(std::chrono::minutes(2));
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "bob"));
  EXPECT_EQ(folders(onExtra, prefix), kDefaultFolders);
  EXPECT_EQ(groupwareRows(), (Strings{"book " + kBob, "calendar " + kBob}));
}

TEST_F(PgStorageBoxesTest, AFailingCalendarHookFailsTheOpeningAndTheNextOneRetries) {
  // The main database gets its schema on the storage's first connection.
  ASSERT_TRUE(storage->PrepareInbox(ctx, kDomain, "alice@example.com"));
  // A missing table gives SQL state 42P01, the same sign by which GetInbox knows a deleted
  // mailbox. It therefore forgets the mailbox and tries once more within the same call, and the
  // error of that second try is the one returned.
  exec(onMain, "alter table cals_calendars rename to cals_calendars_away");
  auto inbox = storage->GetInbox(ctx, kDomain, "bob");
  ASSERT_FALSE(inbox);
  EXPECT_NE(Text(inbox.error()).find("cals_calendars"), std::string::npos) << Text(inbox.error());
  // The calendar is made before the book, so a failure there leaves the books untouched.
  EXPECT_EQ(column(onMain, "select count(*) from books_books"), Strings{"0"});
  // The steps before the hooks stay done.
  EXPECT_EQ(folders(onExtra, tools::GetPrefix(kBob)), kDefaultFolders);

  exec(onMain, "alter table cals_calendars_away rename to cals_calendars");
  // The clock has not moved. The retry still makes the defaults because a failed opening returns
  // before GetInbox writes the cache entry.
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "bob"));
  EXPECT_EQ(groupwareRows(), (Strings{"book " + kBob, "calendar " + kBob}));
}

// Two local parts are used so that the race is run once on the further storage and once on the
// main one.
TEST_F(PgStorageBoxesTest, ParallelFirstOpeningsOnTwoNodesMakeOneOfEach) {
  second = newStorage();
  for (std::string_view local : {"bob", "carol"}) {
    std::vector<Status> results(8);
    // Holds each thread until the eighth has arrived, so that the first openings really overlap.
    std::latch start(static_cast<std::ptrdiff_t>(results.size()));
    {
      // The inner block ends before the results are read: destroying the jthreads joins them, so
      // each result is written by then. Each thread writes its own element, so no lock is needed.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < results.size(); ++i) {
        // Odd numbers go to the second node and even ones to the first, four threads each, so
        // there is a race both within a node and between nodes.
        pgStorage& node = i % 2 ? *second : *storage;
        // The index is copied because the loop changes it while the threads run. The node may be
        // captured by reference, since it names a plug-in object that outlives the threads.
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto inbox = node.GetInbox(ctx, kDomain, local);
          results[i] = inbox ? Status{} : Fail(inbox.error());
        });
      }
    }
    for (const auto& st : results) EXPECT_TRUE(st) << local << ": " << st.error().Message();
  }
  const std::string bob = tools::GetPrefix(kBob);
  const std::string carol = tools::GetPrefix("carol@example.com");
  EXPECT_EQ(registryRows(), (Strings{kBob + "/example.com/" + bob + "/ExtraKey/false",
                                     "carol@example.com/example.com/" + carol + "/MainKey/false"}));
  EXPECT_EQ(groupwareRows(),
            (Strings{"book " + kBob, "book carol@example.com", "calendar " + kBob, "calendar carol@example.com"}));
  EXPECT_EQ(folders(onExtra, bob), kDefaultFolders);
  EXPECT_EQ(folders(onMain, carol), kDefaultFolders);
}

TEST_F(PgStorageBoxesTest, DeleteMailboxRemovesEverythingOfTheMailboxOnly) {
  second = newStorage();
  for (std::string_view local : {"bob", "alice"}) {
    auto inbox = storage->GetInbox(ctx, kDomain, local);
    ASSERT_TRUE(inbox) << inbox.error().Message();
    // A folder outside the defaults serves as a marker. If it were still listed after the delete
    // and the reopening, the old tables would have survived.
    exec(local == "bob" ? onExtra : onMain,
         fmt::format("insert into \"{}_folder\"(name) values('Old')", tools::GetPrefix(std::string(local) + "@example.com")));
    // The other node has opened it too, so it holds the mailbox in its defaults cache.
    ASSERT_TRUE(second->GetInbox(ctx, kDomain, local));
    // Opening a mailbox makes no free-time row, so the test adds one to cover this part of
    // DeleteMailbox as well.
    types::ShareFreeTimeData freeTime;
    freeTime.Domain = std::string(kDomain);
    freeTime.Email = std::string(local) + "@example.com";
    freeTime.Token = "token-" + std::string(local);
    ASSERT_TRUE(storage->UpdateShareFreeTimeData(ctx, kDomain, freeTime));
  }
  const std::string bob = tools::GetPrefix(kBob);
  const std::string alice = tools::GetPrefix("alice@example.com");

  // Unregistered: the pool lookup fails and nothing is deleted.
  const Status none = storage->DeleteMailbox(ctx, kDomain, "nobody@example.com");
  ASSERT_FALSE(none);
  EXPECT_EQ(Text(none.error()), "no rows in result set");
  EXPECT_EQ(registryRows().size(), 2u);

  // The mixed case matters here: calendars, books, free-time rows and the registry row are looked
  // up by address, so DeleteMailbox has to normalise it first.
  ASSERT_TRUE(storage->DeleteMailbox(ctx, kDomain, "Bob@Example.COM"));
  // The other node's process still remembers the mailbox's tables as prepared.
  migrate::migratedState().SetMigrated(bob);
  EXPECT_EQ(tables(onExtra, bob), Strings{});
  EXPECT_EQ(registryRows(), (Strings{"alice@example.com/example.com/" + alice + "/MainKey/false"}));
  EXPECT_EQ(groupwareRows(),
            (Strings{"book alice@example.com", "calendar alice@example.com", "freetime alice@example.com"}));
  EXPECT_NE(tables(onMain, alice), Strings{});

  // Reopened through the node that did not delete it, it is a new, empty mailbox.
  auto again = second->GetInbox(ctx, kDomain, "bob");
  // This node starts with two false memories, the tables marked as prepared and the defaults
  // cached. The first try inside GetInbox fails, both are dropped, and the second try makes the
  // mailbox with its defaults.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(folders(onExtra, bob), kDefaultFolders);
  EXPECT_EQ(registryRows().size(), 2u);
  // The calendar and the book are new, while bob's free-time row stays away because an opening
  // does not make one.
  EXPECT_EQ(groupwareRows(), (Strings{"book alice@example.com", "book " + kBob, "calendar alice@example.com",
                                      "calendar " + kBob, "freetime alice@example.com"}));

  // And again after a delete through the other node, through the first one.
  ASSERT_TRUE(second->DeleteMailbox(ctx, kDomain, "bob@example.com"));
  EXPECT_EQ(tables(onExtra, bob), Strings{});
  migrate::migratedState().SetMigrated(bob);
  // A slightly different case from the one above: the first node removed its own cache entry when
  // it deleted the mailbox, so only the mark for prepared tables is out of date here.
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "bob"));
  EXPECT_EQ(folders(onExtra, bob), kDefaultFolders);
  EXPECT_EQ(registryRows().size(), 2u);
}

TEST_F(PgStorageBoxesTest, AnOpeningStartsTheDomainsDataMigration) {
  auto inbox = storage->GetInbox(ctx, kDomain, "bob");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  // The migrator's task starts a second after the opening, in the background.
  EXPECT_EQ(column(onMain, "select version from data_version"), Strings{"0"});
  const std::string latest = std::to_string(vars::LatestDataVersion);
  // Polls every 100 ms for at most 100 rounds, about ten seconds, and stops as soon as the version
  // matches. The check after the loop reports a migration that did not finish in time.
  for (int i = 0; i < 100 && column(onMain, "select version from data_version") != Strings{latest}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(column(onMain, "select version from data_version"), Strings{latest});
}

// Invalid bytes are refused rather than folded into U+FFFD, which would open one mailbox for
// several addresses; the domain matches the registry in any letter case.
TEST_F(PgStorageBoxesTest, AddressesWithInvalidBytesAreRefusedAndDomainsMatchInAnyCase) {
  // Without a server SetUp leaves storage null, so the body must not go on.
  if (!mainDb) return;
  // The bytes ff and fe never occur in UTF-8, and c3 announces a second byte that does not follow.
  // The remaining cases are a broken domain, a quote, a comma and an empty local part. The address
  // is checked as a whole, so it makes no difference which half is bad.
  for (const auto& [domain, local] : std::vector<std::pair<std::string, std::string>>{
           {"example.com", "bad\xff"}, {"example.com", "bad\xfe"}, {"example.com", "bad\xc3"},
           {"example.com\xff", "bad"}, {"example.com", "a\"b"}, {"example.com", "a,b"}, {"example.com", ""}}) {
    auto inbox = storage->GetInbox(ctx, domain, local);
    ASSERT_FALSE(inbox) << local << "@" << domain;
    EXPECT_TRUE(Is(inbox.error(), tools::ErrInvalidAddress));
    EXPECT_EQ(Text(inbox.error()), "invalid mailbox address: " + common::format::Quote(local + "@" + domain));
  }
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "bad\xef\xbf\xbd"));  // U+FFFD itself is valid text

  for (std::string_view domain : {"example.com", "EXAMPLE.COM", "Example.Com"}) {
    auto inbox = storage->GetInbox(ctx, domain, "Carol");
    ASSERT_TRUE(inbox) << domain << ": " << inbox.error().Message();
    clock->Advance(std::chrono::hours(2));  // every opening makes the defaults again
  }
  const std::string carol = tools::GetPrefix("carol@example.com");
  // Three openings under three spellings of the domain left one row for carol, with the domain in
  // lower case.
  EXPECT_EQ(registryRows(), (Strings{"bad\xef\xbf\xbd@example.com/example.com/" +
                                         tools::GetPrefix("bad\xef\xbf\xbd@example.com") + "/MainKey/false",
                                     "carol@example.com/example.com/" + carol + "/MainKey/false"}));
}

// A rename is checked whole before anything is made: the catalogue, the registry and the meeting
// rows are the same after every refusal, and a valid rename then goes through.
TEST_F(PgStorageBoxesTest, RenameRefusesBadTargetsWithNothingChanged) {
  if (!mainDb) return;
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "erin"));
  ASSERT_TRUE(storage->GetInbox(ctx, kDomain, "carol"));
  // Erin is the creator and stands first in one list and second in the other. After the rename
  // this shows that the entry is replaced in its place and the other participant is left alone.
  exec(onMain,
       "insert into events_events(domain, creator, cal_object_uid, mandatory_participants, optional_participants) "
       "values ('example.com', 'erin@example.com', 'uid-1', '[\"erin@example.com\", \"carol@example.com\"]', "
       "'[\"carol@example.com\", \"erin@example.com\"]')");
  // Collects as text the registry rows, the relations and routines of the public schema in both
  // databases, and the meeting rows. Relations include indexes and sequences, so a half-made
  // rename would show up even without a new table.
  const auto snapshot = [&] {
    Strings all = registryRows();
    for (auto* db : {&onMain, &onExtra}) {
      for (const auto& row :
           column(*db, "select c.relkind::text || ' ' || c.relname from pg_class c join pg_namespace n on n.oid = "
                       "c.relnamespace where n.nspname = 'public' union all select 'routine ' || proname "
                       "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname = 'public' "
                       "order by 1")) {
        all.push_back(row);
      }
    }
    for (const auto& row : column(onMain, "select creator || ' ' || mandatory_participants::text || ' ' || "
                                          "optional_participants::text from events_events order by id")) {
      all.push_back(row);
    }
    return all;
  };
  const Strings before = snapshot();
  const std::string erin = "erin@example.com";
  // The cases cover characters that would disturb the quoted participant lists, a target that
  // exists in either letter case, the mailbox's own address, and a missing source. With a missing
  // source and an existing target, the missing source is what gets reported. Messages quote the
  // target as it was given, not folded.
  const struct {
    std::string from, to, want;
  } cases[] = {
      {erin, "erin2@example.com\",\"mallory@evil.example",
       "invalid mailbox address: \"erin2@example.com\\\",\\\"mallory@evil.example\""},
      {erin, "erin2@example.com,mallory@evil.example",
       "invalid mailbox address: \"erin2@example.com,mallory@evil.example\""},
      {erin, "er\\in@example.com", "invalid mailbox address: \"er\\\\in@example.com\""},
      {erin, "er\"in@example.com", "invalid mailbox address: \"er\\\"in@example.com\""},
      {erin, "erin\xff@example.com", "invalid mailbox address: \"erin\\xff@example.com\""},
      {erin, "carol@example.com", "mailbox \"carol@example.com\" already exists"},
      {erin, "Carol@Example.com", "mailbox \"Carol@Example.com\" already exists"},
      {erin, erin, "mailbox \"erin@example.com\" already exists"},
      {"nobody@example.com", "carol@example.com", "mailbox does not exists"},
      {"nobody@example.com", "somebody@example.com", "mailbox does not exists"},
  };
  for (const auto& c : cases) {
    const auto st = storage->RenameMailbox(ctx, kDomain, c.from, c.to);
    ASSERT_FALSE(st) << c.from << " -> " << c.to;
    EXPECT_EQ(Text(st.error()), c.want) << c.to;
    // Compared after each refusal and not once at the end, so that a failure names the pair that
    // changed something.
    EXPECT_EQ(snapshot(), before) << c.from << " -> " << c.to;
  }

  const auto st = storage->RenameMailbox(ctx, kDomain, erin, "erin2@example.com");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(column(onMain, "select mandatory_participants::text || ' ' || optional_participants::text "
                           "from events_events"),
            Strings{R"(["erin2@example.com", "carol@example.com"] ["carol@example.com", "erin2@example.com"])"});
  // The prefix is derived from the address, so a rename has to move the tables to a new prefix:
  // none may remain under the old one.
  EXPECT_EQ(tables(onMain, tools::GetPrefix(erin)), Strings{});
  EXPECT_NE(tables(onMain, tools::GetPrefix("erin2@example.com")), Strings{});
  EXPECT_EQ(column(onMain, "select email from mailboxes order by email"),
            (Strings{"carol@example.com", "erin2@example.com"}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
