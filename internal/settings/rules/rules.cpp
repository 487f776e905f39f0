/*
 * Binds one string handle to a key named after the group, not the field.
 */
#include "internal/settings/rules/rules.hpp"

namespace vesk::settings::rules {

AddressRules New() {
  return {
    .Rules = base::NewString("AddressRules"),
  };
}

}  // namespace vesk::settings::rules
