// The report of a mailbox export, shared by the storages.

#include "internal/common/helpers/maildirexport/report.hpp"

#include <chrono>

#include <fmt/format.h>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers::maildirexport {

// Turns the stored state of an export into the record that callers get. An address without "@" is
// refused before the exporter is asked; otherwise the state is read once and copied field by
// field. Only an ended export leads on to Finish, which comes last because it removes the state
// the report was built from.
Result<records::ExportInfo> Report(Exporter& job, std::string_view root, std::string_view address) {
  // The job files states under the address's domain; without one there is nothing to find.
  if (address.find('@') == std::string_view::npos) {
    return Fail(trace::Errorf("unknown email format: {}", address));
  }
  auto state = job.GetInfo(root, address);
  if (!state) return Fail(trace::Trace(state.error()));
  // A status other than Active, Finished or Error gives an inactive report with no error and
  // leaves the state in place. A percentage not yet known reads as 0.
  records::ExportInfo info{
      .Active = state->Status == Status::Active,
      .Hostname = state->Hostname,
      .TargetFolder = state->TargetFolder.empty() ? fmt::format("/var/export/{}", address) : state->TargetFolder,
      .Percent = state->PercentComplete.value_or(0),
      .Duration = "",
      .Error = "",
  };
  const bool ended = state->Status == Status::Finished || state->Status == Status::Error;
  if (state->Status == Status::Finished) {
    info.Duration = timeutil::FormatDuration(std::chrono::nanoseconds(state->Duration));
    info.Percent = 100;
  } else if (state->Status == Status::Error) {
    info.Error = state->Error;
  }
  // If the removal fails, the finished report is dropped and the caller gets only that error.
  if (ended) {
    if (auto st = job.Finish(root, address); !st) return Fail(trace::Trace(st.error()));
  }
  return info;
}

}  // namespace vesk::common::helpers::maildirexport
