// The file queue's one setting in the active settings store.
#pragma once

#include <string_view>

#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::tools {

// The string setting "<root>|SMTPQueueDir": the directory holding the queue's folders "meta"
// (its database) and "spool" (one file per queued message).
settings::base::String QueueDirSetting(std::string_view root);

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::tools
