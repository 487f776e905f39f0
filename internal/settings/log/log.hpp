// The setting group Log: logging settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::log {

struct Log {
  base::Bool ConnOpenClose;  // "LogConnOpenClose"
};

// A new group with one new handle per setting.
Log New();

}  // namespace vesk::settings::log
