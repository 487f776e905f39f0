// The envelope repair and the migrator on a real storage database with an in-memory settings
// store: what is rebuilt, what is skipped, the domain's version and the DEBUG lines in order.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"
#include "internal/plugins/mailstorage/pgsql2/data_migrate/data_migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/vars/vars.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::data_migrate {
namespace {

using sql::kDomain;
using Strings = std::vector<std::string>;

constexpr std::string_view kPrefix = "1234567890abcdef1234567890abcdef12345678";
const std::string kGood = "From: Ann <ann@example.org>\r\nSubject: Hello\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n";
const std::string kBad = " this line folds nothing\r\nSubject: x\r\n\r\nbody\r\n";

std::string envelopeOf(const std::string& msg) {
  common::rawmessage::BufferedReader r(common::rawmessage::StringReader(msg));
  return imap::EnvelopeFields(common::rawmessage::ReadHeader(r).value());
}

class DataMigrateTest : public sql::MailboxesTest {
protected:
  void SetUp() override {
    MailboxesTest::SetUp();
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('d@example.org', 'example.org', '{}')",
                     kPrefix));
    migrateMbox(kPrefix);
    ASSERT_TRUE(sql::CreateDefaultFlags(ctx, *pools, kDomain, kPrefix));
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, kDomain, kPrefix, "INBOX", false));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }
  static std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

  // A message stored as an older version wrote it: version 0, the envelope "old".
  int64_t oldMessage(const std::string& body) {
    sql::AddMsgInput m;
    m.folderName = "INBOX";
    m.body = body;
    m.envelope = "old";
    auto id = sql::AddMsg(ctx, *pools, kDomain, kPrefix, m);
    EXPECT_TRUE(id) << id.error().Message();
    exec(fmt::format("update {} set data_version = 0 where id = {}", t("message"), *id));
    return *id;
  }
  std::string state(int64_t id) {
    return one(fmt::format("select m.data_version || ' ' || e.data from {} m join {} e on e.message_id = m.id "
                           "where m.id = {}",
                           t("message"), t("envelope"), id));
  }
  Strings migrateLines(sql::JournalCapture& j) {
    Strings out;
    for (const auto& l : j.Lines()) {
      if (l.starts_with("[DEBUG] [DataMigrate]")) out.push_back(l.substr(8));
    }
    return out;
  }
};

TEST(DataMigrateRegistry, LatestVersionIsTheHighestKey) {
  ASSERT_FALSE(dataMigrations().empty());
  EXPECT_EQ(dataMigrations().rbegin()->first, vars::LatestDataVersion);
}

TEST_F(DataMigrateTest, RepairsEveryOldEnvelopeAndSkipsWhatItCannotRead) {
  if (!mainPool) GTEST_SKIP();
  const int64_t good = oldMessage(kGood);
  const int64_t bare = oldMessage(kGood);
  exec(fmt::format("delete from {} where message_id = {}", t("message_payload"), bare));
  const int64_t bad = oldMessage(kBad);
  sql::JournalCapture journal;
  Migrator m(std::chrono::milliseconds(10));
  ASSERT_TRUE(m.Do(ctx, *pools, kDomain));
  ASSERT_TRUE(m.Do(ctx, *pools, kDomain));  // the task runs: nothing more starts
  m.Wait();
  EXPECT_EQ(state(good), "1 " + envelopeOf(kGood));
  EXPECT_EQ(state(bare), "0 old");
  EXPECT_EQ(state(bad), "0 old");
  EXPECT_EQ(one("select version from data_version"), "1");
  EXPECT_EQ(migrateLines(journal),
            (Strings{"[DataMigrate] starting to migrate version [1]",
                     fmt::format("[DataMigrate] message {} of {} skipped: malformed MIME header initial line: \" this line folds nothing\"",
                                 bad, kPrefix),
                     "[DataMigrate] version [1] migrated", "[DataMigrate] migration process successfully complete"}));

  // Current now: no further task, no line.
  ASSERT_TRUE(m.Do(ctx, *pools, kDomain));
  m.Wait();
  EXPECT_EQ(migrateLines(journal).size(), 4u);
}

TEST_F(DataMigrateTest, VersionOneTakesNoLockAndAboveIsInterrupted) {
  if (!mainPool) GTEST_SKIP();
  exec("update data_version set version = 1");
  sql::JournalCapture journal;
  {
    // The lock is held here: a task that tried to take it would end without its lines.
    Migrator m(std::chrono::milliseconds(10));
    ASSERT_TRUE(m.Do(ctx, *pools, kDomain));
    m.Wait();
  }
  EXPECT_TRUE(migrateLines(journal).empty());
  exec("update data_version set version = 2");
  Migrator m(std::chrono::milliseconds(10));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m.Do(ctx, *pools, kDomain));
    m.Wait();
  }
  EXPECT_EQ(migrateLines(journal), (Strings{"[DataMigrate] migration process has interrupted",
                                           "[DataMigrate] migration process has interrupted"}));
}

TEST_F(DataMigrateTest, LockHeldElsewhereOrRootEndedRunsNothing) {
  if (!mainPool) GTEST_SKIP();
  const int64_t good = oldMessage(kGood);
  sql::JournalCapture journal;
  {
    auto [unlock, lockCtx, taken] = store->DistributedLock(ctx, "data_migrate");
    ASSERT_TRUE(taken);
    Migrator m(std::chrono::milliseconds(10));
    ASSERT_TRUE(m.Do(ctx, *pools, kDomain));
    m.Wait();
    unlock();
  }
  EXPECT_EQ(state(good), "0 old");
  EXPECT_TRUE(migrateLines(journal).empty());

  auto [root, cancel] = WithCancel(ctx);
  Migrator m(std::chrono::seconds(30));
  ASSERT_TRUE(m.Do(root, *pools, kDomain));
  cancel();
  m.Wait();
  EXPECT_EQ(state(good), "0 old");
  EXPECT_TRUE(migrateLines(journal).empty());
}


// A domain at version 0 with shared folders, two mailboxes on the main storage and one on an extra
// storage database, and two store nodes (each with its own pools and migrator) brought up at once.
class DataMigrateSetTest : public sql::MailboxesTest {
protected:
  struct Box {
    std::string prefix;
    common::pgdb::Pool* pool;
  };

  void SetUp() override {
    MailboxesTest::SetUp();
    if (!mainPool) return;
    auto made = testsupport::pgtest::TempDatabase::Create("vesk_storage_sql_extra");
    ASSERT_TRUE(made) << made.error().Message();
    extraDb.emplace(std::move(*made));
    pools->Reset(kDomain);
    ASSERT_TRUE(settings::Set(ctx, sql::kRoot, kDomain, sql::twoStorages(db->GetServer(), db->Name(), extraDb->Name())));
    auto extra = pools->GetByAccessKey(ctx, kDomain, "KeyB");
    ASSERT_TRUE(extra) << extra.error().Message();
    extraPool = *extra;
    auto main = pools->Get(ctx, kDomain, "");
    ASSERT_TRUE(main) << main.error().Message();
    mainPool = *main;

    shared = {"sh_fol", mainPool.get()};
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, kDomain, shared.prefix, "Shared", false));
    for (auto [email, key] : {std::pair{"a@example.org", "KeyA"}, std::pair{"b@example.org", "KeyA"},
                              std::pair{"c@example.org", "KeyB"}}) {
      Box b{tools::GetPrefix(email), key == std::string_view("KeyB") ? extraPool.get() : mainPool.get()};
      auto st = sql::RegisterMbox(ctx, *mainPool, kDomain, email, b.prefix, key);
      ASSERT_TRUE(st) << st.error().Message();
      migrate::migratedState().DeleteMigrated(b.prefix);
      ASSERT_TRUE(migrate::MboxMigrate(ctx, *b.pool, b.prefix));
      ASSERT_TRUE(sql::CreateDefaultFlags(ctx, *pools, kDomain, b.prefix));
      ASSERT_TRUE(sql::AddFolder(ctx, *pools, kDomain, b.prefix, "INBOX", false));
      boxes.push_back(b);
    }
    // Every change of a message's version is recorded, on both databases, to show that each
    // message is repaired once.
    for (auto* pool : {mainPool.get(), extraPool.get()}) {
      run(*pool, "create table version_changes (prefix text, id bigint)");
      run(*pool,
          "create function note_version_change() returns trigger language plpgsql as $$ begin "
          "insert into version_changes values (tg_argv[0], new.id); return new; end $$");
    }
    for (const Box& b : allBoxes()) {
      run(*b.pool, fmt::format("create trigger note_version after update of data_version on \"{0}_message\" "
                               "for each row execute function note_version_change('{0}')",
                               b.prefix));
    }
    run(*mainPool, "update data_version set version = 0");
  }
  void TearDown() override {
    if (!mainPool) return;
    for (const Box& b : boxes) migrate::migratedState().DeleteMigrated(b.prefix);
    pools->Reset(kDomain);
  }

  std::vector<Box> allBoxes() const {
    std::vector<Box> out{shared};
    out.insert(out.end(), boxes.begin(), boxes.end());
    return out;
  }
  void run(common::pgdb::Pool& pool, const std::string& sql) {
    auto r = pool.Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string oneOn(common::pgdb::Pool& pool, const std::string& sql) {
    auto rows = pool.Query(ctx, sql);
    if (!rows) return "error: " + rows.error().Message();
    if (rows->Empty()) return "none";
    auto v = (*rows)[0].At<std::optional<std::string>>(0);
    return v ? v->value_or("NULL") : "error: " + v.error().Message();
  }
  // A message of `b` stored as an older version wrote it: version 0, the envelope "old".
  int64_t oldMessage(const Box& b, const std::string& body, const std::string& folder = "INBOX") {
    sql::AddMsgInput m;
    m.folderName = folder;
    m.body = body;
    m.envelope = "old";
    auto id = sql::AddMsg(ctx, *pools, kDomain, b.prefix, m);
    EXPECT_TRUE(id) << id.error().Message();
    run(*b.pool, fmt::format("update \"{}_message\" set data_version = 0 where id = {}", b.prefix, *id));
    run(*b.pool, "delete from version_changes");
    return *id;
  }
  std::string state(const Box& b, int64_t id) {
    return oneOn(*b.pool, fmt::format("select m.data_version || ' ' || e.data from \"{0}_message\" m "
                                      "join \"{0}_envelope\" e on e.message_id = m.id where m.id = {1}",
                                      b.prefix, id));
  }
  Strings migrateLines(sql::JournalCapture& j) {
    Strings out;
    for (const auto& l : j.Lines()) {
      if (l.starts_with("[DEBUG] [DataMigrate]")) out.push_back(l.substr(8));
    }
    return out;
  }

  void repairOnTwoNodes(std::shared_ptr<settingsdb::Plugin> firstStore,
                        std::shared_ptr<settingsdb::Plugin> secondStore);

  std::optional<testsupport::pgtest::TempDatabase> extraDb;
  std::shared_ptr<common::pgdb::Pool> extraPool;
  Box shared;
  std::vector<Box> boxes;
};

// The domain's messages of every kind, then two nodes calling Do at once, each with its own pools
// and migrator, whose tasks take the lock of `firstStore` and `secondStore` (null: the active
// store): every rebuildable envelope is repaired exactly once, by one node.
void DataMigrateSetTest::repairOnTwoNodes(std::shared_ptr<settingsdb::Plugin> firstStore,
                                          std::shared_ptr<settingsdb::Plugin> secondStore) {
  const std::string other = "From: Bob <bob@example.net>\r\nTo: d@example.org\r\nSubject: Again\r\n\r\nx\r\n";
  struct Msg {
    Box box;
    int64_t id;
    std::string want;
  };
  std::vector<Msg> msgs;
  const Box& a = boxes[0];
  const Box& c = boxes[2];  // on the extra database
  msgs.push_back({shared, oldMessage(shared, kGood, "Shared"), envelopeOf(kGood)});
  const int64_t sharedBad = oldMessage(shared, kBad, "Shared");
  msgs.push_back({shared, sharedBad, "old"});
  for (const Box& b : boxes) {
    msgs.push_back({b, oldMessage(b, kGood), envelopeOf(kGood)});
    msgs.push_back({b, oldMessage(b, other), envelopeOf(other)});
  }
  const int64_t bare = oldMessage(a, kGood);
  run(*a.pool, fmt::format("delete from \"{}_message_payload\" where message_id = {}", a.prefix, bare));
  msgs.push_back({a, bare, "old"});
  const int64_t extraBad = oldMessage(c, kBad);
  msgs.push_back({c, extraBad, "old"});
  // Written by this version already: left alone.
  const int64_t current = oldMessage(c, kGood);
  run(*c.pool, fmt::format("update \"{}_message\" set data_version = 1 where id = {}", c.prefix, current));
  run(*c.pool, "delete from version_changes");
  msgs.push_back({c, current, "old"});

  sql::JournalCapture journal;
  {
    // A second node: its own pools and migrator, the same settings store and its lock.
    pool::Pool otherPools{std::string(sql::kRoot)};
    Migrator first(std::chrono::milliseconds(10), firstStore);
    Migrator second(std::chrono::milliseconds(10), secondStore);
    ASSERT_TRUE(first.Do(ctx, *pools, kDomain));
    ASSERT_TRUE(second.Do(ctx, otherPools, kDomain));
    first.Wait();
    second.Wait();
    // Whichever node comes again finds the domain current.
    ASSERT_TRUE(second.Do(ctx, otherPools, kDomain));
    second.Wait();
  }

  for (const Msg& m : msgs) {
    SCOPED_TRACE(fmt::format("{} {}", m.box.prefix, m.id));
    EXPECT_EQ(state(m.box, m.id), (m.want == "old" && m.id != current ? "0 " : "1 ") + m.want);
  }
  // Each repaired message changed version exactly once; nothing else changed.
  for (auto* pool : {mainPool.get(), extraPool.get()}) {
    EXPECT_EQ(oneOn(*pool, "select count(*) from (select prefix, id from version_changes group by 1, 2 "
                           "having count(*) > 1) t"),
              "0");
  }
  EXPECT_EQ(oneOn(*mainPool, "select count(*) from version_changes"), "5");
  EXPECT_EQ(oneOn(*extraPool, "select count(*) from version_changes"), "2");
  EXPECT_EQ(oneOn(*mainPool, "select string_agg(version::text, ',') from data_version"), "1");
  // One node ran the migration; the shared folders came first.
  EXPECT_EQ(migrateLines(journal),
            (Strings{"[DataMigrate] starting to migrate version [1]",
                     fmt::format("[DataMigrate] message {} of sh_fol skipped: malformed MIME header initial line: "
                                 "\" this line folds nothing\"",
                                 sharedBad),
                     fmt::format("[DataMigrate] message {} of {} skipped: malformed MIME header initial line: "
                                 "\" this line folds nothing\"",
                                 extraBad, c.prefix),
                     "[DataMigrate] version [1] migrated", "[DataMigrate] migration process successfully complete"}));
}


TEST_F(DataMigrateSetTest, TwoNodesRepairSharedFoldersAndEveryStorageOnce) {
  if (!mainPool) GTEST_SKIP();
  repairOnTwoNodes(nullptr, nullptr);
}

// The same two nodes on the PostgreSQL settings store, each node with a store object of its own
// on one settings database: the lock is that store's lease row, which refuses a second holder
// whatever process or object asks.
class DataMigratePgStoreTest : public DataMigrateSetTest {
protected:
  void SetUp() override {
    if (!testsupport::pgtest::RequireServer()) return;
    auto made = testsupport::pgtest::TempDatabase::Create("vesk_data_migrate_settings");
    ASSERT_TRUE(made) << made.error().Message();
    settingsDb.emplace(std::move(*made));
    for (auto* node : {&nodeA, &nodeB}) {
      *node = std::make_shared<settingsdb::pgsql::pgsqlSettingsDb>();
      (*node)->Init(ctx);
      auto st = (*node)->Open(ctx, settingsDb->StoreParams());
      ASSERT_TRUE(st) << st.error().Message();
    }
    // The storage's settings live in node A's store, as every other test's live in the memory one.
    settingsdb::Settings.Set(nodeA);
    DataMigrateSetTest::SetUp();
  }
  void TearDown() override {
    DataMigrateSetTest::TearDown();
    settingsdb::Settings.Set(store);
    for (auto* node : {&nodeA, &nodeB}) {
      if (*node) (void)(*node)->Close(Context::Background());
    }
  }

  std::optional<testsupport::pgtest::TempDatabase> settingsDb;
  std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb> nodeA;
  std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb> nodeB;
};

TEST_F(DataMigratePgStoreTest, TwoNodesRepairEveryStorageOnceUnderTheStoresLock) {
  if (!mainPool) GTEST_SKIP();
  repairOnTwoNodes(nodeA, nodeB);
  // The lock was the store's lease row.
  auto pool = common::pgdb::Pool::New(settingsDb->PoolConfig(1));
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(oneOn(*pool, "select count(*) from states where name like '%data_migrate%'"), "1");
}

// A node that read the domain's version before another node's run completed takes the lock after
// it: it must find the domain current then, not run every migration again.
TEST_F(DataMigrateSetTest, NodeThatReadTheVersionBeforeAnotherRunFinishedRunsNothing) {
  if (!mainPool) GTEST_SKIP();
  const int64_t bad = oldMessage(shared, kBad, "Shared");
  const int64_t good = oldMessage(boxes[2], kGood);
  pool::Pool otherPools{std::string(sql::kRoot)};
  Migrator first(std::chrono::milliseconds(10));
  Migrator second(std::chrono::milliseconds(10));
  std::atomic<int> calls{0};
  // The second node's lock attempt waits until the first node has run its whole migration.
  store->SetFault([&](std::string_view op, std::string_view key) -> Error {
    if (op == "DistributedLock" && key == "data_migrate" && calls++ == 0) {
      EXPECT_TRUE(first.Do(ctx, *pools, kDomain));
      first.Wait();
    }
    return {};
  });
  sql::JournalCapture journal;
  ASSERT_TRUE(second.Do(ctx, otherPools, kDomain));
  second.Wait();
  store->SetFault(nullptr);

  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(state(boxes[2], good), "1 " + envelopeOf(kGood));
  EXPECT_EQ(oneOn(*mainPool, "select version from data_version"), "1");
  EXPECT_EQ(migrateLines(journal),
            (Strings{"[DataMigrate] starting to migrate version [1]",
                     fmt::format("[DataMigrate] message {} of sh_fol skipped: malformed MIME header initial line: "
                                 "\" this line folds nothing\"",
                                 bad),
                     "[DataMigrate] version [1] migrated", "[DataMigrate] migration process successfully complete"}));
  // The second node recorded the domain as current: asked again, it starts nothing.
  ASSERT_TRUE(second.Do(ctx, otherPools, kDomain));
  second.Wait();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::data_migrate
