// A PostgreSQL-directory source's settings carried from the SQLite settings store to the
// PostgreSQL one, as the settings-migration command does, and removed there, checked with plain
// SQL.
#include <gmock/gmock.h>

#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"
#include "internal/plugins/userdb/records.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::pgsql {
namespace {

using testsupport::memsettings::ScopedActive;
using ::testing::UnorderedElementsAre;
using SettingsStoresTest = testsupport::storepair::SettingsStoresTest;

// One record makes the whole trip: it is saved in the source store, read back there, saved in the
// target store and read again, with the raw rows of each store checked on the way.
TEST_F(SettingsStoresTest, PgsqlDirectorySettingsReadTheSameInBothStores) {
  pgsqlUserDB db;
  db.Init(ctx);
  const std::string prefix = "plugins|1|pgsqlUserDB|";
  auto given = std::any_cast<ConnParams>(*db.GetEmptySettings(ctx));
  given.Pass = "se cret";
  // MaxConn goes in as 1 but is expected as 3 in the stored row, so a limit this low is raised on
  // the way to the store.
  given.MaxConn = 1;
  base::SettingsRecord read;
  {
    // The block ends this scope before the one for the target store is opened, so the save and the
    // read inside it work on the source store.
    ScopedActive active(source);
    ASSERT_TRUE(db.SetSettings(ctx, "dir1", given));
    EXPECT_THAT(sourceRows(prefix),
                UnorderedElementsAre("plugins|1|pgsqlUserDB|dir1|Db/NULL/vesk_userdb",
                                     "plugins|1|pgsqlUserDB|dir1|Host/NULL/localhost",
                                     "plugins|1|pgsqlUserDB|dir1|MasterUsersGroup/NULL/",
                                     "plugins|1|pgsqlUserDB|dir1|MaxConn/3/NULL",
                                     "plugins|1|pgsqlUserDB|dir1|Pass/NULL/se cret",
                                     "plugins|1|pgsqlUserDB|dir1|Port/5432/NULL",
                                     "plugins|1|pgsqlUserDB|dir1|User/NULL/postgres",
                                     "plugins|1|pgsqlUserDB|SourceIDs/NULL/dir1"));
    // The record is carried out of the block as the type-erased value GetSettings returns, and is
    // handed unchanged to the target store's SetSettings.
    read = *db.GetSettings(ctx, "dir1");
  }
  // The expected value follows the stored one, 3, so one comparison serves both stores.
  given.MaxConn = 3;
  EXPECT_EQ(std::any_cast<ConnParams>(read), given);

  ScopedActive active(target);
  ASSERT_TRUE(db.SetSettings(ctx, "dir1", read));
  // A second source with the same settings gives the later delete something that has to survive
  // it.
  ASSERT_TRUE(db.SetSettings(ctx, "dir2", read));
  EXPECT_EQ(std::any_cast<ConnParams>(*db.GetSettings(ctx, "dir1")), given);
  const std::vector<std::string> dir2 = {
      "plugins|1|pgsqlUserDB|dir2|Db/NULL/{vesk_userdb}",
      "plugins|1|pgsqlUserDB|dir2|Host/NULL/{localhost}",
      "plugins|1|pgsqlUserDB|dir2|MasterUsersGroup/NULL/{\"\"}",
      "plugins|1|pgsqlUserDB|dir2|MaxConn/{3}/NULL",
      "plugins|1|pgsqlUserDB|dir2|Pass/NULL/{\"se cret\"}",
      "plugins|1|pgsqlUserDB|dir2|Port/{5432}/NULL",
      "plugins|1|pgsqlUserDB|dir2|User/NULL/{postgres}",
  };
  // The longer prefix ends in "dir1|" and so leaves out the shared SourceIDs row, which names both
  // sources at this point.
  auto rows = targetRows(prefix + "dir1|");
  // With the id swapped, the rows of dir1 must equal those listed for dir2; a row ending in
  // "dir1|Port/{5432}/NULL" becomes "dir2|Port/{5432}/NULL".
  for (auto& row : rows) row.replace(row.find("dir1"), 4, "dir2");
  EXPECT_THAT(rows, ::testing::UnorderedElementsAreArray(dir2));

  ASSERT_TRUE(db.DelSettings(ctx, "dir1"));
  // Eight rows should remain: the seven of dir2 and the SourceIDs row, which has lost dir1 but
  // still exists.
  std::vector<std::string> left = dir2;
  left.push_back("plugins|1|pgsqlUserDB|SourceIDs/NULL/{dir2}");
  EXPECT_THAT(targetRows(prefix), ::testing::UnorderedElementsAreArray(left));
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql
