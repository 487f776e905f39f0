// The setting group Web: web interface settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::web {

struct Web {
  base::String InboxCn;  // "WebInboxCn"
};

// A new group with one new handle per setting.
Web New();

}  // namespace vesk::settings::web
