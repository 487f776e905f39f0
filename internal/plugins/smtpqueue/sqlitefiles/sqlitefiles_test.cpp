// The file queue's frame: identity and settings on in-memory stores, the queue database on disk,
// the vacuum guard and the directory test.
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "config/config.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/queue_db.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/queue_util_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

// Reaches the database the object holds.
struct SqlitefilesQTestPeer {
  // Hands out a shared copy taken under the lock, so a test can still use the pool object after
  // the queue has let go of it.
  static std::shared_ptr<common::sqlitedb::Pool> DB(sqlitefilesQ& q) {
    std::lock_guard lock(q.mu_);
    return q.db;
  }
};

namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using testutil::kKey;
using testutil::Mode;
using testutil::Rows;
using testutil::Strings;
using testutil::Text;
using Peer = SqlitefilesQTestPeer;

// Throws std::bad_any_cast, and so fails the test, when the record is not a PathParams.
std::string Dir(const base::SettingsRecord& r) { return std::any_cast<PathParams>(r).SMTPQueueDir; }

using SqlitefilesQTest = testutil::QueueDirTest;

TEST_F(SqlitefilesQTest, IdentityAndDefaults) {
  EXPECT_EQ(sdbPluginRoot, "plugins|3|sqliteFilesSmtpQueue");
  EXPECT_EQ(q.GetName(ctx), "sqliteFilesSmtpQueue");
  EXPECT_EQ(q.GetDesc(ctx), "Sqlite metadata and message files");
  EXPECT_EQ(q.GetPType(ctx), 3);
  EXPECT_EQ(q.GetHost(ctx), "");
  EXPECT_TRUE(q.FinishProcess(ctx));
  EXPECT_EQ(Text(q.Do(ctx, "anything", {}).error()), "deprecated");

  // DataDir is global state shared with other tests. The loop uses EXPECT, not ASSERT, so a
  // mismatch cannot return before the value is put back.
  const std::string saved = config::Ini.Global.DataDir;
  // The second pair shows that a trailing slash does not become a double one in the joined path.
  for (const auto& [dataDir, want] : std::vector<std::pair<std::string, std::string>>{
           {"/var/lib/vesk", "/var/lib/vesk/queue"}, {"/var/lib/vesk/", "/var/lib/vesk/queue"}}) {
    config::Ini.Global.DataDir = dataDir;
    EXPECT_EQ(Dir(*q.GetEmptySettings(ctx)), want) << dataDir;
  }
  config::Ini.Global.DataDir = saved;
  // Covers the whole test: neither the identity calls nor the default settings went to the store.
  EXPECT_TRUE(store->Calls().empty());
}

TEST_F(SqlitefilesQTest, SettingsCarryOverFromOneStoreToAnother) {
  auto source = std::make_shared<Store>("sqliteSettingsDB");
  base::SettingsRecord read;
  {
    // The source is active only inside this block, so the record has to carry the value across to
    // the target by itself.
    ScopedActive activeSource(source);
    // Blanks at both ends are dropped on writing, while the one inside the path stays: "
    // /srv/mail queue  " is stored as "/srv/mail queue".
    ASSERT_TRUE(q.SetSettings(ctx, "", PathParams{"  /srv/mail queue  "}));
    EXPECT_EQ(source->Stored(kKey)->Strings, Strings{"/srv/mail queue"});
    read = *q.GetSettings(ctx, "");
  }
  EXPECT_EQ(Dir(read), "/srv/mail queue");
  // Exactly one write and one read under the same key; extra store traffic would fail here.
  EXPECT_EQ(source->Calls(), (std::vector<Call>{{"SetString", kKey}, {"GetString", kKey}}));

  auto target = std::make_shared<Store>("pgsqlSettingsDB");
  ScopedActive activeTarget(target);
  ASSERT_TRUE(q.SetSettings(ctx, "", read));
  EXPECT_EQ(target->Stored(kKey)->Strings, Strings{"/srv/mail queue"});
  EXPECT_EQ(Dir(*q.GetSettings(ctx, "")), "/srv/mail queue");
}

TEST_F(SqlitefilesQTest, SettingsFailuresAreReturned) {
  const Error boom = NewError("boom");
  // The fault hits every store operation. Open fails as well because it has to read the queue
  // directory first. Is() finds the original error although the plug-in wraps it in a trace.
  store->SetFault([&](std::string_view, std::string_view) { return boom; });
  EXPECT_TRUE(Is(q.GetSettings(ctx, "").error(), boom));
  EXPECT_TRUE(Is(q.SetSettings(ctx, "", PathParams{"/q"}).error(), boom));
  EXPECT_TRUE(Is(q.Open(ctx).error(), boom));
  // The fault function refers to the local "boom", so it must not stay in the store once this test
  // body ends.
  store->SetFault(nullptr);

  // Empties the call list so that the check below speaks for the next SetSettings alone.
  store->ClearCalls();
  // ConnParams is a settings record of another type, so it is turned down before any store call.
  auto st = q.SetSettings(ctx, "", base::SettingsRecord(ConnParams{}));
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "settings record is not a PathParams");
  EXPECT_TRUE(store->Calls().empty());

  // A null store stands for no active store at all. The failure then has its own error value,
  // which reaches the caller through both GetSettings and Open.
  ScopedActive none(nullptr);
  EXPECT_TRUE(Is(q.GetSettings(ctx, "").error(), settingsdb::ErrNoSettingsDB));
  EXPECT_TRUE(Is(q.Open(ctx).error(), settingsdb::ErrNoSettingsDB));
}

TEST_F(SqlitefilesQTest, DelSettingsDeletesNothing) {
  ASSERT_TRUE(q.SetSettings(ctx, "", PathParams{"/q"}));
  // Forgets the write above, so that an empty list proves DelSettings made no call.
  store->ClearCalls();
  ASSERT_TRUE(q.DelSettings(ctx, ""));
  EXPECT_TRUE(store->Calls().empty());
  EXPECT_EQ(store->Stored(kKey)->Strings, Strings{"/q"});
}

TEST_F(SqlitefilesQTest, OpenMakesTheDatabaseWithItsSchemaAndOneSystemRow) {
  // Neither "new" nor "queue" exists yet, so opening has to make the parents as well as the "meta"
  // folder.
  const fs::path queueDir = dir / "new" / "queue";
  ASSERT_TRUE(OpenIn(queueDir));
  EXPECT_EQ(Mode(queueDir / "meta"), 0700u);
  EXPECT_EQ(Mode(queueDir), 0700u);
  ASSERT_TRUE(fs::is_regular_file(queueDir / "meta" / "smtp_queue.sqlite3"));
  EXPECT_FALSE(fs::exists(queueDir / "spool")) << "spool files make their own folder";

  auto held = Peer::DB(q);
  ASSERT_TRUE(held);
  {
    // The pool has one connection. The inner block gives it back before q.Open below replaces and
    // closes this pool.
    auto conn = held->Take(ctx).value();
    // Version 3 with dirty 0 means that the third migration was reached and none was left half
    // done.
    EXPECT_EQ(Rows(*conn, "select version, dirty from schema_migrations"), Strings{"3/0"});
    EXPECT_EQ(Rows(*conn, "PRAGMA journal_mode"), Strings{"wal"});
    EXPECT_EQ(Rows(*conn, "PRAGMA synchronous"), Strings{"1"}) << "NORMAL, not OFF";
    EXPECT_EQ(Rows(*conn, "PRAGMA foreign_keys"), Strings{"1"});
    // Each column is printed as name, type, not-null flag, default ("-" for none) and primary key
    // position. So "retry_count integer 0 0 0" is a nullable integer with default 0 outside the
    // key, and "id text 0 - 1" is the key column without a default.
    EXPECT_EQ(
        Rows(*conn,
             "select m.name, group_concat(p.name || ' ' || lower(p.type) || ' ' || p.\"notnull\" "
             "|| ' ' "
             "|| coalesce(p.dflt_value, '-') || ' ' || p.pk, ', ') from sqlite_master m, "
             "pragma_table_info(m.name) p where m.type = 'table' and m.name <> "
             "'schema_migrations' group by m.name order by m.name"),
        (Strings{
            "id_rcpt_map/id text 1 - 0, rcpt text 1 - 0, time integer 0 strftime('%s', 'now') 0",
            "moderated_messages/id integer 0 - 1, sender text 1 - 0",
            "queue/id text 0 - 1, retry_count integer 0 0 0, last_try_time integer 0 "
            "strftime('%s', 'now') 0, message_id text 1 - 0, helo text 1 - 0, ip text 1 - 0, tls "
            "integer 1 - 0, recv_time integer 0 strftime('%s', 'now') 0, sender_email text 1 - "
            "0, rcpt_email text 1 - 0, file_name text 1 - 0, meta jsonb 1 '{}' 0",
            "system/vacuum_time integer 0 strftime('%s', 'now') 0",
        }));
    // Counts the unique indexes on the map; which columns they cover is not checked.
    EXPECT_EQ(Rows(*conn, "select count(*) from pragma_index_list('id_rcpt_map') where \"unique\""),
              Strings{"1"});
    // The first number is the row count. The second is 1 when the stored time lies within 60
    // seconds of now, which leaves room for a slow run.
    EXPECT_EQ(
        Rows(*conn, "select count(*), abs(vacuum_time - strftime('%s', 'now')) < 60 from system"),
        Strings{"1/1"});
  }

  // Opening again, from another object too, adds no second system row.
  ASSERT_TRUE(q.Open(ctx));
  // A second object opens the same file while the first still holds it, so creating the system row
  // must cope with one that is already there.
  sqlitefilesQ other;
  ASSERT_TRUE(other.Open(ctx));
  ASSERT_TRUE(other.Close(ctx));
  // Reads through the first object's pool, which also shows that closing the other object did not
  // close this one.
  auto conn = Peer::DB(q)->Take(ctx).value();
  EXPECT_EQ(Rows(*conn, "select count(*) from system"), Strings{"1"});
}

TEST_F(SqlitefilesQTest, FailedOpenLeavesNoDatabaseAndCloseLetsGo) {
  ASSERT_TRUE(OpenIn(dir / "queue"));
  ASSERT_TRUE(Peer::DB(q));

  // The temporary stream closes at the end of the statement, leaving a regular file where the next
  // open needs a folder.
  std::ofstream(dir / "file") << "not a folder";
  auto st = OpenIn(dir / "file" / "queue");
  ASSERT_FALSE(st);
  // The message names the component that is not a folder, not the full path asked for.
  EXPECT_EQ(Text(st.error()), fmt::format("mkdir {}: Not a directory", (dir / "file").string()));
  // The good database opened at the start is gone too; a failed open does not fall back to it.
  EXPECT_FALSE(Peer::DB(q));

  ASSERT_TRUE(OpenIn(dir / "queue"));
  // This copy keeps the pool object alive past Close, so that Take can be tried on it afterwards.
  const auto held = Peer::DB(q);
  ASSERT_TRUE(q.Close(ctx));
  EXPECT_FALSE(Peer::DB(q));
  EXPECT_FALSE(held->Take(ctx)) << "the closed database runs nothing more";
  // Closing again with nothing held succeeds.
  EXPECT_TRUE(q.Close(ctx));
}

TEST_F(SqlitefilesQTest, VacuumGuardVacuumsOnlyAfterTwelveHours) {
  // Writes the setting directly and calls getQueueDB, so the guard is tested on a connection
  // without the plug-in object holding a database.
  ASSERT_TRUE(store->SetString(ctx, kKey, dir.string()));
  auto db = getQueueDB(ctx);
  ASSERT_TRUE(db) << db.error().Message();
  auto conn = (*db)->Take(ctx).value();
  // Taken before the guard runs, so a time the guard writes cannot be smaller than this one.
  const int64_t now = common::timeutil::Time::Now().Unix();

  struct Case {
    int64_t age;
    bool vacuums;
  };
  // The ages lie on either side of the limit of 43200 seconds: 11 hours is 39600 and leaves the
  // stored time as it was, 13 hours is 46800 and moves it to the present.
  for (const auto& c : {Case{11 * 3600, false}, Case{13 * 3600, true}}) {
    const int64_t stored = now - c.age;
    ASSERT_TRUE(conn->Exec(ctx, "update system set vacuum_time = ?", {stored}));
    ASSERT_TRUE(infoVacuum(*conn));
    const int64_t after = std::stoll(Rows(*conn, "select vacuum_time from system").at(0));
    if (c.vacuums) {
      EXPECT_GE(after, now) << c.age;
    } else {
      EXPECT_EQ(after, stored) << c.age;
    }
  }

  // Without the system row the guard has no time to compare with, and it reports an error instead
  // of taking the vacuum as due.
  ASSERT_TRUE(conn->Exec(ctx, "delete from system"));
  EXPECT_FALSE(infoVacuum(*conn));
}

TEST_F(SqlitefilesQTest, CheckTestsTheDirectoryAndLeavesNothingBehind) {
  // Two missing levels, so Check has to create both.
  const fs::path target = dir / "a" / "b";
  ASSERT_TRUE(q.Check(ctx, target.string(), "host", "db", "user", "pass", 1, 2));
  EXPECT_EQ(Mode(target), 0700u);
  EXPECT_TRUE(fs::is_empty(target)) << "no temp.file, temp.sqlite3, -wal or -shm";
  EXPECT_TRUE(store->Calls().empty()) << "Check reads and writes no settings";
  // A successful test of a directory does not open the queue.
  EXPECT_FALSE(Peer::DB(q));

  std::ofstream(dir / "file") << "x";
  fs::create_directories(dir / "busy" / "temp.file");  // the test file cannot be made
  struct Case {
    fs::path checked;
    std::string want;
  };
  // The cases stop at different steps. The first fails while making the directory, because a
  // parent is a regular file. In the second the directory is already there, and opening
  // "temp.file" fails because a folder has that name.
  for (const auto& c : {
           Case{dir / "file" / "q",
                fmt::format("mkdir {}: Not a directory", (dir / "file").string())},
           Case{dir / "busy",
                fmt::format("open {}: Is a directory", (dir / "busy" / "temp.file").string())},
       }) {
    auto st = q.Check(ctx, c.checked.string(), "", "", "", "", 0, 0);
    ASSERT_FALSE(st) << c.checked;
    EXPECT_FALSE(trace::IsTracedError(st.error())) << "returned as the system reports it";
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::sqlitefiles
