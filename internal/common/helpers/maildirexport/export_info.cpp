// JSON form of an export's state.

#include "internal/common/helpers/maildirexport/export_info.hpp"

namespace vesk::common::helpers::maildirexport {

// The keys here and in from_json must stay the same: the exporter decodes and rewrites a domain's
// whole map on each change, so a key written but not read back would lose its value in all entries
// of that map.
void to_json(records::Json& j, const ExportInfo& v) {
  j = records::Json::object();
  j["Status"] = static_cast<int64_t>(v.Status);
  j["Error"] = v.Error;
  j["PercentComplete"] = records::EncodeJson(v.PercentComplete);
  j["Duration"] = v.Duration;
  j["LastUpdate"] = records::EncodeJson(v.LastUpdate);
  j["TargetFolder"] = v.TargetFolder;
  j["Hostname"] = v.Hostname;
}

// The enum goes through a local integer, which starts as the current value and is cast back only
// after the decoding; a stored 3 becomes Status::Error.
void from_json(const records::Json& j, ExportInfo& v) {
  // A decoding failure fails the whole stored map, so a partly decoded record is never used.
  int64_t status = static_cast<int64_t>(v.Status);
  records::DecodeJsonObject(j, {
                                 records::Member("Status", status),
                                 records::Member("Error", v.Error),
                                 records::Member("PercentComplete", v.PercentComplete),
                                 records::Member("Duration", v.Duration),
                                 records::Member("LastUpdate", v.LastUpdate),
                                 records::Member("TargetFolder", v.TargetFolder),
                                 records::Member("Hostname", v.Hostname),
                             });
  v.Status = static_cast<maildirexport::Status>(status);
}

}  // namespace vesk::common::helpers::maildirexport
