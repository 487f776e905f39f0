// JSON form of an export's state.

#include "internal/common/helpers/maildirexport/export_info.hpp"

namespace vesk::common::helpers::maildirexport {

void to_json(types::Json& j, const ExportInfo& v) {
  j = types::Json::object();
  j["Status"] = static_cast<int64_t>(v.Status);
  j["Error"] = v.Error;
  j["PercentComplete"] = types::EncodeJson(v.PercentComplete);
  j["Duration"] = v.Duration;
  j["LastUpdate"] = types::EncodeJson(v.LastUpdate);
  j["TargetFolder"] = v.TargetFolder;
  j["Hostname"] = v.Hostname;
}

void from_json(const types::Json& j, ExportInfo& v) {
  // A decoding failure fails the whole stored map, so a partly decoded record is never used.
  int64_t status = static_cast<int64_t>(v.Status);
  types::DecodeJsonObject(j, {
                                 types::Member("Status", status),
                                 types::Member("Error", v.Error),
                                 types::Member("PercentComplete", v.PercentComplete),
                                 types::Member("Duration", v.Duration),
                                 types::Member("LastUpdate", v.LastUpdate),
                                 types::Member("TargetFolder", v.TargetFolder),
                                 types::Member("Hostname", v.Hostname),
                             });
  v.Status = static_cast<maildirexport::Status>(status);
}

}  // namespace vesk::common::helpers::maildirexport
