// The settings record of the PostgreSQL user directory; the JSON-file and LDAP directories keep
// records of their own.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::plugins::userdb {

struct ConnParams {
  std::string Host;  // database server host
  int64_t Port = 0;
  std::string Db;  // database name
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;           // largest number of pooled connections
  std::string MasterUsersGroup;  // the group whose members may log in as master users

  friend bool operator==(const ConnParams&, const ConnParams&) = default;
};

}  // namespace vesk::plugins::userdb
