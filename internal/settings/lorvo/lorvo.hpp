// The setting group Lorvo: settings of the companion service Lorvo.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::lorvo {

struct Lorvo {
  base::Int64 HttpPort;  // "LorvoHttpPort"
  base::Int64 HttpsPort;  // "LorvoHttpsPort"
};

// A new group with one new handle per setting.
Lorvo New();

}  // namespace vesk::settings::lorvo
