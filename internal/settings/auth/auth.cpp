/*
 * Builds the authentication setting group by binding each handle to its storage key; no store is
 * touched until a handle is used.
 */
#include "internal/settings/auth/auth.hpp"

namespace vesk::settings::auth {

Auth New() {
  // Designated initialisers must follow the member order of the structs in the header.
  return {
    .MasterUserSep = base::NewString("MasterUserSep"),
    .AllowCrossDomainSharedAccess = base::NewBool("AllowCrossDomainSharedAccess"),
    .NeedTLS = base::NewBool("AuthNeedTLS"),
    .Security = {
        .Enable = base::NewBool("AuthSecurity"),
        .MaxFailedAuthAttempts = base::NewInt64("MaxFailedAuthAttempts"),
        .FailedAuthLookupMinutes = base::NewInt64("FailedAuthLookupMinutes"),
        .BanTimeMinutes = base::NewInt64("BanTimeMinutes"),
        .FailedAuthWhitelist = base::NewStringList("FailedAuthWhitelist"),
    },
  };
}

}  // namespace vesk::settings::auth
