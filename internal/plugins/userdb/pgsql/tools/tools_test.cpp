/*
 * Runs the settings functions against an in-memory store that records its calls and can be made to
 * fail, and compares the password hash with fixed digests. The functions take no store argument,
 * so the fixture makes a fresh store the active one for each test. Besides the returned values,
 * the tests read single keys and the id list straight from the store, which shows what a failed or
 * differently spelled save left there.
 */
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::pgsql::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

constexpr std::string_view kRoot = "plugins|1|pgsqlUserDB";

// The spaces around the host are there to be trimmed, the one inside the password to be kept. Only
// MaxConn varies between tests.
ConnParams Params(int64_t maxConn) {
  ConnParams p;
  p.Host = " db.example.com ";
  p.Port = 6432;
  p.Db = "users";
  p.User = "vesk";
  p.Pass = "p@ss word";
  p.MaxConn = maxConn;
  p.MasterUsersGroup = "Masters";
  return p;
}

class ToolsTest : public ::testing::Test {
 protected:
  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Declared after store because it is built from it; members are destroyed in reverse, so the
  // activation ends before the fixture lets go of the store.
  ScopedActive active{store};
};

TEST_F(ToolsTest, PasswordHashIsTheLowerCaseHexSha512OfTheBytes) {
  // Empty input is hashed like any other. The two adjacent literals join into one string of 128
  // characters.
  EXPECT_EQ(PasswordHash(""),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(PasswordHash("secret"),
            "bd2b1aaf7ef4f09be9f52ce2d8d599674d81aa9d6a4421696dc4d93dd0619d68"
            "2ce56b4d64a9ef097761ced99e0f67265b5f76085e5b0ee7ca4696b2ad6fe2b2");
}

TEST_F(ToolsTest, WritesTheSevenKeysInOrderAndReadsThemBackTrimmed) {
  ASSERT_TRUE(SetSettings(ctx, kRoot, "Main", Params(10)));
  const std::string k = "plugins|1|pgsqlUserDB|Main|";
  // Checked before GetSettings runs, which would add its own list lookup to the recorded calls.
  EXPECT_THAT(store->Calls(),
              ElementsAre(Call{"StrListContains", "plugins|1|pgsqlUserDB|SourceIDs"},
                          Call{"StrListAppend", "plugins|1|pgsqlUserDB|SourceIDs"},
                          Call{"SetString", k + "Host"}, Call{"SetInt", k + "Port"},
                          Call{"SetString", k + "Db"}, Call{"SetString", k + "User"},
                          Call{"SetString", k + "Pass"}, Call{"SetInt", k + "MaxConn"},
                          Call{"SetString", k + "MasterUsersGroup"}));
  ConnParams want = Params(10);
  // Neither SetSettings nor GetSettings trims, so the store's string setting is what removes the
  // outer spaces.
  want.Host = "db.example.com";
  EXPECT_EQ(GetSettings(ctx, kRoot, "Main"), want);
}

TEST_F(ToolsTest, MaxConnIsRaisedToThree) {
  // Pairs of the value given and the value stored: 2 becomes 3, while 3 and 20 pass unchanged.
  for (const auto& [given, stored] : std::vector<std::pair<int64_t, int64_t>>{
           {-4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {20, 20}}) {
    ASSERT_TRUE(SetSettings(ctx, kRoot, "s", Params(given)));
    EXPECT_EQ(GetSettings(ctx, kRoot, "s")->MaxConn, stored) << given;
  }
  // Six saves under one id leave a single entry in the list.
  EXPECT_EQ(*store->GetStringList(ctx, "plugins|1|pgsqlUserDB|SourceIDs"),
            std::vector<std::string>{"s"});
}

TEST_F(ToolsTest, AListedSourceWithoutKeysReadsEmpty) {
  // Going past SetSettings gives a source that is listed but has no keys.
  ASSERT_TRUE(store->StrListAppend(ctx, "plugins|1|pgsqlUserDB|SourceIDs", "bare"));
  EXPECT_EQ(GetSettings(ctx, kRoot, "bare"), ConnParams{});
}

TEST_F(ToolsTest, TheListComparesNormalisedIdsWhileKeysKeepTheIdAsGiven) {
  ASSERT_TRUE(SetSettings(ctx, kRoot, "Main Office", Params(5)));
  EXPECT_EQ(*store->GetStringList(ctx, "plugins|1|pgsqlUserDB|SourceIDs"),
            std::vector<std::string>{"mainoffice"});
  // The list holds "mainoffice", yet the key still contains "Main Office".
  EXPECT_EQ(*store->GetString(ctx, "plugins|1|pgsqlUserDB|Main Office|Db"), "users");
  auto other = GetSettings(ctx, kRoot, "mainoffice");
  ASSERT_TRUE(other);  // listed, but its keys are another id's
  EXPECT_EQ(other->Db, "");
}

TEST_F(ToolsTest, FailuresAreReturnedTracedAndStopTheWalk) {
  ASSERT_TRUE(SetSettings(ctx, kRoot, "s", Params(5)));
  // An empty Error lets a call through. Port is second in the field order, so a save has written
  // Host but not reached Db when it fails.
  store->SetFault([](std::string_view op, std::string_view key) {
    return (op == "GetInt" || op == "SetInt") && key.ends_with("|Port") ? NewError("gone")
                                                                        : Error();
  });
  auto r = GetSettings(ctx, kRoot, "s");
  ASSERT_FALSE(r);
  // The store's own message stays in front and the trace follows it.
  EXPECT_THAT(r.error().Message(), StartsWith("gone \n\nTRACE:"));
  ConnParams changed = Params(5);
  changed.Host = "new";
  changed.Db = "newdb";
  auto s = SetSettings(ctx, kRoot, "s", changed);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("gone \n\nTRACE:"));
  // The new Host was written before the failure and stays; Db keeps its earlier value because the
  // loop had stopped.
  EXPECT_EQ(*store->GetString(ctx, "plugins|1|pgsqlUserDB|s|Host"), "new");
  EXPECT_EQ(*store->GetString(ctx, "plugins|1|pgsqlUserDB|s|Db"), "users");
}

TEST_F(ToolsTest, UnlistedSources) {
  auto r = GetSettings(ctx, kRoot, "none");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("no settings for this source id \n\nTRACE:"));
  auto d = DelSettings(ctx, kRoot, "none");
  ASSERT_FALSE(d);
  // This error carries no trace, so the whole message is compared rather than its beginning.
  EXPECT_EQ(d.error().Message(), "no such sourceID");
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql::tools
