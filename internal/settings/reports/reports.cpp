/*
 * Binds a boolean and an integer handle to keys equal to their field names, without a group
 * prefix.
 */
#include "internal/settings/reports/reports.hpp"

namespace vesk::settings::reports {

Reports New() {
  return {
    .AllowNotifyExternalUsers = base::NewBool("AllowNotifyExternalUsers"),
    .RetryBeforeNotify = base::NewInt64("RetryBeforeNotify"),
  };
}

}  // namespace vesk::settings::reports
