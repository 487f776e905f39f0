// Job records kept as JSON under this package's names; they are defined in
// internal/common/records, where the permanent-deletion job keeps its state.
#pragma once

#include "internal/common/records/jobs.hpp"
#include "internal/types/json.hpp"
#include "internal/types/rules.hpp"

namespace vesk::types {

using common::records::DeleteMessagesTask;
using common::records::MailsPermDeletionInfo;

}  // namespace vesk::types
