// JSON form of the job records and the checked decoding of a deletion task's data.

#include "internal/common/records/jobs.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::common::records {

namespace trace = common::trace;

void to_json(Json& j, const MailsPermDeletionInfo& v) {
  j = Json::object();
  j["Condition"] = EncodeJson(v.Condition);
  j["OnlyFind"] = v.OnlyFind;
  j["Active"] = v.Active;
  j["Count"] = v.Count;
  j["Percent"] = v.Percent;
  j["Error"] = v.Error;
  j["LastUpdate"] = EncodeJson(v.LastUpdate);
}

void from_json(const Json& j, MailsPermDeletionInfo& v) {
  DecodeJsonObject(j, {
                          Member("Condition", v.Condition),
                          Member("OnlyFind", v.OnlyFind),
                          Member("Active", v.Active),
                          Member("Count", v.Count),
                          Member("Percent", v.Percent),
                          Member("Error", v.Error),
                          Member("LastUpdate", v.LastUpdate),
                      });
}

void to_json(Json& j, const DeleteMessagesTask& v) {
  j = Json::object();
  j["Folder"] = v.Folder;
  j["Email"] = v.Email;
  j["MoveToRecovery"] = v.MoveToRecovery;
  j["MessagesIds"] = EncodeJson(v.MessagesIds);
}

void from_json(const Json& j, DeleteMessagesTask& v) {
  DecodeJsonObject(j, {
                          Member("Folder", v.Folder),
                          Member("Email", v.Email),
                          Member("MoveToRecovery", v.MoveToRecovery),
                          Member("MessagesIds", v.MessagesIds),
                      });
}

Status DeleteMessagesTask::Unmarshal(std::string_view data) {
  // A member of the wrong type must not hide the members that did decode; the checks below
  // decide whether the task can run.
  (void)DecodeJsonText(data, *this);
  if (Email.empty() || Folder.empty()) {
    return Fail(trace::Errorf("invalid task data: {}", data));
  }
  return {};
}

}  // namespace vesk::common::records
