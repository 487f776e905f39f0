// The setting group LMTP: LMTP delivery settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::lmtp {

struct LMTP {
  base::Bool Delivery;  // "LMTPDelivery"
  base::String Host;  // "LMTPHost"
  base::Int64 Port;  // "LMTPPort"
};

// A new group with one new handle per setting.
LMTP New();

}  // namespace vesk::settings::lmtp
