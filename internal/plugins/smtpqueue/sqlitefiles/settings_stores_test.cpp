// The queue's settings carried from one real settings store to another, as the settings-migration
// command does: written and read back with the source store active, then written into the target.
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/settingsdb/sqlite/migrate/query_rows_test.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {
namespace {

namespace fs = std::filesystem;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Strings = std::vector<std::string>;

class SettingsStoresTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          fmt::format("vesk-filequeue-settings-{}-{}", getpid(), std::random_device{}());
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
        "p.name_id = n.id where n.name like 'plugins|3|sqliteFilesSmtpQueue|%' order by n.name, p.seq");
  }

  const Context ctx = Context::Background();
  fs::path dir;
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> sqlite =
      std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
  sqlitefilesQ q;
};

TEST_F(SettingsStoresTest, SettingsWrittenInOneStoreReadTheSameInTheOther) {
  base::SettingsRecord read;
  {
    ScopedActive active(sqlite);
    ASSERT_TRUE(q.SetSettings(ctx, "", PathParams{" /srv/mail queue/ "}));
    EXPECT_EQ(sqliteRows(), Strings{"plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir/NULL/"
                                    "/srv/mail queue/"});
    read = *q.GetSettings(ctx, "");
    // A queue's settings are never deleted: DelSettings leaves the row.
    ASSERT_TRUE(q.DelSettings(ctx, ""));
    EXPECT_EQ(sqliteRows().size(), 1u);
  }
  EXPECT_EQ(std::any_cast<PathParams>(read).SMTPQueueDir, "/srv/mail queue/");

  auto target = std::make_shared<Store>("pgsqlSettingsDB");
  ScopedActive active(target);
  ASSERT_TRUE(q.SetSettings(ctx, "", read));
  EXPECT_EQ(std::any_cast<PathParams>(*q.GetSettings(ctx, "")).SMTPQueueDir, "/srv/mail queue/");
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::sqlitefiles
