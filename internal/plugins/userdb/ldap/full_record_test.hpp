// For tests: an LDAP source's settings record with every field set, as a real directory's would be.
#pragma once

#include "internal/plugins/userdb/ldap/structs/structs.hpp"

namespace vesk::plugins::userdb::ldap::testing {

// Returns a new record by value, so a test can change its own copy without affecting another's. A
// field added to the struct must be set here too, or the record is no longer full.
inline structs::LdapConnectionParams Full() {
  structs::LdapConnectionParams p;
  // In seconds, unlike GALCacheTTL further down, which is in minutes.
  p.CacheTTL = 30;
  // One URI names its port and the other leaves it to the scheme's default, so both forms are
  // covered.
  p.ConnectURIs = {"ldap://ldap1.example.com:389", "ldaps://ldap2.example.com"};
  p.ConnectBindDN = "cn=reader,dc=example,dc=com";
  p.ConnectPassword = "Pa$$ word";
  p.ConnectBaseDN = "dc=example,dc=com";
  p.ConnectTLSMinVer = "1.2";
  p.UserObjectclass = "inetOrgPerson";
  p.UserMailAttr = "mail";
  p.UserQuotaAttr = "mailQuota";
  p.MemberofAttr = "memberOf";
  // Carries its own parentheses, while GALObjectsFilter below has none. There are no outer blanks,
  // so the trimming in SetSettings leaves it unchanged.
  p.UserAddSearchFilter = "(!(disabled=TRUE))";
  p.EmailGroups = true;
  p.GroupObjectclass = "groupOfNames";
  p.GroupNameAttr = "cn";
  p.GroupMailAttr = "mail";
  p.GroupMemberAttr = "member";
  p.GroupMemberDn = true;
  p.UserRDNAttr = "uid";
  p.GroupAddSearchFilter = "(mail=*)";
  p.EmailRedirect = true;
  p.AliasObjectclass = "mailAlias";
  p.AliasMailAttr = "mail";
  p.AliasRedirectAttr = "forwardTo";
  p.EmailAlternate = true;
  p.AlternateMailAttr = "mailAlternateAddress";
  p.MasterUserGroupNameAttr = "cn";
  p.MasterUserGroup = "Masters";
  p.GALCacheTTL = 60;
  p.GALObjectsFilter = "objectClass=person";
  p.GALUserNameAttr = "displayName";
  p.GALUserEmailAttr = "mail";
  p.GALUserAltEmailAttr = "mailAlternateAddress";
  p.GALUserPhoneAttr = "telephoneNumber";
  p.GALUserPhotoAttr = "jpegPhoto";
  p.GALUserBirthdayAttr = "birthday";
  p.GALUserAddressAttr = "postalAddress";
  p.GALUserOrganizationAttr = "o";
  p.GALUserRoleAttr = "title";
  p.GALGroupNameAttr = "cn";
  p.GALGroupEmailAttr = "mail";
  p.GALAliasNameAttr = "cn";
  p.GALAliasEmailAttr = "mail";
  return p;
}

}  // namespace vesk::plugins::userdb::ldap::testing
