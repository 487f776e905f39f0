/*
 * Forms the directory setting's key from the root: "r" gives "r|SMTPQueueDir".
 */
#include "internal/plugins/smtpqueue/sqlitefiles/tools/settings.hpp"

#include <fmt/format.h>

namespace vesk::plugins::smtpqueue::sqlitefiles::tools {

settings::base::String QueueDirSetting(std::string_view root) {
  return {fmt::format("{}|SMTPQueueDir", root)};
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::tools
