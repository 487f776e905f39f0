// The LDAP directory's connection layer: one bound connection per operation, opened from the
// source's settings record, with the paged searches, filter forms and lookups that every
// directory answer is built from, and the global address list. Nothing here caches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/slices/unique_slice.hpp"
#include "internal/common/helpers/string_set.hpp"
#include "internal/plugins/userdb/ldap/structs/structs.hpp"
#include "internal/plugins/userdb/ldap/udb/client.hpp"
#include "internal/plugins/userdb/ldap/udb/escape.hpp"
#include "internal/plugins/userdb/plugin.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb::ldap::udb {

// Entries a page of every search.
inline constexpr int kSearchPageSize = 400;

// --- Filter forms ---------------------------------------------------------------------------
// Object classes and attribute names come from the settings and stand as given; every value
// is escaped (EscapeFilter).

// "(&(objectClass=<oc>)(<attr>=<value>))"
std::string ClassValueFilter(std::string_view objectClass, std::string_view attr,
                             std::string_view value);
// "(&(objectClass=<oc>)(<attr>=<value>)(<present>=*))"
std::string ClassValuePresentFilter(std::string_view objectClass, std::string_view attr,
                                    std::string_view value, std::string_view present);
// "(&(objectClass=<oc>)(<attr>=<value>)(<attr2>=<value2>))"
std::string ClassTwoValuesFilter(std::string_view objectClass, std::string_view attr,
                                 std::string_view value, std::string_view attr2,
                                 std::string_view value2);
// "(objectClass=<oc>)"
std::string ClassFilter(std::string_view objectClass);
// "(<attr>=<value>)"
std::string ValueFilter(std::string_view attr, std::string_view value);
// "(<attr>=*)"
std::string PresentFilter(std::string_view attr);
// "(&<filter><additional>)" when `additional` is not empty; `filter` unchanged otherwise.
std::string AndFilter(std::string filter, std::string_view additional);

// The naming value of a DN's first component: of the text before the first ",", the part
// between its first "=" and the next "=" (or its end). "" when that component holds no "=".
std::string MemberName(std::string_view dn);

// Whether `address` passes the address test: it holds at least one "@".
bool HasAt(std::string_view address);

// One bound connection of one source, used by one operation on one thread and closed by it on
// every way out (CloseConn, or the destructor). Every lookup takes the caller's context first;
// it is not handed to libldap, whose waits the process-wide DefaultTimeout bounds. A failed
// search is never an error here: it is a DEBUG line, finds nothing and is counted in
// FailedSearches, so that a caller can tell an answer built on a failure from a real one.
struct activeConn {
  Handle Conn;                            // bound as the service account or anonymously
  structs::LdapConnectionParams Params;   // the source's record as read when opened
  int FailedSearches = 0;                 // searches on this connection that failed
  int UnansweredBinds = 0;                // CheckAuth's binds that got no verdict from a server

  void CloseConn();

  // One paged subtree or base-object search: base `baseDN`, or ConnectBaseDN when that is
  // empty; all user attributes when `attributes` is empty. Entries in the order received; a
  // failure writes a DEBUG line and gives an empty list.
  std::vector<Entry> Search(const Context& ctx, std::string_view baseDN, std::string_view filter,
                            Scope scope, const std::vector<std::string>& attributes);
  // `filter` ANDed with UserAddSearchFilter / GroupAddSearchFilter when that is set.
  std::string UserScope(std::string filter) const;
  std::string GroupScope(std::string filter) const;

  // The user's main address as the directory stores it: the first value of the one attribute
  // asked for (UserMailAttr) of the first user whose UserMailAttr equals `address`, which is
  // not trimmed. "invalid email" without "@", "no user with this email" when none; traced.
  Result<std::string> NormalizeEmail(const Context& ctx, std::string_view address);
  // As NormalizeEmail with the address trimmed first; the first value of UserMailAttr.
  Result<std::string> UserByEmail(const Context& ctx, std::string_view address);
  // The user's quota in megabytes from UserQuotaAttr; -1 when UserQuotaAttr is empty or no
  // user with the address carries the attribute. Errors (the caller's -1): "invalid email",
  // and a stored value that is not a whole decimal number.
  Result<int64_t> UserQuotaMB(const Context& ctx, std::string_view address);
  // The main addresses, trimmed and lower-cased, of the users whose AlternateMailAttr holds
  // the trimmed `address`, in entry and value order; empty when EmailAlternate is off.
  std::vector<std::string> FindAlternateAddress(const Context& ctx, std::string_view address);
  // The first GroupNameAttr / GroupMailAttr value of every group, once each, in no fixed
  // order; empty when EmailGroups is off or GroupObjectclass is empty.
  std::vector<std::string> GroupList(const Context& ctx);
  std::vector<std::string> GroupEmailList(const Context& ctx);
  // Authentication by bind: the user is found by UserMailAttr on this connection, then bound
  // as on every URI of ConnectURIs in turn (all of them: any success authenticates); with
  // `checkMaster` each successful bind also runs the master-user test. An empty password is
  // never authenticated and dials nothing. Failed dials and binds are DEBUG lines; the only
  // error is "invalid email", traced.
  Result<AuthResult> CheckAuth(const Context& ctx, std::string_view address,
                               std::string_view password, bool checkMaster);

  // --- Global address list -----------------------------------------------------------------
  // The records of one kind's entries, all of them or those whose mail attribute (UserMailAttr,
  // GroupMailAttr, AliasMailAttr) equals the trimmed `address` when it is not empty, narrowed
  // by GALObjectsFilter; entries without a display name or an e-mail are left out. A kind that
  // is switched off yields nothing. "invalid email: <address>" (traced) for an address without
  // "@".
  Result<std::vector<types::GALObjectInfo>> GALFindUser(const Context& ctx, std::string_view address);
  Result<std::vector<types::GALObjectInfo>> GALFindGroup(const Context& ctx, std::string_view address);
  Result<std::vector<types::GALObjectInfo>> GALFindAlias(const Context& ctx, std::string_view address);
  // Every user, then every group, then every alias.
  Result<std::vector<types::GALObjectInfo>> GetGALAllUsersInfos(const Context& ctx);
  // The first record of the address among users, else groups, else aliases; none when no kind
  // holds it. With an empty address, the first record of the whole list.
  Result<std::optional<types::GALObjectInfo>> GetGALObjectInfo(const Context& ctx,
                                                               std::string_view address);

  // --- Alias and group resolution ----------------------------------------------------------
  // None of these fails: a failed search adds nothing and the other branches go on. A group
  // member value is a DN when GroupMemberDn is on, else a UserRDNAttr value looked up first;
  // a member is a group (or an alias) when one of its "objectClass" values equals
  // GroupObjectclass (AliasObjectclass) ignoring case. `visited` is the one set of a whole
  // call: group addresses enter it lower-cased, alias and member addresses as written, so each
  // is expanded once and cycles end.

  // The addresses the alias objects of `address` (trimmed) redirect to; empty when
  // EmailRedirect is off. Each value of AliasRedirectAttr is split at ","; the first time the
  // alias is met its parts are expanded as groups, alternate addresses and further aliases.
  // A value none of whose parts expands gives its parts trimmed and lower-cased; a value some
  // of whose parts expand gives those expansions followed by the parts that did not expand,
  // trimmed and lower-cased. Later values of an alias already visited give their parts as
  // they stand (trimmed, lower-cased). Empty parts are dropped. May hold duplicates.
  std::vector<std::string> FindRedirects(const Context& ctx, std::string_view address,
                                         common::helpers::StringSet& visited);
  // The member addresses of the groups whose GroupMailAttr is `address` (trimmed; matched
  // lower-cased), nested groups expanded, an alias member's redirect values taken as they
  // stand, users' addresses as stored; in order of discovery, duplicates possible. Empty when
  // EmailGroups is off, without "@", or when `address` is already in `visited`.
  std::vector<std::string> FindMembersByGroupEmail(const Context& ctx, std::string_view address,
                                                   common::helpers::StringSet& visited);
  // The member addresses of the group named `name` (matched lower-cased, not trimmed), nested
  // groups expanded by name, aliases not expanded, users without an address left out; each
  // address once, in order of discovery. Empty when EmailGroups is off or `name` is empty.
  std::vector<std::string> FindGroupMembersByGroupName(const Context& ctx, std::string_view name);
  // Every address `address` stands for as a group, an alternate address and an alias, each
  // once, in no fixed order; empty for anything else (a plain main address included).
  std::vector<std::string> ExpandAlias(const Context& ctx, std::string_view address);
  // The names of the groups that hold the user with `address` (trimmed), each once in order of
  // discovery. With MemberofAttr set, the user's memberOf values and theirs upward, a name met
  // again ending its branch; otherwise, with GroupMemberAttr set, the groups that list the user
  // directly. Empty without "@" or when neither attribute is set.
  std::vector<std::string> UserGroups(const Context& ctx, std::string_view address);

 private:
  bool masterTest(const Context& ctx, const std::string& userDN);
  std::optional<Entry> memberEntry(const Context& ctx, const std::string& value,
                                   const std::vector<std::string>& attributes);
  // Calls `visit` with the entry of every member of the groups whose `keyAttr` is `key`; the
  // entry carries "objectClass", `keyAttr` and UserMailAttr.
  void eachMember(const Context& ctx, std::string_view keyAttr, const std::string& key,
                  const std::function<void(const Entry&)>& visit);
  void expandGroupEmail(const Context& ctx, const std::string& address,
                        common::helpers::StringSet& visited, std::vector<std::string>& out);
  void expandGroupName(const Context& ctx, const std::string& name,
                       common::helpers::StringSet& visited,
                       common::helpers::slices::UniqueSlice<std::string>& out);
  void walkMemberOf(const Context& ctx, const std::string& dn,
                    common::helpers::slices::UniqueSlice<std::string>& names);
};

// Opens a bound connection for the source: its record is read afresh with tools::GetSettings
// (its error returned traced: "no connection with this ID" for an unlisted source), then each
// URI of ConnectURIs is dialled in order with ConnectTLSMinVer's minimum (TLSVerMap; an unknown
// name sets none) and bound, as ConnectBindDN with ConnectPassword when both are set and
// anonymously otherwise. The first bound connection is used; each failed dial or bind before
// it is a DEBUG line. plugin_errors::ErrNotConnected when none binds (no dial for an empty
// list).
Result<activeConn> OpenConnection(const Context& ctx, std::string_view root,
                                  std::string_view sourceId);

// Dials `uri` with the TLS minimum named by `tlsMinVer` (TLSVerMap; any other name: none) and
// makes a simple bind; the connection layer under OpenConnection and CheckAuth.
Result<Handle> DialAndBind(std::string_view uri, std::string_view tlsMinVer, std::string_view dn,
                           std::string_view password);

}  // namespace vesk::plugins::userdb::ldap::udb
