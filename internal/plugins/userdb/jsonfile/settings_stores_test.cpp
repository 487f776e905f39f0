// A JSON-directory source's settings carried from the SQLite settings store to the PostgreSQL
// one, as the settings-migration command does, and removed there, checked with plain SQL.
#include <gmock/gmock.h>

#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/structs/structs.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::jsonfile {
namespace {

using structs::JsonFileParams;
using testsupport::memsettings::ScopedActive;
using ::testing::UnorderedElementsAre;
using SettingsStoresTest = testsupport::storepair::SettingsStoresTest;

// The plugin's methods take no store argument: ScopedActive decides which store they work on, and
// the row helpers look at the stored rows directly. The expected lists name every row under the
// prefix, so a stray or missing row fails the test too.
TEST_F(SettingsStoresTest, JsonDirectorySettingsReadTheSameInBothStores) {
  jsonUserDB db;
  const std::string prefix = "plugins|1|jsonFileUserDB|";
  base::SettingsRecord read;
  {
    ScopedActive active(source);
    // The blanks around the folder are deliberate: the rows below show the value stored without
    // them.
    ASSERT_TRUE(db.SetSettings(ctx, "Main", JsonFileParams{" /srv/vesk/users ", "Admins"}));
    // The id is listed in lower case as "main", while the field keys keep "Main" as passed. The
    // lookup of "Main" further down still succeeds.
    EXPECT_THAT(sourceRows(prefix),
                UnorderedElementsAre("plugins|1|jsonFileUserDB|Main|Dir/NULL//srv/vesk/users",
                                     "plugins|1|jsonFileUserDB|Main|MasterUsersGroup/NULL/Admins",
                                     "plugins|1|jsonFileUserDB|SourceIDs/NULL/main"));
    // Read while the source store is still active; the record outlives this scope and is what gets
    // written to the target.
    read = *db.GetSettings(ctx, "Main");
  }
  EXPECT_EQ(std::any_cast<JsonFileParams>(read), (JsonFileParams{"/srv/vesk/users", "Admins"}));

  ScopedActive active(target);
  ASSERT_TRUE(db.SetSettings(ctx, "Main", read));
  // A second source with an empty group shows that an empty string is stored as a value, and that
  // both ids share one SourceIDs row.
  ASSERT_TRUE(db.SetSettings(ctx, "other", JsonFileParams{"/o", ""}));
  EXPECT_THAT(targetRows(prefix),
              UnorderedElementsAre("plugins|1|jsonFileUserDB|Main|Dir/NULL/{/srv/vesk/users}",
                                   "plugins|1|jsonFileUserDB|Main|MasterUsersGroup/NULL/{Admins}",
                                   "plugins|1|jsonFileUserDB|other|Dir/NULL/{/o}",
                                   "plugins|1|jsonFileUserDB|other|MasterUsersGroup/NULL/{\"\"}",
                                   "plugins|1|jsonFileUserDB|SourceIDs/NULL/{main,other}"));
  EXPECT_EQ(std::any_cast<JsonFileParams>(*db.GetSettings(ctx, "Main")),
            std::any_cast<JsonFileParams>(read));
  EXPECT_EQ(std::any_cast<JsonFileParams>(*db.GetEmptySettings(ctx)), JsonFileParams{});

  // Removing one source takes its two field rows and its id, and leaves the rows of "other" as
  // they were.
  ASSERT_TRUE(db.DelSettings(ctx, "Main"));
  EXPECT_THAT(targetRows(prefix),
              UnorderedElementsAre("plugins|1|jsonFileUserDB|other|Dir/NULL/{/o}",
                                   "plugins|1|jsonFileUserDB|other|MasterUsersGroup/NULL/{\"\"}",
                                   "plugins|1|jsonFileUserDB|SourceIDs/NULL/{other}"));
}

}  // namespace
}  // namespace vesk::plugins::userdb::jsonfile
