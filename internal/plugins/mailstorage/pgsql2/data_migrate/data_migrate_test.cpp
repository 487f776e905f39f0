// The envelope repair and the migrator on a real storage database with an in-memory settings
// store: what is rebuilt, what is skipped, the domain's version and the DEBUG lines in order.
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

namespace vesk::plugins::mailstorage::pgsql2::data_migrate {
namespace {

using sql::kDomain;
using Strings = std::vector<std::string>;

constexpr std::string_view kPrefix = "1234567890abcdef1234567890abcdef12345678";
const std::string kGood = "From: Ann <ann@example.org>\r\nSubject: Hello\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n";
const std::string kBad = "Subject: x\r\nthis line has no colon\r\n\r\nbody\r\n";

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
                     fmt::format("[DataMigrate] message {} of {} skipped: malformed MIME header line: \"this line has no colon\"",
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

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::data_migrate
