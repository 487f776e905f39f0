// The setting group Calendars: calendar settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::cals {

struct Calendars {
  base::Int64 ShowFromNWeeks;  // "ShowFromNWeeks"
  base::Int64 ShowToNWeeks;  // "ShowToNWeeks"
  base::Bool AllowFreebusy;  // "AllowFreebusy"
  base::String SenderLP;  // "CalSenderLP"
};

// A new group with one new handle per setting.
Calendars New();

}  // namespace vesk::settings::cals
