// Filter rules of a mailbox or domain under this package's names; the records are defined in
// internal/common/records, where the permanent-deletion job also reads them.
#pragma once

#include "internal/common/records/rules.hpp"
#include "internal/types/json.hpp"

namespace vesk::types {

using common::records::RuleActionStruct;
using common::records::RuleConditionStruct;
using common::records::RuleStruct;

}  // namespace vesk::types
