// Job records kept as JSON: the state of a domain's permanent-deletion job and the data of one
// background message-deletion task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/records/json.hpp"
#include "internal/common/records/rules.hpp"

namespace vesk::common::records {

// The state of a permanent-deletion job.
struct MailsPermDeletionInfo {
  RuleConditionStruct Condition;  // "Op" and "Conditions"
  bool OnlyFind = false;          // count the matching messages without deleting them
  bool Active = false;
  int64_t Count = 0;
  int64_t Percent = 0;
  std::string Error;
  common::timeutil::Time LastUpdate;

  friend bool operator==(const MailsPermDeletionInfo&, const MailsPermDeletionInfo&) = default;
};

// The data of one background deletion task (method "delete_messages", module "mailstorage").
struct DeleteMessagesTask {
  std::string Folder;           // folder name
  std::string Email;            // the mailbox's address
  bool MoveToRecovery = false;  // move the messages to the recovery folder instead of deleting
  NullableList<uint64_t> MessagesIds;

  // Fills the record from JSON data. Members that decode are kept even when another member has
  // the wrong type, and that decoding error is not reported; the data must name a folder and a
  // mailbox, else the traced error "invalid task data: %s" with the data.
  Status Unmarshal(std::string_view data);

  friend bool operator==(const DeleteMessagesTask&, const DeleteMessagesTask&) = default;
};

void to_json(Json& j, const MailsPermDeletionInfo& v);
void from_json(const Json& j, MailsPermDeletionInfo& v);
void to_json(Json& j, const DeleteMessagesTask& v);
void from_json(const Json& j, DeleteMessagesTask& v);

}  // namespace vesk::common::records
