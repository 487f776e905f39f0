/*
 * Tests which shared folders a domain's users reach and how folder names map to and from the
 * shared root. The setup registers a fake directory, ties it to the domain through stored
 * settings, then creates folders and grants. The tests call the sharing functions on that state
 * and compare names in IMAP UTF-7 form. Group membership comes from the fixture's map through a
 * hook, so the setup has to be complete before any listing.
 */
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"

#include <map>

#include <gtest/gtest.h>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sharing {
namespace {

using common::helpers::ToImap4Utf7;
using Strings = std::vector<std::string>;
using sql::kDomain;
using sql::kRoot;

// Shared folders of example.org, with the users' groups from one directory source of the domain.
class SharingTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    if (!db) return;
    vesk::settings::Init();
    // The hook looks the address up at call time, and an address missing from the map yields an
    // empty group list, not an error. It captures the fixture, so it must not be called after the
    // fixture is gone.
    directory->SetGroupsHook([this](const Context&, std::string_view, std::string_view address) {
      auto it = groups.find(std::string(address));
      return Result<Strings>(it == groups.end() ? Strings{} : it->second);
    });
    // The name registered here must equal the PluginName stored for src1 below, since that setting
    // is what ties the source to this directory.
    ASSERT_TRUE(registry.registry->Set(ctx, "jsonFileUserDB", base::PTypeUserDB, directory));
    ASSERT_TRUE(store->StrListAppend(ctx, "UserDBProviders", "src1"));
    for (auto [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"Name", "Office"}, {"MailDomain", std::string(kDomain)}, {"PluginName", "jsonFileUserDB"},
             {"PluginDesc", "desc"}}) {
      ASSERT_TRUE(store->SetString(ctx, "UserDBProviders|src1|" + field, value));
    }
    // Alice's folders are created as b, then a, so the expected listing a, b shows that the order
    // does not come from creation.
    for (auto [creator, name] : std::vector<std::pair<std::string, std::string>>{
             {"alice@example.org", "b"}, {"alice@example.org", "a"}, {"carol@example.org", "Sales"},
             {"carol@example.org", ToImap4Utf7("Ёлка")}}) {
      ASSERT_TRUE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, creator, name));
    }
    // Sales is granted to the group "sales" and to bob's address, while the second folder goes to
    // the group "Sales". The two group names differ only in case, which lets the cases detect a
    // case-insensitive match.
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Sales", "sales", ""));
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Sales", "", "bob@example.org"));
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", ToImap4Utf7("Ёлка"), "Sales", ""));
  }

  testsupport::fakeplugins::ScopedPool registry;
  std::shared_ptr<testsupport::fakeplugins::UserDB> directory =
      std::make_shared<testsupport::fakeplugins::UserDB>("jsonFileUserDB");
  std::map<std::string, Strings> groups = {{"bob@example.org", {"sales"}}, {"dan@example.org", {"Sales"}}};
  // The root expected while this setup stores no SharedRoot setting.
  const std::string root = ToImap4Utf7("Общие папки");
};

TEST_F(SharingTest, ListsWhatEachUserReachesBelowTheRoot) {
  struct Case {
    std::string email;
    Strings want;
  };
  // Dan's group "Sales" opens only the folder granted to that spelling, not the folder called
  // Sales. Carol has no grant here and reaches both folders as their creator.
  const std::vector<Case> cases = {
      {"alice@example.org", {root + ".a", root + ".b"}},
      {"bob@example.org", {root + ".Sales"}},  // by address and by group: once
      {"dan@example.org", {root + "." + ToImap4Utf7("Ёлка")}},
      {"eve@example.org", {}},
      {"carol@example.org", {root + ".Sales", root + "." + ToImap4Utf7("Ёлка")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto got = List(ctx, *pools, kRoot, kDomain, c.email);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The access check takes the name without the root and must agree with the listing: for bob, a
    // and b give false and Sales gives true.
    for (const std::string name : {"a", "b", "Sales"}) {
      auto has = HasSharedFolderAccess(ctx, *pools, kDomain, name, c.email);
      ASSERT_TRUE(has) << has.error().Message();
      EXPECT_EQ(*has, std::find(c.want.begin(), c.want.end(), root + "." + name) != c.want.end()) << name;
    }
  }

  // A new root moves every listing; the stored names stay.
  ASSERT_TRUE(store->SetString(ctx, std::string(kRoot) + "|" + std::string(kDomain) + "|SharedRoot", "Team"));
  auto moved = List(ctx, *pools, kRoot, kDomain, "alice@example.org");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, (Strings{"Team.a", "Team.b"}));
}

TEST_F(SharingTest, NamesBelowTheRootMatchExactly) {
  struct Case {
    std::string name;
    bool below;
    std::string rest;
  };
  // The separator decides: the bare root is not below itself, but the root with a trailing dot is,
  // with an empty rest. A name outside the root comes back whole, and a root differing in one
  // letter's case counts as outside.
  const std::vector<Case> cases = {
      {root + ".F", true, "F"},
      {root + ".F.G", true, "F.G"},
      {root, false, root},
      {root + ".", true, ""},
      {ToImap4Utf7("общие папки") + ".F", false, ToImap4Utf7("общие папки") + ".F"},
      {"INBOX", false, "INBOX"},
  };
  for (const auto& c : cases) {
    auto got = NameIsSharedSubfolder(ctx, kRoot, kDomain, c.name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::pair(c.below, c.rest)) << c.name;
  }
  // Building the full name and splitting it again must return the same F.G, inner dot included.
  auto full = SharedSubFolderToName(ctx, kRoot, kDomain, "F.G");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, root + ".F.G");
  auto back = NameIsSharedSubfolder(ctx, kRoot, kDomain, *full);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->second, "F.G");
}

// Both calls need the user's groups, so a domain with no source fails instead of giving an empty
// list or false. Only the start of the message is compared, which leaves room for text added after
// it.
TEST_F(SharingTest, ADomainWithoutADirectorySourceGivesTheDirectorysError) {
  const std::string want = "no userdb providers for this domain: example.net. existing domains: example.org";
  auto list = List(ctx, *pools, kRoot, sql::kOtherDomain, "bob@example.net");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with(want)) << list.error().Message();
  auto has = HasSharedFolderAccess(ctx, *pools, sql::kOtherDomain, "Sales", "bob@example.net");
  ASSERT_FALSE(has);
  EXPECT_TRUE(has.error().Message().starts_with(want)) << has.error().Message();
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sharing
