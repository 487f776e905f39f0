/*
 * Binds the group's single boolean handle to the key LogConnOpenClose.
 */
#include "internal/settings/log/log.hpp"

namespace vesk::settings::log {

Log New() {
  return {
    .ConnOpenClose = base::NewBool("LogConnOpenClose"),
  };
}

}  // namespace vesk::settings::log
