/*
 * Runs the three settings functions against an in-memory store that records its calls and can be
 * told to fail. The fixture activates the store and lists one source, "s". The tests then compare
 * the order of the recorded keys, the values corrected on reading, and the way an error ends the
 * walk.
 */
#include "internal/plugins/userdb/ldap/tools/tools.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::ldap::tools {
namespace {

using structs::LdapConnectionParams;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

constexpr std::string_view kRoot = "plugins|1|ldapUserDB";

// The read order; writes move GroupAddSearchFilter behind GroupMailAttr.
const std::vector<std::string> kReadOrder = {
    "CacheTTL",
    "UserAddSearchFilter",
    "UserQuotaAttr",
    "UserRDNAttr",
    "AliasObjectclass",
    "AliasMailAttr",
    "AliasRedirectAttr",
    "AlternateMailAttr",
    "MemberofAttr",
    "UserMailAttr",
    "UserObjectclass",
    "GroupAddSearchFilter",
    "GroupObjectclass",
    "GroupMemberAttr",
    "GroupMemberDn",
    "GroupNameAttr",
    "GroupMailAttr",
    "MasterUserGroup",
    "MasterUserGroupNameAttr",
    "ConnectURIs",
    "ConnectBindDN",
    "ConnectPassword",
    "ConnectBaseDN",
    "ConnectTLSMinVer",
    "EmailAlternate",
    "EmailRedirect",
    "EmailGroups",
    "GALCacheTTL",
    "GALObjectsFilter",
    "GALUserNameAttr",
    "GALUserEmailAttr",
    "GALUserAltEmailAttr",
    "GALUserPhoneAttr",
    "GALUserPhotoAttr",
    "GALUserBirthdayAttr",
    "GALUserAddressAttr",
    "GALUserOrganizationAttr",
    "GALUserRoleAttr",
    "GALGroupNameAttr",
    "GALGroupEmailAttr",
    "GALAliasNameAttr",
    "GALAliasEmailAttr",
};

class LdapToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this entry GetSettings would refuse "s" before reading a single field.
    ASSERT_TRUE(store->StrListAppend(ctx, std::string(kRoot) + "|SourceIDs", "s"));
  }
  std::string Key(std::string_view field) { return fmt::format("{}|s|{}", kRoot, field); }
  // The fields named in the calls of `op` since the last ClearCalls, in call order.
  std::vector<std::string> FieldsOf(std::initializer_list<std::string_view> ops) {
    std::vector<std::string> out;
    for (const auto& c : store->Calls()) {
      if (std::find(ops.begin(), ops.end(), c.Op) != ops.end()) {
        // The prefix is cut off by length and not checked, so the chosen ops must be ones that
        // touch only keys of source "s".
        out.push_back(c.Key.substr(Key("").size()));
      }
    }
    return out;
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Declared after store because members are initialised in order and this one takes the store.
  ScopedActive active{store};
};

TEST_F(LdapToolsTest, ReadsAndWritesTheFortyTwoKeysInTheirOrders) {
  // Drops the call made by SetUp, so that only the walk under test is compared.
  store->ClearCalls();
  ASSERT_TRUE(GetSettings(ctx, kRoot, "s"));
  EXPECT_THAT(FieldsOf({"GetString", "GetInt", "GetBool", "GetStringList"}),
              ElementsAreArray(kReadOrder));

  std::vector<std::string> writeOrder = kReadOrder;
  writeOrder.erase(writeOrder.begin() + 11);
  // Position 16 counts in the list already shortened by the erase: GroupMailAttr has moved from 16
  // to 15, so the name lands right behind it.
  writeOrder.insert(writeOrder.begin() + 16, "GroupAddSearchFilter");
  store->ClearCalls();
  ASSERT_TRUE(WriteSettings(ctx, kRoot, "s", LdapConnectionParams{}));
  EXPECT_THAT(FieldsOf({"SetString", "SetInt", "SetBool", "SetStringList"}),
              ElementsAreArray(writeOrder));
  store->ClearCalls();
  ASSERT_TRUE(DeleteSettings(ctx, kRoot, "s"));
  EXPECT_THAT(FieldsOf({"Del"}), ElementsAreArray(writeOrder));
}

TEST_F(LdapToolsTest, ReadingRaisesShortLifetimesAndFillsTheTlsVersion) {
  struct Case {
    int64_t cacheTTL, galCacheTTL;
    std::string tls;
    int64_t wantCacheTTL, wantGALCacheTTL;
    std::string wantTLS;
  };
  // The rows cover values below, at and above each limit: 5 is raised to 10 and 10 stays, -3
  // becomes 1440 and 1 stays. The last row expects the blanks around the TLS version to be gone
  // after reading.
  const Case cases[] = {
      {0, 0, "", 10, 1440, "1.3"},
      {5, -3, "1.2", 10, 1440, "1.2"},
      {10, 1, "1.0", 10, 1, "1.0"},
      {600, 60, " 1.3 ", 600, 60, "1.3"},
  };
  for (const auto& c : cases) {
    // Set directly on the store, so the test does not depend on WriteSettings to place
    // out-of-range values.
    ASSERT_TRUE(store->SetInt(ctx, Key("CacheTTL"), c.cacheTTL));
    ASSERT_TRUE(store->SetInt(ctx, Key("GALCacheTTL"), c.galCacheTTL));
    ASSERT_TRUE(store->SetString(ctx, Key("ConnectTLSMinVer"), c.tls));
    auto p = GetSettings(ctx, kRoot, "s");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->CacheTTL, c.wantCacheTTL) << c.cacheTTL;
    EXPECT_EQ(p->GALCacheTTL, c.wantGALCacheTTL) << c.galCacheTTL;
    EXPECT_EQ(p->ConnectTLSMinVer, c.wantTLS) << c.tls;
  }
}

TEST_F(LdapToolsTest, UnlistedSourceAndFailedReads) {
  auto r = GetSettings(ctx, kRoot, "other");
  ASSERT_FALSE(r);
  // The error arrives wrapped in a trace, so it is compared with Is; the message keeps the
  // original text in front of the trace lines.
  EXPECT_TRUE(common::trace::Is(r.error(), plugin_errors::ErrNoSuchID));
  EXPECT_THAT(r.error().Message(), StartsWith("no connection with this ID \n\nTRACE:"));

  store->SetFault([](std::string_view op, std::string_view key) {
    // An empty Error lets the call through. GroupMemberDn stands in the middle of the read order,
    // so fields remain that a walk which did not stop would go on to read.
    return op == "GetBool" && key.ends_with("|GroupMemberDn") ? NewError("read failed") : Error();
  });
  store->ClearCalls();
  r = GetSettings(ctx, kRoot, "s");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("read failed \n\nTRACE:"));
  // The failed call is itself recorded, and its being the last one shows that nothing was read
  // after it.
  EXPECT_EQ(store->Calls().back().Key, Key("GroupMemberDn"));
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::tools
