// Small row records of the directory's statements, each field filled from the result column of
// its name: users, groups and redirects of the global address list, and the groups that contain
// a member.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/common/records/columns.hpp"

namespace vesk::plugins::userdb::pgsql::structs {

struct User {
  std::string ID;           // id
  std::string Email;        // email
  std::string DisplayName;  // display_name
  std::vector<std::string> AlternateEmails;  // filled by the caller, never from a column

  friend bool operator==(const User&, const User&) = default;
};

struct Group {
  std::string Name;   // name
  std::string Email;  // email

  friend bool operator==(const Group&, const Group&) = default;
};

struct GroupIDName {
  std::string ID;    // id
  std::string Name;  // name

  friend bool operator==(const GroupIDName&, const GroupIDName&) = default;
};

struct Redirect {
  std::string Name;   // name
  std::string Email;  // email

  friend bool operator==(const Redirect&, const Redirect&) = default;
};

}  // namespace vesk::plugins::userdb::pgsql::structs

namespace vesk::common::records {

template <>
struct RecordColumns<plugins::userdb::pgsql::structs::User> {
  using R = plugins::userdb::pgsql::structs::User;
  static constexpr auto value = std::tuple{
      Column{"id", &R::ID},
      Column{"email", &R::Email},
      Column{"display_name", &R::DisplayName},
  };
};

template <>
struct RecordColumns<plugins::userdb::pgsql::structs::Group> {
  using R = plugins::userdb::pgsql::structs::Group;
  static constexpr auto value = std::tuple{
      Column{"name", &R::Name},
      Column{"email", &R::Email},
  };
};

template <>
struct RecordColumns<plugins::userdb::pgsql::structs::GroupIDName> {
  using R = plugins::userdb::pgsql::structs::GroupIDName;
  static constexpr auto value = std::tuple{
      Column{"id", &R::ID},
      Column{"name", &R::Name},
  };
};

template <>
struct RecordColumns<plugins::userdb::pgsql::structs::Redirect> {
  using R = plugins::userdb::pgsql::structs::Redirect;
  static constexpr auto value = std::tuple{
      Column{"name", &R::Name},
      Column{"email", &R::Email},
  };
};

}  // namespace vesk::common::records
