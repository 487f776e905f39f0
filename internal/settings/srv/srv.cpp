/*
 * Builds the server-wide group of handles; the member VarDir is bound to the key "Vardir", with a
 * small d.
 */
#include "internal/settings/srv/srv.hpp"

namespace vesk::settings::srv {

Srv New() {
  return {
    .ServerName = base::NewString("ServerName"),
    .MsgSizeLimit = base::NewInt64("MsgSizeLimit"),
    .VarDir = base::NewString("Vardir"),
    .LocalhostIP = base::NewString("LocalhostIP"),
    .MigrationMode = base::NewBool("MigrationMode"),
  };
}

}  // namespace vesk::settings::srv
