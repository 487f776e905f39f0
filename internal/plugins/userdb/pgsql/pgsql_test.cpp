/*
 * Exercises the plugin's identity calls and the way it writes, reads and deletes the connection
 * records of its sources. Calls go through one plugin object, which reaches whichever settings
 * store is active at that moment, so the fixture activates its own store before a test body runs.
 * Some checks then bypass the plugin and look at raw keys of the form root, source ID, field,
 * joined by a bar.
 */
#include "internal/plugins/userdb/pgsql/pgsql.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugins/userdb/records.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::pgsql {
namespace {

using ::testing::StartsWith;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

class PgsqlUserDBTest : public ::testing::Test {
 protected:
  // Reads a record back as ConnParams. A failed read marks the test as failed and yields a default
  // record, so the caller can go on comparing without touching an error result.
  ConnParams Settings(std::string_view id) {
    auto r = db.GetSettings(ctx, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::any_cast<ConnParams>(*r) : ConnParams{};
  }

  const Context ctx = Context::Background();
  // Declared before active, which takes this pointer: members are initialised in declaration
  // order.
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  pgsqlUserDB db;
};

TEST_F(PgsqlUserDBTest, IdentityAndDefaults) {
  EXPECT_EQ(*db.GetName(ctx), "pgsqlUserDB");
  EXPECT_EQ(*db.GetPType(ctx), 1);
  EXPECT_EQ(*db.GetDesc(ctx), "PostgreSQL User DB");
  EXPECT_TRUE(db.Init(ctx));
  EXPECT_EQ(sdbPluginRoot, fmt::format("plugins|{}|{}", PType, Name));
  // Pass and MasterUsersGroup are left as ConnParams sets them, so the comparison also covers
  // their defaults.
  ConnParams want;
  want.Host = "localhost";
  want.Port = 5432;
  want.Db = "vesk_userdb";
  want.User = "postgres";
  want.MaxConn = 5;
  EXPECT_EQ(std::any_cast<ConnParams>(*db.GetEmptySettings(ctx)), want);
}

TEST_F(PgsqlUserDBTest, SettingsCopiedFromOneStoreToAnotherReadTheSame) {
  auto p = std::any_cast<ConnParams>(*db.GetEmptySettings(ctx));
  p.Pass = "secret";
  p.MasterUsersGroup = "admins";
  ASSERT_TRUE(db.SetSettings(ctx, "src1", p));
  const ConnParams read = Settings("src1");
  EXPECT_EQ(read, p);

  // The new store starts without src1, so the last read returns what was written after the switch.
  auto target = std::make_shared<Store>();
  ScopedActive switched(target);
  ASSERT_TRUE(db.SetSettings(ctx, "src1", read));
  EXPECT_EQ(Settings("src1"), read);
}

TEST_F(PgsqlUserDBTest, DelSettingsRemovesExactlyTheSourcesKeys) {
  ASSERT_TRUE(db.SetSettings(ctx, "gone", *db.GetEmptySettings(ctx)));
  ASSERT_TRUE(db.SetSettings(ctx, "kept", *db.GetEmptySettings(ctx)));
  // Shares the prefix of the deleted source but is no record field; it must survive, as deletion
  // goes by field name and not by prefix.
  ASSERT_TRUE(store->SetString(ctx, "plugins|1|pgsqlUserDB|gone|Other", "x"));
  ASSERT_TRUE(db.DelSettings(ctx, "gone"));
  for (const char* field : {"Host", "Port", "Db", "User", "Pass", "MaxConn", "MasterUsersGroup"}) {
    EXPECT_EQ(store->Stored(fmt::format("plugins|1|pgsqlUserDB|gone|{}", field)), std::nullopt)
        << field;
    EXPECT_NE(store->Stored(fmt::format("plugins|1|pgsqlUserDB|kept|{}", field)), std::nullopt)
        << field;
  }
  EXPECT_NE(store->Stored("plugins|1|pgsqlUserDB|gone|Other"), std::nullopt);
  // The ID list has to lose the deleted source as well, or it would still count as listed.
  EXPECT_EQ(*store->GetStringList(ctx, "plugins|1|pgsqlUserDB|SourceIDs"),
            std::vector<std::string>{"kept"});
  EXPECT_THAT(db.GetSettings(ctx, "gone").error().Message(),
              StartsWith("no settings for this source id"));
  EXPECT_THAT(db.DelSettings(ctx, "gone").error().Message(),
              StartsWith("no such sourceID \n\nTRACE:"));
}

TEST_F(PgsqlUserDBTest, SetSettingsRefusesAnotherRecordType) {
  // Starting from an empty call log, the final check shows that the type is refused before the
  // store is touched.
  store->ClearCalls();
  auto s = db.SetSettings(ctx, "s", std::string("not a record"));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("wrong type \n\nTRACE:"));
  EXPECT_TRUE(store->Calls().empty());
}

}  // namespace
}  // namespace vesk::plugins::userdb::pgsql
