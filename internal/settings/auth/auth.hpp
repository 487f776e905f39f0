// The setting group Auth: authentication settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::auth {

struct Security {
  base::Bool Enable;  // "AuthSecurity"
  base::Int64 MaxFailedAuthAttempts;  // "MaxFailedAuthAttempts"
  base::Int64 FailedAuthLookupMinutes;  // "FailedAuthLookupMinutes"
  base::Int64 BanTimeMinutes;  // "BanTimeMinutes"
  base::StringList FailedAuthWhitelist;  // "FailedAuthWhitelist"
};

struct Auth {
  base::String MasterUserSep;  // "MasterUserSep"
  base::Bool AllowCrossDomainSharedAccess;  // "AllowCrossDomainSharedAccess"
  base::Bool NeedTLS;  // "AuthNeedTLS"
  auth::Security Security;
};

// A new group with one new handle per setting.
Auth New();

}  // namespace vesk::settings::auth
