// The setting group Srv: server-wide settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::srv {

struct Srv {
  base::String ServerName;  // "ServerName"
  base::Int64 MsgSizeLimit;  // "MsgSizeLimit"
  base::String VarDir;  // "Vardir"
  base::String LocalhostIP;  // "LocalhostIP"
  base::Bool MigrationMode;  // "MigrationMode"
};

// A new group with one new handle per setting.
Srv New();

}  // namespace vesk::settings::srv
