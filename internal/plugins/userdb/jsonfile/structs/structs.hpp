// The records of the JSON-file directory: a source's settings and the content of its file.
#pragma once

#include <string>

#include "internal/types/directory.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::userdb::jsonfile::structs {

// The settings of one source.
struct JsonFileParams {
  std::string Dir;               // the folder that holds the source's file
  std::string MasterUsersGroup;  // members of this group, nested ones too, are master users

  friend bool operator==(const JsonFileParams&, const JsonFileParams&) = default;
};

// The content of one source's file. A list never given a value is absent and written as null.
struct JsonDB {
  types::NullableList<types::User> Users;
  types::NullableList<types::GroupWithMembers> Groups;
  types::NullableList<types::Redirect> Redirects;

  friend bool operator==(const JsonDB&, const JsonDB&) = default;
};

// Members "Users", "Groups" and "Redirects", in that order, always written.
void to_json(types::Json& j, const JsonDB& v);
void from_json(const types::Json& j, JsonDB& v);

}  // namespace vesk::plugins::userdb::jsonfile::structs
