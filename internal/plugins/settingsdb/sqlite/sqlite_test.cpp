// The store object: identity, plug-in settings, opening, the pool's connections, the vacuum
// guard, Check and Close.
#include <fstream>
#include <iterator>
#include <thread>

#include "config/config.hpp"
#include "internal/common/sqlitedb/pool.hpp"
#include "internal/plugins/settingsdb/sqlite/database.hpp"
#include "internal/plugins/settingsdb/sqlite/store_fixture_test.hpp"

namespace vesk::plugins::settingsdb::sqlite {
namespace {

TEST_F(SQLiteStoreTest, IdentityAndPluginSettings) {
  EXPECT_EQ(store->GetName(ctx).value(), "sqliteSettingsDB");
  EXPECT_EQ(store->GetPType(ctx).value(), 4);
  EXPECT_EQ(store->GetDesc(ctx).value(), "SQLite settings database");
  EXPECT_TRUE(store->Init(ctx));

  // The configuration is shared by the whole process, so it is put back before the first ASSERT.
  // An ASSERT that fails returns from the test at once, and later tests would then see the changed
  // data directory.
  const auto savedIni = config::Ini;
  config::Ini.Global.DataDir = "/var/lib/vesk-test";
  auto empty = store->GetEmptySettings(ctx);
  config::Ini = savedIni;
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::any_cast<PathParams>(*empty), PathParams{"/var/lib/vesk-test"});

  EXPECT_FALSE(store->GetSettings(ctx, "").value().has_value()) << "no record before Open";
  openStore();
  // The key plays no part in the lookup: an empty key and an arbitrary one both give the record
  // made by Open.
  for (const char* key : {"", "anything"}) {
    EXPECT_EQ(std::any_cast<PathParams>(store->GetSettings(ctx, key).value()), PathParams{dir.string()});
  }
  // SetSettings reports success but changes nothing. The record still names the folder given to
  // Open, not "/elsewhere".
  EXPECT_TRUE(store->SetSettings(ctx, "", base::SettingsRecord(PathParams{"/elsewhere"})));
  EXPECT_EQ(std::any_cast<PathParams>(store->GetSettings(ctx, "").value()), PathParams{dir.string()});

  auto del = store->DelSettings(ctx, "");
  ASSERT_FALSE(del);
  EXPECT_EQ(text(del.error()), "not implemented");
  auto done = store->Do(ctx, "anything", {});
  ASSERT_FALSE(done);
  EXPECT_EQ(text(done.error()), "deprecated");
}

TEST_F(SQLiteStoreTest, OpenWithoutDatabaseDirFailsAndCreatesNothing) {
  // The key differs from "DatabaseDir" only in letter case, so the lookup of parameters is exact
  // and a misspelt key counts as missing.
  auto st = store->Open(ctx, {{"databasedir", dir.string()}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "global plugin parameter not set");
  // The error comes back without trace lines, which is why its message is compared directly here,
  // without text() as further down.
  EXPECT_FALSE(common::trace::IsTracedError(st.error()));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(store->GetSettings(ctx, "").value().has_value());

  // Operations on a store that was never opened fail instead of answering empty values.
  auto read = store->GetString(ctx, "k");
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), EmptyPoolErr));
  EXPECT_EQ(text(read.error()), "pool is empty");
  EXPECT_TRUE(Is(store->SetInt(ctx, "k", 1).error(), EmptyPoolErr));
  EXPECT_TRUE(Is(store->GetClusterStatus(ctx).error(), EmptyPoolErr));
  // The contains operations return a plain bool, so a store without a pool can only answer false;
  // contains() writes the error to the journal instead of handing it back.
  EXPECT_FALSE(store->IntListContains(ctx, "k", 1));
}

TEST_F(SQLiteStoreTest, NewDatabaseHoldsTheSchemaOneSystemRowAndNoSettings) {
  // The time in the new row must lie between two readings of the system clock. Both bounds are
  // inclusive because the times are whole seconds and all three may be equal.
  const int64_t before = Time::Now().Unix();
  openStore();
  const int64_t after = Time::Now().Unix();
  // The columns of a row are joined by "/", so "5/0" is schema version 5 with the dirty mark at 0.
  EXPECT_EQ(rows("SELECT version, dirty FROM schema_migrations"), std::vector<std::string>{"5/0"});
  const auto vacuum = rows("SELECT vacuum_time FROM system");
  ASSERT_EQ(vacuum.size(), 1u);
  EXPECT_GE(std::stoll(vacuum[0]), before);
  EXPECT_LE(std::stoll(vacuum[0]), after);
  EXPECT_EQ(rows("SELECT data FROM cluster_status"), std::vector<std::string>{"{}"});
  EXPECT_EQ(rows("SELECT count(*) FROM names"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Only the numbered migrations shape the schema: a file another program reads stays as it knows it.
  EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'param_values'").empty());
}

TEST_F(SQLiteStoreTest, SystemRowIsMadeOnceAcrossOpens) {
  openStore();
  ASSERT_TRUE(store->Close(ctx));
  // The row is removed while the store is closed, so only the next Open can bring it back. The
  // count after the Open that follows shows that a row already present is not doubled.
  exec("DELETE FROM system");
  openStore();
  EXPECT_EQ(rows("SELECT count(*) FROM system"), std::vector<std::string>{"1"});
  openStore();  // a second Open of the same store replaces its pool
  EXPECT_EQ(rows("SELECT count(*) FROM system"), std::vector<std::string>{"1"});
  ASSERT_TRUE(store->SetString(ctx, "k", "v"));
  EXPECT_EQ(store->GetString(ctx, "k").value(), "v");
}

TEST_F(SQLiteStoreTest, EmptyDatabaseDirMeansTheWorkingDirectory) {
  const auto cwd = fs::current_path();
  // The working directory belongs to the process, not to the test. It is put back before the
  // ASSERT, so that a failed open cannot leave later tests in a folder that TearDown removes.
  fs::current_path(dir);
  auto st = store->Open(ctx, {{"DatabaseDir", ""}});
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::exists(dir / "settingsdb.sqlite3"));
  // The record keeps the empty string as it was given and not the folder it resolved to.
  EXPECT_EQ(std::any_cast<PathParams>(store->GetSettings(ctx, "").value()), PathParams{""});
}

TEST_F(SQLiteStoreTest, FolderNameWithUriCharactersOpensTheRightFile) {
  // In an SQLite URI the "?" would start the parameters, "#" would end the name and "%41" would
  // turn into "A". Unescaped, "mode=ro" would also be taken as an option, so the write below
  // checks that the file was opened for writing.
  const fs::path odd = dir / "a?mode=ro#b%41 c";
  fs::create_directories(odd);
  ASSERT_TRUE(store->Open(ctx, {{"DatabaseDir", odd.string()}}));
  ASSERT_TRUE(store->SetString(ctx, "k", "v"));
  EXPECT_EQ(store->GetString(ctx, "k").value(), "v");
  EXPECT_TRUE(fs::exists(odd / "settingsdb.sqlite3"));
  // Nothing was made beside the folder under a name cut short at "?" or "#".
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"a?mode=ro#b%41 c"});
}

TEST_F(SQLiteStoreTest, EveryPooledConnectionHasItsPragmas) {
  auto pool = openPool(dbPath().string());
  ASSERT_TRUE(pool) << pool.error().Message();
  // Hold all five at once, so that each connection of the pool is looked at.
  std::vector<sqlitedb::PooledConn> conns;
  // Each connection is moved into the vector and stays there until the test ends. If it were given
  // back inside the loop, the pool could hand out the same one five times and the other four would
  // go unchecked.
  for (size_t i = 0; i < poolSize; ++i) {
    auto c = takeConn(ctx, pool->get());
    ASSERT_TRUE(c) << c.error().Message();
    conns.push_back(std::move(*c));
  }
  auto timeout = Context::Background();
  // With all five connections taken, a sixth request can only wait. The 20 ms limit ends that
  // wait, and the result is the same EmptyPoolErr that a store without a pool gives.
  auto [short_, cancel] = WithTimeout(timeout, std::chrono::milliseconds(20));
  auto sixth = takeConn(short_, pool->get());
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(Is(sixth.error(), EmptyPoolErr));
  for (auto& c : conns) {
    std::string got;
    auto st = c->Exec(ctx, "SELECT (SELECT foreign_keys FROM pragma_foreign_keys) || '/' || "
                           "(SELECT synchronous FROM pragma_synchronous) || '/' || "
                           "(SELECT journal_mode FROM pragma_journal_mode)",
                      {}, [&](const sqlitedb::Stmt& s) -> Status {
                        got = s.At<std::string>(0).value();
                        return {};
                      });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, "1/1/wal");  // synchronous 1 is NORMAL
    EXPECT_GT(c->BusyTimeout().count(), 0);
  }
  cancel();
}

// The guard vacuums when the last vacuum is more than a day old, on the first operation after.
TEST_F(SQLiteStoreTest, VacuumRunsOnlyWhenTheLastOneIsMoreThanADayOld) {
  struct Case {
    int64_t age;
    bool vacuums;
  };
  // The limit is strict: 86400 seconds is exactly one day and does not vacuum, 86401 does. All
  // cases run on the same database file, so each one sets its own vacuum time and closes the store
  // at the end.
  for (const Case c : {Case{86400, false}, Case{86401, true}, Case{0, false}, Case{200000, true}}) {
    SCOPED_TRACE(c.age);
    openStore();
    // Free pages that only a vacuum gives back.
    const std::vector<std::string> big(200, std::string(1000, 'x'));
    // 200 values of 1000 bytes take about 200 kB. Deleting them leaves their pages on the free
    // list, and the check that the list is not empty keeps the later comparison with "0" from
    // passing for no reason.
    ASSERT_TRUE(store->SetStringList(ctx, "big", big));
    ASSERT_TRUE(store->Del(ctx, "big"));
    ASSERT_NE(rows("PRAGMA freelist_count"), std::vector<std::string>{"0"});
    // The store's clock reads the fixture's `now`, so an age is made by moving the stored time
    // back rather than by waiting.
    const int64_t last = now - c.age;
    exec(fmt::format("UPDATE system SET vacuum_time = {}", last));

    // The key does not exist, which is no error for a read. The call is here only to be the first
    // operation after the time was changed.
    ASSERT_TRUE(store->GetString(ctx, "any"));
    // A vacuum moves the stored time to the clock's `now`; otherwise it stays at `last`. At age 0
    // the two are equal, so there only the free list below tells whether a vacuum ran.
    EXPECT_EQ(rows("SELECT vacuum_time FROM system"), std::vector<std::string>{std::to_string(c.vacuums ? now.load() : last)});
    EXPECT_EQ(rows("PRAGMA freelist_count") == std::vector<std::string>{"0"}, c.vacuums);
    ASSERT_TRUE(store->Close(ctx));
  }
}

TEST_F(SQLiteStoreTest, OpenRunsTheGuardAndFailsWithIt) {
  openStore();
  ASSERT_TRUE(store->Close(ctx));
  // 90000 seconds is an hour more than a day, so a vacuum is due. No operation follows the open
  // before the time is read, so the update must come from Open itself.
  exec(fmt::format("UPDATE system SET vacuum_time = {}", now - 90000));
  openStore();
  EXPECT_EQ(rows("SELECT vacuum_time FROM system"), std::vector<std::string>{std::to_string(now.load())});

  ASSERT_TRUE(store->Close(ctx));
  exec(fmt::format("UPDATE system SET vacuum_time = {}", now - 90000));
  // The trigger leaves the row readable but aborts each update of it. The guard still finds a
  // vacuum due, fails when it stores the new time, and Open has to pass that failure on.
  exec("CREATE TRIGGER keep_time BEFORE UPDATE ON system BEGIN SELECT RAISE(ABORT, 'vacuum time is fixed'); END");
  auto st = open(*store);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("vacuum time is fixed"), std::string::npos) << st.error().Message();
}

TEST_F(SQLiteStoreTest, OpenThatCannotMakeTheSystemRowLeavesNoPool) {
  openStore();
  ASSERT_TRUE(store->Close(ctx));
  exec("DELETE FROM system");
  // With the row gone, Open must insert one, and the trigger aborts exactly that insert.
  exec("CREATE TRIGGER no_row BEFORE INSERT ON system BEGIN SELECT RAISE(ABORT, 'no system row'); END");
  auto st = open(*store);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no system row"), std::string::npos) << st.error().Message();
  // A failed Open must not leave a half-ready store behind: operations report the empty pool, as
  // if Open had never been called.
  EXPECT_TRUE(Is(store->GetString(ctx, "k").error(), EmptyPoolErr));
}

TEST_F(SQLiteStoreTest, FailingGuardFailsEveryOperation) {
  openStore();
  ASSERT_TRUE(store->SetIntList(ctx, "k", std::vector<int64_t>{7}));
  // The table is dropped through the test's own connection while the store is open. The key's
  // value is untouched, so the failures below come from the guard and not from missing data.
  exec("DROP TABLE system");
  auto read = store->GetInt(ctx, "k");
  ASSERT_FALSE(read);
  EXPECT_NE(text(read.error()).find("no such table: system"), std::string::npos) << read.error().Message();
  EXPECT_FALSE(store->GetStringList(ctx, "k"));
  EXPECT_FALSE(store->GetBool(ctx, "k"));
  EXPECT_FALSE(store->SetInt(ctx, "k", 1));
  EXPECT_FALSE(store->Del(ctx, "k"));
  // The list does hold 7, yet the answer is false, because contains() turns a failing connection
  // into false.
  EXPECT_FALSE(store->IntListContains(ctx, "k", 7));
  EXPECT_FALSE(store->GetClusterStatus(ctx));
  EXPECT_FALSE(store->SetLastRestartTS(ctx));
  // The row survived both SetInt and Del, which shows that the guard fails before the write
  // starts. The rows are read over a separate connection that does not pass through the store.
  EXPECT_EQ(rows("SELECT int_value FROM param_values"), std::vector<std::string>{"7"}) << "nothing was written";
}

TEST_F(SQLiteStoreTest, CheckMakesAndDropsAScratchTable) {
  ASSERT_TRUE(store->Check(ctx, dir.string(), "host", "db", "user", "password", 5432));
  // Check leaves the scratch file in place; only the table inside it is dropped again, as the
  // count below shows.
  EXPECT_TRUE(fs::exists(dir / "temp.sqlite3"));
  auto conn = sqlitedb::Conn::OpenPath((dir / "temp.sqlite3").string()).value();
  // Starting at -1 keeps a callback that never ran from looking like a count of 0.
  int64_t tables = -1;
  ASSERT_TRUE(conn.Exec(ctx, "SELECT count(*) FROM sqlite_master WHERE name = 'foo_bar'", {},
                        [&](const sqlitedb::Stmt& s) -> Status {
                          tables = s.At<int64_t>(0).value();
                          return {};
                        }));
  EXPECT_EQ(tables, 0);
  EXPECT_FALSE(fs::exists(dbPath())) << "Check leaves the store's own file alone";

  auto missing = store->Check(ctx, (dir / "missing").string(), "", "", "", "", 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("unable to open database file"), std::string::npos)
      << missing.error().Message();
  // A folder that does not exist makes Check fail; it is not created on the way.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(SQLiteStoreTest, ClosedStoreFailsAndClosesAgain) {
  auto never = newStore();
  // Close succeeds on a store that was never opened, so callers, like TearDown, need not track
  // whether Open was reached.
  EXPECT_TRUE(never->Close(ctx));

  openStore();
  ASSERT_TRUE(store->SetString(ctx, "k", "v"));
  ASSERT_TRUE(store->Close(ctx));
  EXPECT_TRUE(store->Close(ctx));
  auto read = store->GetString(ctx, "k");
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), EmptyPoolErr));
  EXPECT_FALSE(store->StrListContains(ctx, "k", "v"));
  // Closing gives up the pool, not the data: the value is still in the file, read here without the
  // store.
  EXPECT_EQ(rows("SELECT str_value FROM param_values"), std::vector<std::string>{"v"});
}

TEST_F(SQLiteStoreTest, StoreWithoutTaskQueueAcceptsTheCalls) {
  const std::vector<nlohmann::json> data{nlohmann::json{{"a", 1}}};
  // The store is not opened in this test. The queue calls succeed without a pool, while the
  // settings operations would report an empty one.
  EXPECT_TRUE(store->RegisterBGTaskQueueHandler(ctx, "mailstorage", "delete_messages", nullptr, nullptr, 10));
  EXPECT_TRUE(store->PutBGTasksToQueue(ctx, "delete_messages", "mailstorage", data));
  auto page = store->GetBGTasksFromQueue(ctx, types::Pagination{});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->first.empty());
  EXPECT_EQ(page->second, 0);
  EXPECT_TRUE(store->DeleteBGTaskFromQueue(ctx, "0190a6c6-0000-7000-8000-000000000000"));
  EXPECT_EQ(store->CountTasks(ctx, "delete_messages", "mailstorage").value(), 0);
}

TEST_F(SQLiteStoreTest, NamedLocksAreHeldInTheProcessAndFreedOnUnlock) {
  // The lock comes back as three parts: a function that frees it, a context tied to holding it,
  // and whether it was taken. No database is opened here, so the lock cannot depend on the file.
  auto [unlock, lockCtx, taken] = store->DistributedLock(ctx, "data_migrate");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(std::get<2>(store->DistributedLock(ctx, "data_migrate")));
  unlock();
  // Freeing the lock also ends the context handed out with it, so work still running under that
  // context can see that the lock is gone.
  EXPECT_TRUE(lockCtx.Done());
  auto [next, nextCtx] = store->WaitDistributedLock(ctx, "data_migrate");  // free at once
  ASSERT_TRUE(next);
  // A waiter behind a holder gives up when its context ends.
  auto [shortCtx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(50));
  // `next` still holds the name, so this waiter runs into its 50 ms limit. It gets an empty unlock
  // function and a context that has already ended, so the function must be tested before it is
  // called.
  auto [none, noneCtx] = store->WaitDistributedLock(shortCtx, "data_migrate");
  EXPECT_FALSE(none);
  EXPECT_TRUE(noneCtx.Done());
  // The waiter that gave up did not disturb the holder, whose context is still live.
  EXPECT_FALSE(nextCtx.Done());
  cancel();
  next();
}

TEST_F(SQLiteStoreTest, AReadPassAnswersFromOneScanUntilTheNextWrite) {
  openStore();
  ASSERT_TRUE(store->SetStringList(ctx, "list", std::vector<std::string>{"x", "y"}));
  // SetStringList numbered "x" and "y" 0 and 1, so "z" is appended at position 2.
  ASSERT_TRUE(store->StrListAppend(ctx, "list", "z"));
  ASSERT_TRUE(store->SetInt(ctx, "n", 7));
  ASSERT_TRUE(store->SetBool(ctx, "b", true));
  ASSERT_TRUE(store->SetFloatList(ctx, "f", std::vector<double>{1.5, 2.5}));
  ASSERT_TRUE(store->BeginReadPass(ctx));
  // Changed behind the store's back: the pass still answers from what it read.
  exec("UPDATE param_values SET str_value = 'changed' WHERE str_value IS NOT NULL;"
       "UPDATE param_values SET seq = 10 - seq WHERE str_value IS NOT NULL;");
  // The change turned positions 0, 1, 2 into 10, 9, 8, which reverses the list, and replaced each
  // text. Getting "x", "y", "z" shows that the pass keeps both the values and their order.
  EXPECT_EQ(store->GetStringList(ctx, "list").value(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(store->GetString(ctx, "list").value(), "x");
  EXPECT_EQ(store->GetInt(ctx, "n").value(), 7);
  EXPECT_EQ(store->GetInt(ctx, "list").value(), 0);  // a value of another type reads as zero
  EXPECT_TRUE(store->GetBool(ctx, "b").value());
  EXPECT_FALSE(store->GetBool(ctx, "n").value());
  EXPECT_EQ(store->GetFloatList(ctx, "f").value(), (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(store->GetStringList(ctx, "absent").value(), std::vector<std::string>{});
  EXPECT_EQ(store->GetString(ctx, "absent").value(), "");
  // The searched entry is normalized before it is compared, so " Y " matches the stored "y" in a
  // pass as well.
  EXPECT_TRUE(store->StrListContains(ctx, "list", " Y "));
  EXPECT_FALSE(store->StrListContains(ctx, "list", "changed"));
  EXPECT_TRUE(store->FloatListContains(ctx, "f", 2.5));
  // GetInt reads this text list as 0, but a column that is not set does not count as containing 0.
  EXPECT_FALSE(store->IntListContains(ctx, "list", 0));

  // A write through the store ends the pass: reads see the file again.
  ASSERT_TRUE(store->SetString(ctx, "other", "v"));
  EXPECT_EQ(store->GetStringList(ctx, "list").value(), (std::vector<std::string>{"changed", "changed", "changed"}));
  EXPECT_TRUE(store->StrListContains(ctx, "list", "changed"));
  // This second pass is ended by hand, with no write between. The deletion made afterwards from
  // outside must be visible, so GetInt finds no values and returns 0.
  ASSERT_TRUE(store->BeginReadPass(ctx));
  store->EndReadPass();
  exec("DELETE FROM names WHERE name = 'n';");
  EXPECT_EQ(store->GetInt(ctx, "n").value(), 0);
}

TEST_F(SQLiteStoreTest, CheckHoldsSettingsCreatesAndChangesNothing) {
  auto check = [&] { return CheckHoldsSettings(ctx, dir.string()); };
  auto message = [&](const Status& st) { return st ? std::string("ok") : common::trace::UnTrace(st.error()).Message(); };
  EXPECT_EQ(message(check()), dbPath().string() + " does not exist");
  EXPECT_FALSE(fs::exists(dbPath()));
  // This leaves a file of zero bytes, which is not the same case as a missing file. Its size is
  // compared afterwards because opening it as a database for writing could fill it.
  std::ofstream(dbPath()).close();
  EXPECT_EQ(message(check()), dbPath().string() + " is empty");
  EXPECT_EQ(fs::file_size(dbPath()), 0u);
  fs::remove(dbPath());
  openStore();
  ASSERT_TRUE(store->Close(ctx));
  // Open has made the schema and the system row by now, but no setting was stored. A file with
  // tables only still counts as holding no settings.
  EXPECT_EQ(message(check()), dbPath().string() + " holds no settings");
  openStore();
  ASSERT_TRUE(store->SetString(ctx, "ServerName", "mail.example.com"));
  // The store is still open here, so the check also works beside a live store.
  EXPECT_EQ(message(check()), "ok");
}

TEST_F(SQLiteStoreTest, AFileTheProcessMayNotWriteIsOnlyRead) {
  // Root is not bound by the permission bits set below, so the file would stay writable and the
  // test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file; the command's end-to-end test runs this unprivileged";
  openStore();
  ASSERT_TRUE(store->SetStringList(ctx, "list", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store->Close(ctx));
  // The age makes a vacuum due, so a store that could write would change the file on open. The
  // checkpoint moves the write-ahead log into the main file, so that bytes() covers all the data.
  exec(fmt::format("UPDATE system SET vacuum_time = {}; PRAGMA wal_checkpoint(TRUNCATE);", now - 200000));
  fs::permissions(dbPath(), fs::perms::owner_read);
  // Without write permission on the folder, SQLite cannot create its log and shared-memory files
  // beside the database either.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  const auto bytes = [&] {
    std::ifstream in(dbPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  store = newStore();
  const Status opened = open(*store);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(store->GetStringList(ctx, "list").value(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store->BeginReadPass(ctx));
  EXPECT_EQ(store->GetStringList(ctx, "list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(store->SetString(ctx, "x", "y"));
  ASSERT_TRUE(store->Close(ctx));
  // The folder needs write permission again before TearDown can remove the files in it.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(bytes(), before);  // no vacuum, no index, no write
}


// A source is only read, whatever state its file is in: an old vacuum, an older schema, no system
// row. What the copy cannot read is refused, naming the version found and the one needed.
TEST_F(SQLiteStoreTest, OpenSourceReadsAndNeverWrites) {
  const auto bytes = [&] {
    std::ifstream in(dbPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The dirty mark means that the named version was not completed. Version 2 with the mark still
  // has version 1 complete, which is all the settings need, so it opens. Version 1 with the mark
  // is refused although its number equals the one needed.
  const struct {
    std::string name;
    std::string change;  // made to a current store holding settings, before OpenSource
    std::string error;   // "": opened and read
  } cases[] = {
      {"vacuum long due", fmt::format("UPDATE system SET vacuum_time = {};", now - 200000), ""},
      {"no system row", "DELETE FROM system;", ""},
      {"older schema without the sessions", "DROP TABLE auth_sessions; UPDATE schema_migrations SET version = 4;", ""},
      {"unfinished upgrade past the settings", "UPDATE schema_migrations SET version = 2, dirty = 1;", ""},
      {"unfinished first schema", "UPDATE schema_migrations SET version = 1, dirty = 1;",
       "is at schema version 1 (left unfinished by a failed upgrade), older than version 1 that is needed: run the "
       "mail server once to upgrade it"},
      {"no version", "DROP TABLE schema_migrations;",
       "has no schema version, older than version 1 that is needed: run the mail server once to upgrade it"},
      {"newer schema", "UPDATE schema_migrations SET version = 9;",
       "is at schema version 9, newer than version 5, the last one this program knows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes the schema or the rows, so it starts from an empty folder. The store of
    // the round before was closed at the end of that round.
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = newStore();
    openStore();
    ASSERT_TRUE(store->SetStringList(ctx, "list", std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(store->Close(ctx));
    // The change and the checkpoint run as one script, so `before` is taken from a main file that
    // already holds the damaged state.
    exec(c.change + " PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string before = bytes();

    store = newStore();
    const Status opened = store->OpenSource(ctx, {{"DatabaseDir", dir.string()}});
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(store->GetStringList(ctx, "list").value(), (std::vector<std::string>{"a", "b"}));
      ASSERT_TRUE(store->BeginReadPass(ctx));
      EXPECT_EQ(store->GetStringList(ctx, "list").value(), (std::vector<std::string>{"a", "b"}));
      store->EndReadPass();
      // A source opened this way refuses writes although the file's permissions would allow them.
      EXPECT_FALSE(store->SetString(ctx, "x", "y"));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(text(opened.error()), dbPath().string() + " " + c.error);
      EXPECT_TRUE(Is(store->GetString(ctx, "list").error(), EmptyPoolErr));
    }
    ASSERT_TRUE(store->Close(ctx));
    // The bytes are compared for refused files too: looking at the version must not change the
    // file.
    EXPECT_EQ(bytes(), before);
  }
  // A missing file is refused, not created.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const Status missing = store->OpenSource(ctx, {{"DatabaseDir", dir.string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(text(missing.error()), dbPath().string() + " does not exist");
  EXPECT_TRUE(fs::is_empty(dir));
  // OpenSource needs the same parameter as Open and gives the same message when it is absent.
  EXPECT_EQ(store->OpenSource(ctx, {}).error().Message(), "global plugin parameter not set");
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::sqlite
