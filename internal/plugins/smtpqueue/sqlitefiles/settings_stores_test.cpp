// The file queue's setting carried from the SQLite settings store to the PostgreSQL one, as the
// settings-migration command does: written and read back with the source active, then written
// with the target active and read there.
#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {
namespace {

using testsupport::storepair::SettingsStoresTest;

using testsupport::memsettings::ScopedActive;
using Strings = std::vector<std::string>;

TEST_F(SettingsStoresTest, FileQueueSettingsReadTheSameInBothStores) {
  sqlitefilesQ q;
  q.Init(ctx);
  const std::string prefix = sdbPluginRoot + "|";
  base::SettingsRecord read;
  {
    ScopedActive active(source);
    ASSERT_TRUE(q.SetSettings(ctx, "", PathParams{" /srv/mail queue/ "}));
    EXPECT_EQ(sourceRows(prefix),
              Strings{"plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir/NULL//srv/mail queue/"});
    read = *q.GetSettings(ctx, "");
  }
  EXPECT_EQ(std::any_cast<PathParams>(read).SMTPQueueDir, "/srv/mail queue/");

  ScopedActive active(target);
  ASSERT_TRUE(q.SetSettings(ctx, "", read));
  EXPECT_EQ(targetRows(prefix),
            Strings{"plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir/NULL/{\"/srv/mail queue/\"}"});
  EXPECT_EQ(std::any_cast<PathParams>(*q.GetSettings(ctx, "")).SMTPQueueDir, "/srv/mail queue/");

  // A queue's settings are never deleted: DelSettings leaves the row.
  ASSERT_TRUE(q.DelSettings(ctx, ""));
  EXPECT_EQ(targetRows(prefix).size(), 1u);
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::sqlitefiles
