// The plug-in object's mailbox operations against real storage databases: a domain whose main
// storage is one throwaway database and whose further storage, another, takes the addresses that
// begin with "bob@"; settings in a SQLite store file; the defaults cache on a manual clock.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/inbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

namespace pgtest = testsupport::pgtest;
using Strings = std::vector<std::string>;

constexpr std::string_view kDomain = "example.com";
const std::string kBob = "bob@example.com";

std::string Text(const Error& err) { return common::trace::UnTrace(err).Message(); }

class PgStorageBoxesTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!pgtest::RequireServer()) return;
    for (auto* db : {&mainDb, &extraDb}) {
      auto made = pgtest::TempDatabase::Create("vesk_boxes");
      ASSERT_TRUE(made) << made.error().Message();
      db->emplace(std::move(*made));
    }
    dir = std::filesystem::temp_directory_path() /
          fmt::format("vesk-boxes-{}-{}", getpid(), std::random_device{}());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(store->Open(ctx, {{"DatabaseDir", dir.string()}}));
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
    p.IMAPDefaultFolders = {{"Archive", "Архив"}, {"Drafts", "Drafts"}, {"Junk", "Junk"},
                            {"Sent", "Sent"},     {"Trash", "Trash"}};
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
    for (auto [db, admin] : {std::pair{&mainDb, &onMain}, std::pair{&extraDb, &onExtra}}) {
      auto pool = common::pgdb::Pool::New((*db)->PoolConfig(2));
      ASSERT_TRUE(pool) << pool.error().Message();
      admin->emplace(std::move(*pool));
    }
    // This process may have prepared the same prefixes in another test's databases.
    migrate::migratedState().DeleteMigrated();
    storage = newStorage();
  }
  void TearDown() override {
    cancel();
    storage.reset();
    second.reset();
    onMain.reset();
    onExtra.reset();
    settingsdb::Settings.Set(nullptr);
    (void)store->Close(Context::Background());
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // A plug-in object as one node of the mail server has it.
  std::unique_ptr<pgStorage> newStorage() {
    auto s = std::make_unique<pgStorage>(nullptr, clock);
    EXPECT_TRUE(s->Init(ctx));
    return s;
  }

  // The first column of every row as text ("NULL" for NULL), in row order.
  static Strings column(std::optional<common::pgdb::Pool>& db, const std::string& sql,
                        const common::pgdb::Params& args = {}) {
    auto rows = db->Query(Context::Background(), sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    Strings out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::optional<std::string>>(0).value().value_or("NULL"));
    }
    return out;
  }
  static void exec(std::optional<common::pgdb::Pool>& db, const std::string& sql) {
    auto r = db->Exec(Context::Background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The names of the tables of the mailbox `prefix` in `db`, sorted.
  static Strings tables(std::optional<common::pgdb::Pool>& db, const std::string& prefix) {
    return column(db, "select tablename::text from pg_tables where starts_with(tablename, $1) order by 1",
                  {prefix + "_"});
  }
  // Every registry row "email/domain/prefix/key/archived", by address.
  Strings registryRows() {
    return column(onMain,
                  "select email || '/' || domain || '/' || prefix || '/' || multistorage_access_key || '/' || "
                  "archived from mailboxes order by email");
  }
  // The owners of the calendars, of the books and of the free-time rows, "kind owner", sorted.
  Strings groupwareRows() {
    return column(onMain,
                  "select 'calendar ' || access_to from cals_calendars_access union all "
                  "select 'book ' || access_to from books_books_access union all "
                  "select 'freetime ' || email from share_free_time_data order by 1");
  }

  std::optional<pgtest::TempDatabase> mainDb;
  std::optional<pgtest::TempDatabase> extraDb;
  std::filesystem::path dir;
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> store = std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
  std::pair<Context, CancelFunc> root =
      WithCancel(WithValue(Context::Background(), common::helpers::kIsRootContextKey, true));
  const Context& ctx = root.first;
  const CancelFunc& cancel = root.second;
  std::shared_ptr<testsupport::manualclock::ManualClock> clock =
      std::make_shared<testsupport::manualclock::ManualClock>();
  std::optional<common::pgdb::Pool> onMain;
  std::optional<common::pgdb::Pool> onExtra;
  std::unique_ptr<pgStorage> storage;
  std::unique_ptr<pgStorage> second;  // another node's plug-in object
};

TEST_F(PgStorageBoxesTest, PrepareInboxMakesTheTablesOfTheNormalisedAddressAndRegistersNothing) {
  ASSERT_TRUE(storage->PrepareInbox(ctx, kDomain, " Bob@Example.COM "));
  const std::string prefix = tools::GetPrefix(kBob);
  EXPECT_EQ(prefix.size(), 40u);
  // Placed by the pattern on the further storage; the main one holds nothing of the mailbox.
  EXPECT_NE(tables(onExtra, prefix), Strings{});
  EXPECT_EQ(tables(onMain, prefix), Strings{});
  EXPECT_EQ(registryRows(), Strings{});
  EXPECT_EQ(column(onExtra, fmt::format("select count(*) from \"{}_folder\"", prefix)), Strings{"0"});
  EXPECT_EQ(groupwareRows(), Strings{});

  // Another address goes to the main storage.
  ASSERT_TRUE(storage->PrepareInbox(ctx, kDomain, "Alice@example.com"));
  EXPECT_NE(tables(onMain, tools::GetPrefix("alice@example.com")), Strings{});
}

TEST_F(PgStorageBoxesTest, TheArchiveFlagTakesTheAddressInAnyCase) {
  // Unregistered: reads false, and setting it changes nothing.
  ASSERT_TRUE(storage->SetMailboxArchived(ctx, kDomain, "Bob@Example.com", true));
  auto archived = storage->IsMailboxArchived(ctx, kDomain, "Bob@Example.com");
  ASSERT_TRUE(archived) << archived.error().Message();
  EXPECT_FALSE(*archived);
  EXPECT_EQ(registryRows(), Strings{});

  ASSERT_TRUE(sql::RegisterMbox(ctx, *onMain, kDomain, kBob, tools::GetPrefix(kBob), "ExtraKey"));
  ASSERT_TRUE(sql::RegisterMbox(ctx, *onMain, kDomain, "alice@example.com", tools::GetPrefix("alice@example.com"),
                                "MainKey"));
  ASSERT_TRUE(storage->SetMailboxArchived(ctx, kDomain, "BOB@example.COM", true));
  for (std::string_view spelling : {"bob@example.com", " Bob@Example.Com "}) {
    archived = storage->IsMailboxArchived(ctx, kDomain, spelling);
    ASSERT_TRUE(archived) << archived.error().Message();
    EXPECT_TRUE(*archived) << spelling;
  }
  EXPECT_EQ(registryRows(), (Strings{"alice@example.com/example.com/" + tools::GetPrefix("alice@example.com") +
                                         "/MainKey/false",
                                     kBob + "/example.com/" + tools::GetPrefix(kBob) + "/ExtraKey/true"}));
  ASSERT_TRUE(storage->SetMailboxArchived(ctx, kDomain, "Bob@example.com", false));
  EXPECT_FALSE(*storage->IsMailboxArchived(ctx, kDomain, kBob));
}

TEST_F(PgStorageBoxesTest, OperationsBeforeInitFail) {
  pgStorage bare;
  EXPECT_EQ(Text(bare.DeleteMailbox(ctx, kDomain, kBob).error()), "pgStorage is not initialised");
  EXPECT_EQ(Text(bare.SetMailboxArchived(ctx, kDomain, kBob, true).error()), "pgStorage is not initialised");
  EXPECT_EQ(Text(bare.IsMailboxArchived(ctx, kDomain, kBob).error()), "pgStorage is not initialised");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
