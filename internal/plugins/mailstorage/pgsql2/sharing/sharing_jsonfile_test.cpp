// Shared-folder access decided by the groups a real JSON-file user directory answers: the
// directory's file is written through the plug-in's own editing calls, and a change of
// membership in that file changes what a user reaches at once.
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/structs/structs.hpp"
#include "internal/plugins/userdb/lookups.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sharing {
namespace {

using common::helpers::ToImap4Utf7;
using Strings = std::vector<std::string>;
using sql::kDomain;
using sql::kRoot;

// example.org's users and groups live in the JSON file of source "src1":
//   sales    {bob}       - a name the directory keeps in lower case
//   Managers {dan}
//   Interns  {frank}     - a member group of "sales"
// Folders: alice's "a" and "b"; carol's "Sales" (granted to group "sales" and to bob) and
// "Ёлка" (granted to group "Sales", which the directory does not have, and to "Managers").
class SharingJsonDirectoryTest : public sql::StorageSQLTest {
 protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    if (!db) return;
    vesk::settings::Init();
    std::string pattern = (std::filesystem::temp_directory_path() / "sharingjson.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;

    ASSERT_TRUE(registry.registry->Set(ctx, "jsonFileUserDB", base::PTypeUserDB, directory));
    ASSERT_TRUE(directory->SetSettings(ctx, "src1", userdb::jsonfile::structs::JsonFileParams{dir, ""}));
    ASSERT_TRUE(store->StrListAppend(ctx, "UserDBProviders", "src1"));
    for (auto [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"Name", "Office"}, {"MailDomain", std::string(kDomain)}, {"PluginName", "jsonFileUserDB"},
             {"PluginDesc", "desc"}}) {
      ASSERT_TRUE(store->SetString(ctx, "UserDBProviders|src1|" + field, value));
    }
    for (const std::string email : {"alice", "bob", "carol", "dan", "eve", "frank"}) {
      AddUser(email + "@example.org");
    }
    AddGroup("sales", {"bob@example.org"});
    AddGroup("Managers", {"dan@example.org"});
    AddGroup("Interns", {"frank@example.org"});
    ASSERT_TRUE(directory->AddGroupToGroup(ctx, "src1", gids.at("sales"), Strings{gids.at("Interns")}));

    for (auto [creator, name] : std::vector<std::pair<std::string, std::string>>{
             {"alice@example.org", "b"}, {"alice@example.org", "a"}, {"carol@example.org", "Sales"},
             {"carol@example.org", ToImap4Utf7("Ёлка")}}) {
      ASSERT_TRUE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, creator, name));
    }
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Sales", "sales", ""));
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Sales", "", "bob@example.org"));
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", ToImap4Utf7("Ёлка"), "Sales", ""));
    ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", ToImap4Utf7("Ёлка"), "Managers", ""));
  }

  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
    StorageSQLTest::TearDown();
  }

  void AddUser(const std::string& email) {
    types::User u;
    u.Email = email;
    u.Password = "pw";
    u.DisplayName = email;
    ASSERT_TRUE(directory->AddOrEditUser(ctx, "src1", &u)) << email;
    uids[email] = u.Uid;
  }

  void AddGroup(const std::string& name, const Strings& members) {
    types::Group g;
    g.Name = name;
    g.Email = "group." + std::to_string(gids.size()) + "@example.org";
    ASSERT_TRUE(directory->AddOrEditGroup(ctx, "src1", &g)) << name;
    gids[name] = g.Gid;
    Strings ids;
    for (const auto& m : members) ids.push_back(uids.at(m));
    ASSERT_TRUE(directory->AddUserToGroup(ctx, "src1", g.Gid, ids)) << name;
  }

  // What `email` lists and, for each stored name, whether access is granted, as listed names.
  void ExpectReaches(const std::string& email, const Strings& want) {
    SCOPED_TRACE(email);
    auto got = List(ctx, *pools, kRoot, kDomain, email);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    for (const std::string& name : Strings{"a", "b", "Sales", ToImap4Utf7("Ёлка")}) {
      auto has = HasSharedFolderAccess(ctx, *pools, kDomain, name, email);
      ASSERT_TRUE(has) << has.error().Message();
      EXPECT_EQ(*has, std::find(want.begin(), want.end(), root + "." + name) != want.end()) << name;
    }
  }

  testsupport::fakeplugins::ScopedPool registry;
  std::shared_ptr<userdb::jsonfile::jsonUserDB> directory = std::make_shared<userdb::jsonfile::jsonUserDB>();
  std::string dir;
  std::map<std::string, std::string> uids, gids;
  const std::string root = ToImap4Utf7("Общие папки");
};

TEST_F(SharingJsonDirectoryTest, TheDirectorysGroupsDecideWhatEachUserReaches) {
  // The directory itself answers the groups the grants are matched against.
  auto frankGroups = userdb::GetUserGroups(ctx, "frank@example.org");
  ASSERT_TRUE(frankGroups) << frankGroups.error().Message();
  EXPECT_EQ(*frankGroups, (Strings{"Interns", "sales"}));

  const std::string sales = root + ".Sales", tree = root + "." + ToImap4Utf7("Ёлка");
  struct Case {
    std::string email;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"alice@example.org", {root + ".a", root + ".b"}},  // the creator sees her folders
      {"bob@example.org", {sales}},  // by address and by group "sales": once; "Sales" is not "sales"
      {"dan@example.org", {tree}},
      {"frank@example.org", {sales}},                     // through "Interns" inside "sales"
      {"eve@example.org", {}},                            // in no group, named nowhere
      {"nobody@example.org", {}},                         // not in the directory at all
      {"carol@example.org", {sales, tree}},
  };
  for (const auto& c : cases) ExpectReaches(c.email, c.want);

  // Membership changed in the directory's file changes the access with the next call.
  ASSERT_TRUE(directory->RemoveGroupFromGroup(ctx, "src1", gids.at("sales"), Strings{gids.at("Interns")}));
  ExpectReaches("frank@example.org", {});
  ASSERT_TRUE(directory->RemoveUserFromGroup(ctx, "src1", gids.at("sales"), Strings{uids.at("bob@example.org")}));
  ExpectReaches("bob@example.org", {sales});  // still named by address
  // In two groups that both reach "Sales": listed once.
  ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Sales", "Managers", ""));
  ASSERT_TRUE(directory->AddUserToGroup(ctx, "src1", gids.at("sales"), Strings{uids.at("eve@example.org")}));
  ASSERT_TRUE(directory->AddUserToGroup(ctx, "src1", gids.at("Managers"), Strings{uids.at("eve@example.org")}));
  ExpectReaches("eve@example.org", {sales, tree});
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sharing
