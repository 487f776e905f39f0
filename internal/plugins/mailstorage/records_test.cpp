/*
 * Checks the stored JSON form in both directions: a one-element list is written and compared with
 * a literal text, then that text is parsed and compared with the list.
 */
#include "internal/plugins/mailstorage/records.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::mailstorage {
namespace {

// The PostgreSQL storage keeps a domain's further databases as this JSON text.
TEST(MultiStorageParamsTest, JsonKeysAreTheFieldNamesInOrder) {
  // Every field differs from its default, so a key missing from the decoder shows up as an unequal
  // record.
  const MultiStorageParams p{.AccessKey = "KeyB",
                             .Host = "db2",
                             .Port = 5433,
                             .MboxesDb = "mboxes",
                             .User = "mail",
                             .Pass = "s3cret",
                             .MaxConn = 7,
                             .MailboxDistributionPattern = "^[a-m]"};
  const std::string text =
      R"([{"AccessKey":"KeyB","Host":"db2","Port":5433,"MboxesDb":"mboxes","User":"mail",)"
      R"("Pass":"s3cret","MaxConn":7,"MailboxDistributionPattern":"^[a-m]"}])";
  EXPECT_EQ(types::ToJsonText(std::vector<MultiStorageParams>{p}), text);
  EXPECT_EQ(types::ParseJson<std::vector<MultiStorageParams>>(text).value(),
            std::vector<MultiStorageParams>{p});
}

}  // namespace
}  // namespace vesk::plugins::mailstorage
