/*
 * Builds the calendar group by pairing four handles with their keys; SenderLP alone gains a
 * prefix, as CalSenderLP.
 */
#include "internal/settings/cals/cals.hpp"

namespace vesk::settings::cals {

Calendars New() {
  return {
    .ShowFromNWeeks = base::NewInt64("ShowFromNWeeks"),
    .ShowToNWeeks = base::NewInt64("ShowToNWeeks"),
    .AllowFreebusy = base::NewBool("AllowFreebusy"),
    .SenderLP = base::NewString("CalSenderLP"),
  };
}

}  // namespace vesk::settings::cals
