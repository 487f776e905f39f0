// The setting group Reports: delivery report settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::reports {

struct Reports {
  base::Bool AllowNotifyExternalUsers;  // "AllowNotifyExternalUsers"
  base::Int64 RetryBeforeNotify;  // "RetryBeforeNotify"
};

// A new group with one new handle per setting.
Reports New();

}  // namespace vesk::settings::reports
