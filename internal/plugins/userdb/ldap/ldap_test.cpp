/*
 * Exercises the plug-in's settings, identity, cache set-up and refusals against an in-memory
 * settings store, without a directory search in any test. The fixture makes a store active, and
 * the object under test reads and writes through it, so a test can write with the plug-in and
 * inspect the raw keys, or the other way round. Where an operation must leave the settings alone,
 * the recorded calls are cleared first and expected to be empty afterwards. Traced errors are
 * matched by their beginning, since a trace follows the message.
 */
#include "internal/plugins/userdb/ldap/ldap.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/full_record_test.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::ldap {
namespace {

using namespace std::chrono_literals;
using structs::LdapConnectionParams;
using testing::Full;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::fakeplugins::JournalCapture;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

// Spelled out rather than built from sdbPluginRoot, so a changed root makes the tests that read
// this key fail.
const std::string kList = "plugins|1|ldapUserDB|SourceIDs";

// Key("s", "CacheTTL") gives "plugins|1|ldapUserDB|s|CacheTTL", the raw key of one field.
std::string Key(std::string_view id, std::string_view field) {
  return fmt::format("plugins|1|ldapUserDB|{}|{}", id, field);
}

// GoogleTest builds a new fixture for each test, so no settings or caches carry over. `store` must
// be declared before `active`, which is constructed from it.
class LdapUserDBTest : public ::testing::Test {
 protected:
  // A failed read is reported and yields a default record, so the calling test goes on without
  // dereferencing an error.
  LdapConnectionParams Settings(std::string_view id) {
    auto r = db.GetSettings(ctx, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::any_cast<LdapConnectionParams>(*r) : LdapConnectionParams{};
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  ldapUserDB db;
};

TEST_F(LdapUserDBTest, IdentityAndDefaults) {
  EXPECT_EQ(*db.GetName(ctx), "ldapUserDB");
  EXPECT_EQ(*db.GetPType(ctx), 1);
  EXPECT_EQ(*db.GetDesc(ctx), "LDAP User DB");
  // Ties the literal root to the kind and name it is made of.
  EXPECT_EQ(sdbPluginRoot, fmt::format("plugins|{}|{}", PType, Name));
  LdapConnectionParams want;
  want.CacheTTL = 10;
  want.GALCacheTTL = 1440;
  want.ConnectTLSMinVer = "1.3";
  // Compares the whole record, so an unexpected default in any other field fails too.
  EXPECT_EQ(std::any_cast<LdapConnectionParams>(*db.GetEmptySettings(ctx)), want);
}

TEST_F(LdapUserDBTest, InitMakesNewCachesEachTime) {
  EXPECT_EQ(db.Caches(), nullptr);
  auto [initCtx, cancel] = WithCancel(ctx);
  EXPECT_TRUE(db.Init(initCtx));
  const auto first = db.Caches();
  ASSERT_NE(first, nullptr);
  // Puts an entry straight into the first set, in the form ubeCacheKey makes, so that its absence
  // after the second Init shows the new caches start empty.
  first->UbeCache.Set("s|a@b.c", "A@b.c", 10s);
  EXPECT_TRUE(db.Init(initCtx));
  // `first` still owns the old set, so the new one cannot sit at the same address and the pointer
  // comparison is reliable.
  EXPECT_NE(db.Caches(), first);
  EXPECT_EQ(db.Caches()->UbeCache.Get("s|a@b.c"), nullptr);
  cancel();
}

TEST_F(LdapUserDBTest, SettingsCopiedFromOneStoreToAnotherReadTheSame) {
  ASSERT_TRUE(db.SetSettings(ctx, "corp", Full()));
  const LdapConnectionParams read = Settings("corp");
  EXPECT_EQ(read, Full());

  auto target = std::make_shared<Store>();
  // From here the same object works on the second store, which shows that it keeps no settings of
  // its own.
  ScopedActive switched(target);
  ASSERT_TRUE(db.SetSettings(ctx, "corp", read));
  EXPECT_EQ(Settings("corp"), Full());
  EXPECT_EQ(*target->GetStringList(ctx, kList), std::vector<std::string>{"corp"});
}

TEST_F(LdapUserDBTest, SetSettingsNormalisesWhatItWrites) {
  LdapConnectionParams p;
  p.CacheTTL = 3;
  p.GALCacheTTL = 0;
  // One URI each for outer spaces with capitals, an empty entry, and a space inside. The first and
  // third come back cleaned, the second is dropped.
  p.ConnectURIs = {" LDAP://Ldap.Example.COM:389 ", "", "ldaps:// host"};
  p.UserAddSearchFilter = "  (a=b) ";
  ASSERT_TRUE(db.SetSettings(ctx, "s", p));
  // Writing the same source again must not list it twice.
  ASSERT_TRUE(db.SetSettings(ctx, "s", p));
  EXPECT_EQ(*store->GetStringList(ctx, kList), std::vector<std::string>{"s"});
  // The 3 is raised to the minimum of 10, and the 0, being below 1, becomes 1440.
  EXPECT_EQ(*store->GetInt(ctx, Key("s", "CacheTTL")), 10);
  EXPECT_EQ(*store->GetInt(ctx, Key("s", "GALCacheTTL")), 1440);
  EXPECT_EQ(*store->GetString(ctx, Key("s", "ConnectTLSMinVer")), "");  // written as given
  const LdapConnectionParams read = Settings("s");
  EXPECT_THAT(read.ConnectURIs, ElementsAre("ldap://ldap.example.com:389", "ldaps://host"));
  EXPECT_EQ(read.UserAddSearchFilter, "(a=b)");
  // The stored value is empty, so the "1.3" is supplied on reading.
  EXPECT_EQ(read.ConnectTLSMinVer, "1.3");
}

TEST_F(LdapUserDBTest, SetSettingsRefusesAnotherRecordType) {
  store->ClearCalls();
  auto s = db.SetSettings(ctx, "s", userdb::AuthResult{});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("wrong type \n\nTRACE:"));
  // No call at all, not even a read, shows that the record's type is checked before the store is
  // touched.
  EXPECT_TRUE(store->Calls().empty());
}

TEST_F(LdapUserDBTest, DelSettingsRemovesExactlyTheSourcesKeys) {
  ASSERT_TRUE(db.SetSettings(ctx, "gone", Full()));
  ASSERT_TRUE(db.SetSettings(ctx, "kept", Full()));
  // A key under the source's prefix that is not a settings field. It must survive, so deletion has
  // to go by field name and not by prefix.
  ASSERT_TRUE(store->SetString(ctx, Key("gone", "Unrelated"), "x"));
  ASSERT_TRUE(db.DelSettings(ctx, "gone"));
  EXPECT_EQ(*store->GetStringList(ctx, kList), std::vector<std::string>{"kept"});
  for (const char* field : {"CacheTTL", "ConnectURIs", "EmailGroups", "GroupAddSearchFilter",
                            "GALCacheTTL", "GALAliasEmailAttr", "ConnectPassword"}) {
    EXPECT_EQ(store->Stored(Key("gone", field)), std::nullopt) << field;
    EXPECT_NE(store->Stored(Key("kept", field)), std::nullopt) << field;
  }
  EXPECT_NE(store->Stored(Key("gone", "Unrelated")), std::nullopt);
  EXPECT_EQ(Settings("kept"), Full());
  EXPECT_THAT(db.GetSettings(ctx, "gone").error().Message(),
              StartsWith("no connection with this ID \n\nTRACE:"));
  auto again = db.DelSettings(ctx, "gone");
  ASSERT_FALSE(again);
  // Compared in full because this error carries no trace.
  EXPECT_EQ(again.error().Message(), "no such sourceID");
}

TEST_F(LdapUserDBTest, CacheLifetimes) {
  struct Case {
    std::optional<int64_t> cacheTTL, galCacheTTL;
    std::chrono::seconds want, wantGAL;
  };
  // Absent keys give the defaults. A CacheTTL of 5 is raised to 10 s and a GALCacheTTL of 0 counts
  // as 1440 minutes, 1440 * 60 = 86400 s. In range, 45 stays 45 s and 2 minutes are 120 s.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 10s, 86400s},
      {5, 0, 10s, 86400s},
      {45, 2, 45s, 120s},
  };
  for (const auto& c : cases) {
    // Clears what the previous row stored; in the first row this also requires that deleting an
    // absent key succeeds. The source is never listed, which these two methods do not mind.
    ASSERT_TRUE(store->Del(ctx, Key("s", "CacheTTL")));
    ASSERT_TRUE(store->Del(ctx, Key("s", "GALCacheTTL")));
    if (c.cacheTTL) {
      ASSERT_TRUE(store->SetInt(ctx, Key("s", "CacheTTL"), *c.cacheTTL));
    }
    if (c.galCacheTTL) {
      ASSERT_TRUE(store->SetInt(ctx, Key("s", "GALCacheTTL"), *c.galCacheTTL));
    }
    EXPECT_EQ(db.getCacheTTL(ctx, "s"), c.want);
    EXPECT_EQ(db.getGALCacheTTL(ctx, "s"), c.wantGAL);
  }

  JournalCapture journal;
  // Only integer reads fail; the empty Error lets other operations through.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "GetInt" ? NewError("store down") : Error();
  });
  EXPECT_EQ(db.getCacheTTL(ctx, "s"), 10s);
  EXPECT_EQ(db.getGALCacheTTL(ctx, "s"), 86400s);
  // One line for each of the two failed reads. The journal shows the message's line breaks as a
  // literal backslash and n, hence the doubled backslashes in the pattern.
  ASSERT_EQ(journal.Lines().size(), 2u);
  EXPECT_THAT(journal.Lines()[0], StartsWith("[DEBUG] store down \\n\\nTRACE:"));
}

TEST_F(LdapUserDBTest, NoCommands) {
  EXPECT_THAT(db.Do(ctx, "reload", {}).error().Message(), StartsWith("not implemented \n\nTRACE:"));
}

TEST_F(LdapUserDBTest, DirectoryOperationsBeforeInitFail) {
  // The source is fully configured, so the missing Init is the only reason left for the failures.
  ASSERT_TRUE(db.SetSettings(ctx, "s", Full()));
  EXPECT_THAT(db.UserByEmail(ctx, "s", "a@b.c").error().Message(),
              StartsWith("ldapUserDB: Init has not run \n\nTRACE:"));
  EXPECT_THAT(db.Auth(ctx, "s", "a@b.c", "pw", false).error().Message(),
              StartsWith("ldapUserDB: Init has not run"));
  EXPECT_THAT(db.Check(ctx, "s", "a@b.c").error().Message(), StartsWith("ldapUserDB: Init has not run"));
}

TEST_F(LdapUserDBTest, WriteAndListOperationsAreRefusedAndChangeNothing) {
  auto [initCtx, cancel] = WithCancel(ctx);
  ASSERT_TRUE(db.Init(initCtx));
  ASSERT_TRUE(db.SetSettings(ctx, "s", Full()));
  // Forgets the calls made by SetSettings, so the check at the end sees only those of the
  // operations below.
  store->ClearCalls();
  const std::vector<std::string> ids{"x"};
  const Status refused[] = {
      db.AddOrEditUser(ctx, "s", types::User{}),
      db.DeleteUser(ctx, "s", "u"),
      db.AddOrEditGroup(ctx, "s", types::Group{}),
      db.DeleteGroup(ctx, "s", "g"),
      db.AddGroupToGroup(ctx, "s", "g", ids),
      db.RemoveGroupFromGroup(ctx, "s", "g", ids),
      db.AddUserToGroup(ctx, "s", "g", ids),
      db.RemoveUserFromGroup(ctx, "s", "g", ids),
      db.AddOrEditRedirect(ctx, "s", types::Redirect{}),
      db.DeleteRedirect(ctx, "s", "r"),
  };
  for (const auto& s : refused) {
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith("unimplemented \n\nTRACE:"));
  }
  // These two return a value type instead of a Status, so they cannot join the array above; with
  // its ten they make up the twelve refused operations.
  for (const auto& list : {db.GetUsersList(ctx, "s"), db.GetRedirectsList(ctx, "s")}) {
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().Message(), StartsWith("unimplemented \n\nTRACE:"));
  }
  // The trace line names the operation.
  EXPECT_THAT(db.DeleteRedirect(ctx, "s", "r").error().Message(), HasSubstr("ldapUserDB::DeleteRedirect"));
  // These two succeed without doing anything, and the empty call list below covers them as well.
  EXPECT_TRUE(db.RenameDomain(ctx, "s", "old.test", "new.test"));
  auto groups = db.GetGroupsList(ctx, "s");
  ASSERT_TRUE(groups);
  EXPECT_FALSE(groups->has_value());
  EXPECT_TRUE(store->Calls().empty());
  cancel();
}

TEST_F(LdapUserDBTest, ConnectionUrisComeFromTheSettings) {
  ASSERT_TRUE(db.SetSettings(ctx, "s", Full()));
  EXPECT_EQ(*db.GetLdapConnectionUris(ctx, "s"), Full().ConnectURIs);
  EXPECT_THAT(db.GetLdapConnectionUris(ctx, "nosource").error().Message(),
              StartsWith("no connection with this ID \n\nTRACE:"));
}

TEST_F(LdapUserDBTest, AuthCacheKeysHoldNoCopyOfThePassword) {
  const std::string password = "correct horse battery staple";
  // SHA-256 of the password in hexadecimal, as sha256sum prints it.
  const std::string digest = "c4bbcb1fbec99d65bf59d85c8cb62ee2db963f0fe106f483d9afa73bd4e39a8a";
  const std::string key = ldapUserDB::authCacheKey("src", "a@b.c", password);
  EXPECT_THAT(key, StartsWith("src|a@b.c|"));
  // 32 bytes of HMAC-SHA-256 at two hexadecimal digits each make 64 characters.
  EXPECT_EQ(key.size(), std::string("src|a@b.c|").size() + 64);
  EXPECT_THAT(key, Not(HasSubstr(password)));
  // Would fail if the keyed HMAC were replaced by a plain SHA-256 of the password.
  EXPECT_THAT(key, Not(HasSubstr(digest)));
  // The secret stays the same within the process, so equal arguments must give an equal key or no
  // login would ever hit the cache. A change in the password or in the address's case must give
  // another key.
  EXPECT_EQ(ldapUserDB::authCacheKey("src", "a@b.c", password), key);
  EXPECT_NE(ldapUserDB::authCacheKey("src", "a@b.c", password + "!"), key);
  EXPECT_NE(ldapUserDB::authCacheKey("src", "A@b.c", password), key);
}

TEST_F(LdapUserDBTest, EmptyPasswordIsRefusedWithoutAConnectionOrACacheEntry) {
  auto [initCtx, cancel] = WithCancel(ctx);
  ASSERT_TRUE(db.Init(initCtx));
  store->ClearCalls();
  // The source is not even listed: no connection is tried.
  auto r = db.Auth(ctx, "nosource", "a@b.c", "", true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (AuthResult{false, false}));
  // Opening a connection needs the source's settings, so an untouched store shows that none was
  // tried.
  EXPECT_TRUE(store->Calls().empty());
  EXPECT_EQ(db.Caches()->AuthCache.Get(ldapUserDB::authCacheKey("nosource", "a@b.c", "")), nullptr);
  cancel();
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap
