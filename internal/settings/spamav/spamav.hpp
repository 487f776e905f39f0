// The setting group SpamAV: spam and virus scanning settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::spamav {

struct SpamAV {
  base::Bool MilterScan;  // "MilterScan"
  base::String MilterHostPort;  // "MilterHostPort"
  base::Int64 MilterNetTimeout;  // "MilterNetTimeout"
  base::String SpamScoreMimeHeader;  // "SpamScoreMimeHeader"
};

// A new group with one new handle per setting.
SpamAV New();

}  // namespace vesk::settings::spamav
