// How the state of a mailbox export becomes the report that a storage's GetExportInfo answers.
#pragma once

#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/maildirexport/exporter.hpp"
#include "internal/common/records/export_report.hpp"

namespace vesk::common::helpers::maildirexport {

// The report of the export of `address` kept by `job` under `root`: Active while it runs, the
// target folder ("/var/export/<address>" when none is recorded), the host and percentage when
// known; a finished export with its duration and 100 percent, a failed one with its error. An ended
// export is reported once: its state is then removed, and a failed removal is returned instead.
// An address without "@" fails with "unknown email format: <address>" and changes nothing.
Result<records::ExportInfo> Report(Exporter& job, std::string_view root, std::string_view address);

}  // namespace vesk::common::helpers::maildirexport
