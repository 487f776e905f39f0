/*
 * Runs Check and GetEnabledForDom over the login fixture's in-memory settings and fake storage.
 * The derived fixture switches the restriction on for example.com alone and hands out pools by
 * group. The tests then vary the login, the switch, the groupware support and the lookup failures
 * one at a time.
 */
#include "internal/engines/mail/extensions/cidr_access/cidr_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engines/auth/login_fixture_test.hpp"

namespace vesk::engines::mail::extensions::cidr_access {
namespace {

using ::testing::StartsWith;

class CidrAccessTest : public auth::testing::LoginTest {
 protected:
  // The base SetUp has to come first, since it registers the storage and domains that these
  // settings build on.
  void SetUp() override {
    LoginTest::SetUp();
    storage->SetCalsFeatures(true);
    // The unparsable entry stands ahead of the good ones in its pool, so the rows that match
    // "Remote" also prove that it is skipped.
    storage->SetCIDRPools({{"Office", {"10.0.0.0/8"}},
                           {"Remote", {"bad entry", "192.0.2.0/24", "2001:db8::/32"}},
                           {"Bosses", {"198.51.100.0/24"}}});
    groups["ann@example.com"] = {"Office", "Remote"};
    groups["boss@example.com"] = {"Bosses"};
    ASSERT_TRUE(store->SetBool(ctx, "CIDRAccess|example.com|Enabled", true));
  }
};

TEST_F(CidrAccessTest, ALoginNeedsAnAddressInAPoolOfOneOfTheUsersGroups) {
  struct Row {
    std::string mailbox, master, ip;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"ann@example.com", "", "10.1.1.1", true},
      {"Ann@Example.com", "", "192.0.2.7", true},  // the second group's pool, after a bad entry
      {"ann@example.com", "", "2001:db8::5", true},
      {"ann@example.com", "", "203.0.113.1", false},
      {"ann@example.com", "", "198.51.100.9", false},
      {"ann@example.com", "boss@example.com", "198.51.100.9", true},  // the master's groups apply
      {"ann@example.com", "boss@example.com", "10.1.1.1", false},
      {"pal@example.com", "", "10.1.1.1", false},  // no groups
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mailbox + " " + row.master + " " + row.ip);
    const Status s = cidr_access::Check(ctx, row.mailbox, row.master, row.ip);
    EXPECT_EQ(bool(s), row.allowed);
    if (!s) {
      EXPECT_EQ(s.error().Message(), "access not found");
    }
  }
  EXPECT_TRUE(GetEnabledForDom(ctx, "example.com"));
}

TEST_F(CidrAccessTest, DomainsWithoutTheSwitchOrWithoutGroupwareAreOpen) {
  ASSERT_TRUE(cidr_access::Check(ctx, "far@other.org", "", "203.0.113.1"));  // switch unset
  EXPECT_FALSE(GetEnabledForDom(ctx, "other.org"));
  ASSERT_TRUE(cidr_access::Check(ctx, "x@nowhere.net", "", "203.0.113.1"));  // no storage
  EXPECT_FALSE(GetEnabledForDom(ctx, "nowhere.net"));
  // The switch of example.com is still on here, so losing groupware support is enough to admit an
  // address that the pools would refuse.
  storage->SetCalsFeatures(false);
  EXPECT_TRUE(cidr_access::Check(ctx, "ann@example.com", "", "203.0.113.1"));
  EXPECT_FALSE(GetEnabledForDom(ctx, "example.com"));
}

TEST_F(CidrAccessTest, AnUnreadableSwitchRefusesTheLogin) {
  // The fault hits this one key and operation, and other reads of the store go on working.
  store->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetBool" && key == "CIDRAccess|example.com|Enabled" ? NewError("switch unreadable")
                                                                       : Error();
  });
  const Status s = cidr_access::Check(ctx, "ann@example.com", "", "10.1.1.1");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("switch unreadable \n\nTRACE:"));
  EXPECT_FALSE(GetEnabledForDom(ctx, "example.com"));
}

TEST_F(CidrAccessTest, LookupFailuresRefuseTheLogin) {
  // The group and pool lookups succeed for ann, which leaves parsing the address as the step that
  // fails.
  const Status badIP = cidr_access::Check(ctx, "ann@example.com", "", "not-an-ip");
  ASSERT_FALSE(badIP);
  EXPECT_THAT(badIP.error().Message(), ::testing::HasSubstr("TRACE:"));
  // The address is a good one this time, so the error must be that of the pool lookup.
  storage->SetCIDRPools({}, NewError("pools unreadable"));
  const Status s = cidr_access::Check(ctx, "ann@example.com", "", "10.1.1.1");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("pools unreadable \n\nTRACE:"));
}

}  // namespace
}  // namespace vesk::engines::mail::extensions::cidr_access
