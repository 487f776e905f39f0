// The fixture of the connection-layer tests: a per-test subtree on the test slapd filled from
// testdata/directory.ldif, an in-memory settings store made active, and one source "src" whose
// record points at the subtree through the size-limited reader account.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/journal/journal.hpp"
#include "internal/plugins/userdb/ldap/tools/tools.hpp"
#include "internal/plugins/userdb/ldap/udb/udb.hpp"
#include "internal/testsupport/ldaptest/ldaptest.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb::ldap::udb {

inline constexpr std::string_view kRoot = "plugins|1|ldapUserDB";
inline constexpr std::string_view kSource = "src";
// John's jpegPhoto in testdata/directory.ldif, NUL bytes included.
inline const std::string kJohnsPhoto("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x00\x00photo\x00"
                                     "end",
                                     23);

// The attribute map of testdata/directory.ldif and testdata/groups.ldif, loaded below `baseDN`
// of `s`, read through the size-limited reader account.
inline structs::LdapConnectionParams DirectoryParams(const testsupport::ldaptest::Server& s,
                                                     std::string_view baseDN) {
  structs::LdapConnectionParams p;
  p.CacheTTL = 10;
  p.ConnectURIs = {s.url};
  p.ConnectBindDN = s.readerDN;
  p.ConnectPassword = s.readerPW;
  p.ConnectBaseDN = baseDN;
  p.ConnectTLSMinVer = "1.3";
  p.UserObjectclass = "inetOrgPerson";
  p.UserMailAttr = "mail";
  p.UserQuotaAttr = "employeeNumber";
  p.EmailGroups = true;
  p.GroupObjectclass = "groupOfNames";
  p.GroupNameAttr = "cn";
  p.GroupMailAttr = "mail";
  p.GroupMemberAttr = "member";
  p.GroupMemberDn = true;
  p.UserRDNAttr = "uid";
  p.EmailRedirect = true;
  p.AliasObjectclass = "nisMailAlias";
  p.AliasMailAttr = "mailLocalAddress";
  p.AliasRedirectAttr = "rfc822MailMember";
  p.EmailAlternate = true;
  p.AlternateMailAttr = "mailLocalAddress";
  p.MasterUserGroupNameAttr = "cn";
  p.MasterUserGroup = "masters";
  p.GALCacheTTL = 1440;
  p.GALUserNameAttr = "cn";
  p.GALUserEmailAttr = "mail";
  p.GALUserAltEmailAttr = "mailRoutingAddress";
  p.GALUserPhoneAttr = "telephoneNumber";
  p.GALUserPhotoAttr = "jpegPhoto";
  p.GALUserBirthdayAttr = "description";
  p.GALUserAddressAttr = "postalAddress";
  p.GALUserOrganizationAttr = "o";
  p.GALUserRoleAttr = "title";
  p.GALGroupNameAttr = "cn";
  p.GALGroupEmailAttr = "mail";
  p.GALAliasNameAttr = "cn";
  p.GALAliasEmailAttr = "mailLocalAddress";
  return p;
}

class DirectoryTest : public testsupport::ldaptest::SubtreeTest {
protected:
  void SetUp() override {
    SubtreeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tree->AddFile("internal/plugins/userdb/ldap/udb/testdata/directory.ldif"));
    ASSERT_TRUE(store->StrListAppend(ctx, std::string(kRoot) + "|SourceIDs", std::string(kSource)));
    params = DefaultParams();
    Save();
  }

  // The attribute map of testdata/directory.ldif.
  structs::LdapConnectionParams DefaultParams() const {
    return DirectoryParams(tree->GetServer(), tree->DN());
  }

  // Writes `params` as the source's record.
  void Save() { ASSERT_TRUE(tools::WriteSettings(ctx, kRoot, kSource, params)); }

  // Saves `params` and opens the source; fails the test when it cannot.
  activeConn Open() {
    Save();
    auto conn = OpenConnection(ctx, kRoot, kSource);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : activeConn{};
  }

  std::string DN(std::string_view rdn) const { return std::string(rdn) + "," + tree->DN(); }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store =
      std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  structs::LdapConnectionParams params;
};

}  // namespace vesk::plugins::userdb::ldap::udb
