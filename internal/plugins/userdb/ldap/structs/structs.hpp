// The settings record of one LDAP directory source: servers and bind, the object classes and
// attributes of users, groups and aliases, optional lookups, the global address list's attribute
// map and the lifetimes of cached answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::plugins::userdb::ldap::structs {

// Each field is stored under "<root>|<source id>|<field name>": integers as integer settings,
// ConnectURIs as a string list (stored normalised: no spaces, lower-cased), the four booleans as
// boolean settings, the rest as string settings (stored trimmed).
struct LdapConnectionParams {
  int64_t CacheTTL = 0;                  // seconds cached directory answers live; at least 10
  std::vector<std::string> ConnectURIs;  // server URLs, tried in order
  std::string ConnectBindDN;             // with ConnectPassword: a simple bind, else anonymous
  std::string ConnectPassword;
  std::string ConnectBaseDN;     // base of every search that names none
  std::string ConnectTLSMinVer;  // "1.0", "1.2" or "1.3"; empty reads as "1.3"
  std::string UserObjectclass;
  std::string UserMailAttr;
  std::string UserQuotaAttr;        // quota in megabytes; empty: no quotas (-1)
  std::string MemberofAttr;         // a user's group DNs; empty: found through GroupMemberAttr
  std::string UserAddSearchFilter;  // a whole filter ANDed to every user search
  bool EmailGroups = false;         // groups are looked up
  std::string GroupObjectclass;
  std::string GroupNameAttr;
  std::string GroupMailAttr;
  std::string GroupMemberAttr;
  bool GroupMemberDn = false;  // member values are DNs, else UserRDNAttr values
  std::string UserRDNAttr;
  std::string GroupAddSearchFilter;  // a whole filter ANDed to every group search
  bool EmailRedirect = false;        // alias entries are looked up
  std::string AliasObjectclass;
  std::string AliasMailAttr;
  std::string AliasRedirectAttr;  // destinations, separated by ","
  bool EmailAlternate = false;    // users' alternate addresses are looked up
  std::string AlternateMailAttr;
  std::string MasterUserGroupNameAttr;
  std::string MasterUserGroup;   // empty: nobody is a master user
  int64_t GALCacheTTL = 0;       // minutes the global address list is cached; below 1: 1440
  std::string GALObjectsFilter;  // one filter item without parentheses, ANDed to GAL searches
  std::string GALUserNameAttr;
  std::string GALUserEmailAttr;
  std::string GALUserAltEmailAttr;
  std::string GALUserPhoneAttr;
  std::string GALUserPhotoAttr;
  std::string GALUserBirthdayAttr;
  std::string GALUserAddressAttr;
  std::string GALUserOrganizationAttr;
  std::string GALUserRoleAttr;
  std::string GALGroupNameAttr;
  std::string GALGroupEmailAttr;
  std::string GALAliasNameAttr;
  std::string GALAliasEmailAttr;

  friend bool operator==(const LdapConnectionParams&, const LdapConnectionParams&) = default;
};

}  // namespace vesk::plugins::userdb::ldap::structs
