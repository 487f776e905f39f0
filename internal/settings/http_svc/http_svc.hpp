// The setting group HTTP: DAV port settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::http_svc {

struct HTTP {
  base::Int64 PlainPort;  // "DAVPortHTTP"
  base::Int64 SslPort;  // "DAVPortHTTPS"
};

// A new group with one new handle per setting.
HTTP New();

}  // namespace vesk::settings::http_svc
