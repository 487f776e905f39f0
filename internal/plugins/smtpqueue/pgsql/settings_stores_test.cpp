// The queue's settings carried from the SQLite settings store to the PostgreSQL one, as the
// settings-migration command does: written and read back with the source active, then written
// with the target active and read there.
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::smtpqueue::pgsql {
namespace {

using testsupport::storepair::SettingsStoresTest;

using testsupport::memsettings::ScopedActive;
using Strings = std::vector<std::string>;

// Takes one record through both stores. The value read back from the source, not the literal first
// written, is what goes into the target, so a change made by either store would show in the last
// comparison.
TEST_F(SettingsStoresTest, PgsqlQueueSettingsReadTheSameInBothStores) {
  pgsqlQ q;
  q.Init(ctx);
  // Host has outer blanks and MaxConn is too low, so two fields must change on saving. The inner
  // blank in Db and the characters @ and % in Pass must come through untouched.
  const ConnParams written{.Host = " queue-db.example ",
                           .Port = 6432,
                           .Db = "smtp queue",
                           .User = "mailer",
                           .Pass = "p@ss w%rd",
                           .MaxConn = 2,  // stored as 3
                           .MaxQueueItems = 75};
  const ConnParams want{.Host = "queue-db.example",
                        .Port = 6432,
                        .Db = "smtp queue",
                        .User = "mailer",
                        .Pass = "p@ss w%rd",
                        .MaxConn = 3,
                        .MaxQueueItems = 75};
  // The trailing separator limits the row queries to keys below this plug-in's root.
  const std::string prefix = sdbPluginRoot + "|";

  // Declared outside the block because it carries the settings from the source store to the
  // target.
  base::SettingsRecord read;
  {
    ScopedActive active(source);
    ASSERT_TRUE(q.SetSettings(ctx, "", written));
    // Each row ends in name/number/text with NULL in the unused column, so Port is 6432/NULL and
    // User is NULL/mailer. The rows are expected in name order, not in the order of the fields.
    EXPECT_EQ(sourceRows(prefix), (Strings{
                                      "plugins|3|pgsqlSmtpQueue|Db/NULL/smtp queue",
                                      "plugins|3|pgsqlSmtpQueue|Host/NULL/queue-db.example",
                                      "plugins|3|pgsqlSmtpQueue|MaxConn/3/NULL",
                                      "plugins|3|pgsqlSmtpQueue|MaxQueueItems/75/NULL",
                                      "plugins|3|pgsqlSmtpQueue|Pass/NULL/p@ss w%rd",
                                      "plugins|3|pgsqlSmtpQueue|Port/6432/NULL",
                                      "plugins|3|pgsqlSmtpQueue|User/NULL/mailer",
                                  }));
    read = *q.GetSettings(ctx, "");
    EXPECT_EQ(std::any_cast<ConnParams>(read), want);
  }

  // The source's guard ended with the block above, so the two never overlap.
  ScopedActive active(target);
  // These values were already adjusted by the first write, so saving them again must change
  // nothing: MaxConn goes in as 3 and stays 3.
  ASSERT_TRUE(q.SetSettings(ctx, "", read));
  // Here the values are arrays of one element. PostgreSQL quotes an element that contains a blank,
  // hence {"smtp queue"} beside {mailer}.
  EXPECT_EQ(targetRows(prefix), (Strings{
                                    "plugins|3|pgsqlSmtpQueue|Db/NULL/{\"smtp queue\"}",
                                    "plugins|3|pgsqlSmtpQueue|Host/NULL/{queue-db.example}",
                                    "plugins|3|pgsqlSmtpQueue|MaxConn/{3}/NULL",
                                    "plugins|3|pgsqlSmtpQueue|MaxQueueItems/{75}/NULL",
                                    "plugins|3|pgsqlSmtpQueue|Pass/NULL/{\"p@ss w%rd\"}",
                                    "plugins|3|pgsqlSmtpQueue|Port/{6432}/NULL",
                                    "plugins|3|pgsqlSmtpQueue|User/NULL/{mailer}",
                                }));
  EXPECT_EQ(std::any_cast<ConnParams>(*q.GetSettings(ctx, "")), want);

  // A queue's settings are never deleted: DelSettings leaves every row.
  ASSERT_TRUE(q.DelSettings(ctx, ""));
  // One row for each ConnParams field.
  EXPECT_EQ(targetRows(prefix).size(), 7u);
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::pgsql
