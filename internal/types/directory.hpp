// Records of the user directories: users, groups, redirects, global-address-list entries and the
// configured directory sources. User, GroupWithMembers and Redirect are kept as JSON by the
// JSON-file directory; User, Group and Redirect are read from rows by their column names.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/common/records/columns.hpp"
#include "internal/types/json.hpp"

namespace vesk::types {

// One user of a user directory.
struct User {
  std::string Uid;       // the user's identifier in its directory
  std::string Email;     // main address
  std::string Password;  // the stored password
  std::string DisplayName;
  NullableList<std::string> AlternateEmails;  // further addresses
  int64_t Quota = 0;                          // mailbox quota in megabytes

  friend bool operator==(const User&, const User&) = default;
};

// One group of a user directory.
struct Group {
  std::string Gid;  // the group's identifier
  std::string Name;
  std::string Email;  // the group's address
  NullableList<std::string> AlternateEmails;

  friend bool operator==(const Group&, const Group&) = default;
};

// A group with the identifiers of its direct members; in JSON the group's own members come first.
struct GroupWithMembers : Group {
  NullableList<std::string> MemberGroups;  // identifiers of the member groups
  NullableList<std::string> MemberUsers;   // identifiers of the member users

  friend bool operator==(const GroupWithMembers&, const GroupWithMembers&) = default;
};

// One redirect (forwarding address) of a user directory.
struct Redirect {
  std::string Rid;                         // the redirect's identifier
  std::string Email;                       // the redirected address
  NullableList<std::string> Destinations;  // the addresses mail goes to
  std::string Name;

  friend bool operator==(const Redirect&, const Redirect&) = default;
};

// One entry of the global address list.
struct GALObjectInfo {
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> AltEmails;
  std::string Phone;
  std::string Photo;
  std::string Birthday;
  std::string Address;
  std::string Organization;
  std::string Role;

  friend bool operator==(const GALObjectInfo&, const GALObjectInfo&) = default;
};

// One configured user-directory source, as listed under the setting "UserDBProviders".
struct UserDBProvider {
  std::string Name;
  std::string MailDomain;
  std::string PluginName;
  std::string PluginDesc;
  std::string SourceID;
  bool UseInGal = false;  // the source feeds the global address list

  friend bool operator==(const UserDBProvider&, const UserDBProvider&) = default;
};

void to_json(Json& j, const User& v);
void from_json(const Json& j, User& v);
void to_json(Json& j, const Group& v);
void from_json(const Json& j, Group& v);
void to_json(Json& j, const GroupWithMembers& v);
void from_json(const Json& j, GroupWithMembers& v);
void to_json(Json& j, const Redirect& v);
void from_json(const Json& j, Redirect& v);

}  // namespace vesk::types

// The column names of the records read from rows.
namespace vesk::common::records {

template <>
struct RecordColumns<types::User> {
  static constexpr auto value = std::tuple{
      Column{"id", &types::User::Uid},
      Column{"email", &types::User::Email},
      Column{"password", &types::User::Password},
      Column{"display_name", &types::User::DisplayName},
      Column{"alternate_emails", &types::User::AlternateEmails},
      Column{"quota", &types::User::Quota},
  };
};

template <>
struct RecordColumns<types::Group> {
  static constexpr auto value = std::tuple{
      Column{"id", &types::Group::Gid},
      Column{"name", &types::Group::Name},
      Column{"email", &types::Group::Email},
      Column{"alternate_emails", &types::Group::AlternateEmails},
  };
};

template <>
struct RecordColumns<types::Redirect> {
  static constexpr auto value = std::tuple{
      Column{"id", &types::Redirect::Rid},
      Column{"email", &types::Redirect::Email},
      Column{"destinations", &types::Redirect::Destinations},
      Column{"name", &types::Redirect::Name},
  };
};

}  // namespace vesk::common::records
