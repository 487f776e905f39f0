/*
 * Reads single settings of one domain through the tools functions, first from an empty in-memory
 * store, then with a few keys written, and last with store operations made to fail. The domain
 * list is left unwritten throughout, which separates the two readers that ignore it from
 * GetSettings, which needs it.
 */
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

#include <gtest/gtest.h>

#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::maildir::tools {
namespace {

using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Dirs = std::map<std::string, std::string>;

constexpr std::string_view kRoot = "plugins|2|maildirStorage";
const std::string kPrefix = std::string(kRoot) + "|example.com|";

// The folder code reads these for domains whatever the domain list says.
TEST(MaildirToolsTest, FolderNamesAndRelayHostAreReadWithoutTheDomainList) {
  const Context ctx = Context::Background();
  auto store = std::make_shared<Store>();
  // The readers take no store argument, so this one has to be active before the first read.
  ScopedActive active(store);
  EXPECT_EQ(GetDefDirs(ctx, kRoot, "example.com"),
            (Dirs{{"Archive", ""}, {"Drafts", ""}, {"Junk", ""}, {"Sent", ""}, {"Trash", ""}}));
  EXPECT_EQ(BuildSmartHost(ctx, kRoot, "example.com"), std::nullopt);

  ASSERT_TRUE(store->SetString(ctx, kPrefix + "Junk", "Спам"));
  ASSERT_TRUE(store->SetString(ctx, kPrefix + "SmartHost|Host", "relay"));
  ASSERT_TRUE(store->SetInt(ctx, kPrefix + "SmartHost|Port", 465));
  // Written under "example.com" and read as "Example.com": the case of the domain must not matter.
  EXPECT_EQ(GetDefDirs(ctx, kRoot, "Example.com")->at("Junk"), "Спам");
  EXPECT_EQ(BuildSmartHost(ctx, kRoot, "example.com"),
            (types::SmartHost{.Host = "relay", .Port = 465, .User = "", .Pass = ""}));
  // 14 is the length of "unknown domain"; the cut drops the trace text after it.
  EXPECT_EQ(GetSettings(ctx, kRoot, "example.com").error().Message().substr(0, 14),
            "unknown domain");

  // Set after the writes, which would otherwise fail too.
  store->SetFault(
      [](std::string_view op, std::string_view) { return NewError(std::string(op) + " broke"); });
  EXPECT_FALSE(GetDefDirs(ctx, kRoot, "example.com"));
  EXPECT_FALSE(BuildSmartHost(ctx, kRoot, "example.com"));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::tools
