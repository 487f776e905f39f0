// The setting group AddressRules: address rules setting.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::rules {

struct AddressRules {
  base::String Rules;  // "AddressRules"
};

// A new group with one new handle per setting.
AddressRules New();

}  // namespace vesk::settings::rules
