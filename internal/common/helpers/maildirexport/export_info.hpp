// The stored state of one mailbox export and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/records/json.hpp"

namespace vesk::common::helpers::maildirexport {

// Where an export stands; stored as its number.
enum class Status : int64_t {
  NotFound = 0,  // no export recorded for the address
  Active = 1,
  Finished = 2,
  Error = 3,
};

struct ExportInfo {
  maildirexport::Status Status = maildirexport::Status::NotFound;
  std::string Error;                       // shown to the administrator; empty when none was set
  std::optional<int64_t> PercentComplete;  // absent until the first progress report
  int64_t Duration = 0;                    // run time of the finished work, nanoseconds
  timeutil::Time LastUpdate;               // the start, then each progress report
  std::string TargetFolder;
  std::string Hostname;  // the host that runs the export

  friend bool operator==(const ExportInfo&, const ExportInfo&) = default;
};

// Keys "Status", "Error", "PercentComplete" (null while absent), "Duration" (integer
// nanoseconds), "LastUpdate" (RFC 3339), "TargetFolder", "Hostname".
void to_json(records::Json& j, const ExportInfo& v);
void from_json(const records::Json& j, ExportInfo& v);

}  // namespace vesk::common::helpers::maildirexport
