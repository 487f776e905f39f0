// The queue's settings carried from one real settings store to another, as the settings-migration
// command does: written and read back with the source store active, then written into the target.
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/settingsdb/sqlite/migrate/query_rows_test.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::smtpqueue::pgsql {
namespace {

namespace fs = std::filesystem;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Strings = std::vector<std::string>;

class SettingsStoresTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          fmt::format("vesk-pgqueue-settings-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    ASSERT_TRUE(sqlite->Open(ctx, {{"DatabaseDir", dir.string()}}));
    q.Init(ctx);
  }
  void TearDown() override {
    EXPECT_TRUE(sqlite->Close(ctx));
    fs::remove_all(dir);
  }

  // The queue's rows in the SQLite store: key, integer value, string value.
  Strings sqliteRows() {
    return settingsdb::sqlite::QueryRows(
        ctx, (dir / "settingsdb.sqlite3").string(),
        "select n.name, p.int_value, p.str_value from names n join param_values p on "
        "p.name_id = n.id where n.name like 'plugins|3|pgsqlSmtpQueue|%' order by n.name, p.seq");
  }

  const Context ctx = Context::Background();
  fs::path dir;
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> sqlite =
      std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
  pgsqlQ q;
};

TEST_F(SettingsStoresTest, SettingsWrittenInOneStoreReadTheSameInTheOther) {
  const ConnParams written{.Host = " queue-db.example ",
                           .Port = 6432,
                           .Db = "smtp queue",
                           .User = "mailer",
                           .Pass = "p@ss w%rd",
                           .MaxConn = 2,
                           .MaxQueueItems = 75};
  base::SettingsRecord read;
  {
    ScopedActive active(sqlite);
    ASSERT_TRUE(q.SetSettings(ctx, "", written));
    EXPECT_EQ(sqliteRows(), (Strings{
                                "plugins|3|pgsqlSmtpQueue|Db/NULL/smtp queue",
                                "plugins|3|pgsqlSmtpQueue|Host/NULL/queue-db.example",
                                "plugins|3|pgsqlSmtpQueue|MaxConn/3/NULL",
                                "plugins|3|pgsqlSmtpQueue|MaxQueueItems/75/NULL",
                                "plugins|3|pgsqlSmtpQueue|Pass/NULL/p@ss w%rd",
                                "plugins|3|pgsqlSmtpQueue|Port/6432/NULL",
                                "plugins|3|pgsqlSmtpQueue|User/NULL/mailer",
                            }));
    read = *q.GetSettings(ctx, "");
    // A queue's settings are never deleted: DelSettings leaves every row.
    const Strings before = sqliteRows();
    ASSERT_TRUE(q.DelSettings(ctx, ""));
    EXPECT_EQ(sqliteRows(), before);
  }
  const ConnParams want{.Host = "queue-db.example",
                        .Port = 6432,
                        .Db = "smtp queue",
                        .User = "mailer",
                        .Pass = "p@ss w%rd",
                        .MaxConn = 3,
                        .MaxQueueItems = 75};
  EXPECT_EQ(std::any_cast<ConnParams>(read), want);

  auto target = std::make_shared<Store>("pgsqlSettingsDB");
  ScopedActive active(target);
  ASSERT_TRUE(q.SetSettings(ctx, "", read));
  EXPECT_EQ(std::any_cast<ConnParams>(*q.GetSettings(ctx, "")), want);
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql
