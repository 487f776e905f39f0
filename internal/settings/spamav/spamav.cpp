/*
 * Builds the group of mail-scanning settings by binding each handle to the literal key that is
 * passed to its constructor function.
 */
#include "internal/settings/spamav/spamav.hpp"

namespace vesk::settings::spamav {

SpamAV New() {
  return {
    .MilterScan = base::NewBool("MilterScan"),
    .MilterHostPort = base::NewString("MilterHostPort"),
    .MilterNetTimeout = base::NewInt64("MilterNetTimeout"),
    .SpamScoreMimeHeader = base::NewString("SpamScoreMimeHeader"),
  };
}

}  // namespace vesk::settings::spamav
