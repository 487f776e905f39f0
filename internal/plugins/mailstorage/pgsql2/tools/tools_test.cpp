/*
 * Checks the mailbox prefix and the domain folder lookups against an in-memory settings store. The
 * fixture makes a new store active for each test; tests write settings straight into it, call the
 * lookups, and then compare both the answers and what the store holds. Fault hooks in the store
 * make chosen operations fail, which shows how errors stop later calls and how they are reported.
 */
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Dirs = std::map<std::string, std::string>;

constexpr std::string_view kRoot = "plugins|2|pgStorage";

// The digests are what `printf '%s' ADDRESS | sha1sum` prints for the lower-cased address.
TEST(GetPrefixTest, IsTheSha1OfTheTrimmedLowerCasedAddress) {
  struct Case {
    std::string address;
    std::string prefix;
  };
  // The first three spellings must share one digest, which covers lower-casing and trimming at
  // both ends. The Cyrillic address shows that lower-casing is not limited to ASCII.
  const std::vector<Case> cases = {
      {"ivan.petrov@example.com", "d5158d2f1fa1cb8c94125e2545a9bc6b230e0609"},
      {"Ivan.Petrov@Example.COM", "d5158d2f1fa1cb8c94125e2545a9bc6b230e0609"},
      {" \tivan.petrov@example.com\n", "d5158d2f1fa1cb8c94125e2545a9bc6b230e0609"},
      {"ИВАН@Пример.РФ", "2f981945c693df8902067fa3a2b09df107539258"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrefix(c.address), c.prefix) << c.address;
}

class PgToolsTest : public ::testing::Test {
protected:
  // Gives the full store key of an example.com setting: Key("Sent") is
  // "plugins|2|pgStorage|example.com|Sent".
  std::string Key(std::string_view name) const {
    return std::string(kRoot) + "|example.com|" + std::string(name);
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Members are initialised in the order of declaration, so this one must stay below `store`,
  // which it takes.
  ScopedActive active{store};
};

TEST_F(PgToolsTest, RecoveryNameIsStoredOnFirstUseAndGivenInModifiedUtf7) {
  EXPECT_EQ(GetRecoveryName(ctx, kRoot, "example.com"), "__RECOVERY__");
  EXPECT_EQ(store->GetString(ctx, Key("Recovery")), "__RECOVERY__");

  // A name already stored must win over the default.
  ASSERT_TRUE(store->SetString(ctx, Key("Recovery"), "Корзина"));
  EXPECT_EQ(GetRecoveryName(ctx, kRoot, "example.com"), "&BBoEPgRABDcEOAQ9BDA-");
}

TEST_F(PgToolsTest, DefDirsHoldTheFiveStoredNamesAndTheRecoveryNameInUtf8) {
  ASSERT_TRUE(store->SetString(ctx, Key("Sent"), "Отправленные"));
  ASSERT_TRUE(store->SetString(ctx, Key("Recovery"), "Корзина"));
  ASSERT_TRUE(store->SetString(ctx, Key("SharedRoot"), "Общие"));
  // SharedRoot was set above but must not appear in the map, and unset names must appear as empty
  // values rather than be absent.
  EXPECT_EQ(GetDefDirs(ctx, kRoot, "example.com"), (Dirs{{"Archive", ""},
                                                         {"Drafts", ""},
                                                         {"Junk", ""},
                                                         {"Sent", "Отправленные"},
                                                         {"Trash", ""},
                                                         {"Recovery", "Корзина"}}));

  // With the name deleted, GetDefDirs itself must bring the default back and store it.
  ASSERT_TRUE(store->Del(ctx, Key("Recovery")));
  EXPECT_EQ(GetDefDirs(ctx, kRoot, "example.com")->at("Recovery"), "__RECOVERY__");
  EXPECT_EQ(store->GetString(ctx, Key("Recovery")), "__RECOVERY__");
}

TEST_F(PgToolsTest, SharedRootDefaultsWithoutBeingStored) {
  EXPECT_EQ(GetSharedRoot(ctx, kRoot, "example.com"), "Общие папки");
  // Modified UTF-7 uses a comma where ordinary Base64 has a slash, and the second word contains
  // one.
  EXPECT_EQ(GetUtf7SharedRoot(ctx, kRoot, "example.com"), "&BB4EMQRJBDgENQ- &BD8EMAQ,BDoEOA-");
  EXPECT_FALSE(store->Stored(Key("SharedRoot")));

  ASSERT_TRUE(store->SetString(ctx, Key("SharedRoot"), "Спам"));
  EXPECT_EQ(GetSharedRoot(ctx, kRoot, "example.com"), "Спам");
  EXPECT_EQ(GetUtf7SharedRoot(ctx, kRoot, "example.com"), "&BCEEPwQwBDw-");
}

TEST_F(PgToolsTest, RecoveryEnabledReadsTheFlag) {
  // An unset flag reads as false, without an error.
  EXPECT_EQ(IsRecoveryEnabled(ctx, kRoot, "example.com"), false);
  ASSERT_TRUE(store->SetBool(ctx, Key("RecoveryEnabled"), true));
  EXPECT_EQ(IsRecoveryEnabled(ctx, kRoot, "example.com"), true);
}

// Every spelling of a domain reaches the keys the record writer stores, under the lower-cased
// domain.
TEST_F(PgToolsTest, DomainKeysUseTheLowerCasedDomain) {
  ASSERT_TRUE(store->SetBool(ctx, Key("RecoveryEnabled"), true));
  EXPECT_EQ(IsRecoveryEnabled(ctx, kRoot, "Example.COM"), true);
  // The domain is lower-cased within the key, while the root and the setting name keep their case.
  EXPECT_EQ(DomainSettings(ctx, kRoot, "Example.COM").Key("Host"), Key("Host"));
}

TEST_F(PgToolsTest, DomainSettingsStopAtTheFirstFailure) {
  // Only operations on Port fail, and the message carries the operation's name, so the checks
  // below can tell which call broke.
  store->SetFault([&](std::string_view op, std::string_view key) {
    return key == Key("Port") ? NewError(std::string(op) + " broke") : Error();
  });
  DomainSettings s(ctx, kRoot, "example.com");
  s.SetString("Host", "db1");
  s.SetInt("Port", 5433);
  s.SetString("User", "mail");
  // Host was stored before the failure, yet the read gives an empty text because the object no
  // longer asks the store.
  EXPECT_EQ(s.String("Host"), "");
  ASSERT_TRUE(s.Err());
  EXPECT_THAT(s.Err().Message(), StartsWith("SetInt broke"));
  // Two calls are expected: the write of User and the read of Host after the failure must not
  // reach the store.
  EXPECT_EQ(store->Calls(),
            (std::vector<Call>{{"SetString", Key("Host")}, {"SetInt", Key("Port")}}));
  EXPECT_EQ(store->GetString(ctx, Key("Host")), "db1");

  store->SetFault(nullptr);
  // The failure belongs to the DomainSettings object, so a new one over the same store works
  // again.
  DomainSettings failsNothing(ctx, kRoot, "example.com");
  EXPECT_EQ(failsNothing.String("Host"), "db1");
  EXPECT_FALSE(failsNothing.Err());
}

TEST_F(PgToolsTest, FailedReadsAreReturnedTraced) {
  store->SetFault(
      [&](std::string_view op, std::string_view) { return NewError(std::string(op) + " broke"); });
  // Each lookup must fail on its own path; the shared root's error passes through two functions
  // before it arrives here.
  for (const auto& r : {GetDefDirs(ctx, kRoot, "example.com").error(),
                        IsRecoveryEnabled(ctx, kRoot, "example.com").error(),
                        GetUtf7SharedRoot(ctx, kRoot, "example.com").error()}) {
    // The store's own message has to stay in front, with the trace added behind it.
    EXPECT_THAT(r.Message(), StartsWith("Get"));
    EXPECT_THAT(r.Message(), HasSubstr("TRACE"));
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::tools
