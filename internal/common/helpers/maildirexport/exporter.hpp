// The mailbox export job: runs the export of one mailbox into a local folder as a background task
// and keeps each export's state in the active settings store, one JSON map of address to
// ExportInfo per storage root and mail domain under "<root>|<domain>|ExportInfos".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/jobtasks/jobtasks.hpp"
#include "internal/common/helpers/maildirexport/export_info.hpp"
#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::common::helpers::maildirexport {

// An Active state not updated for longer than this is dropped when it is read.
inline constexpr auto kStaleAfter = std::chrono::seconds(60);

// The estimated size of the mailbox in bytes.
using EstimateFunc = std::function<Result<int64_t>(const Context& ctx)>;
// Writes the mailbox into the target folder, reporting through SetProgress.
using WorkFunc = std::function<vesk::Status(const Context& ctx)>;

// What the job takes from the machine; tests replace them. Empty members take the defaults.
struct Options {
  std::function<timeutil::Time()> now;  // the system clock in the local zone
  // Free blocks times block size of the file system holding `path` (the count that includes
  // the blocks reserved for the superuser); 0 when it cannot be queried.
  std::function<uint64_t(const std::string& path)> freeSpace;
  std::function<std::string()> hostname;  // the machine's host name, "" when unreadable
};

// Thread-safe. Every operation takes the storage plug-in's settings root and a mailbox address,
// which must contain "@" (else "address without a domain: %q"). Within the process the stored
// map of one root and domain is read, changed and written back by one operation at a time.
class Exporter {
public:
  Exporter(const Context& ctx, jobtasks::StateStore state, Options opts);
  // Ends the tasks' context and waits for the running exports.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The address's state; no entry gives Status NotFound with empty fields. An Active entry last
  // updated more than 60 s ago is removed and read as NotFound.
  Result<ExportInfo> GetInfo(std::string_view root, std::string_view address);
  // Only while the state is Active: stores the percent truncated toward zero and now as its last
  // update. Otherwise stores nothing and succeeds.
  vesk::Status SetProgress(std::string_view root, std::string_view address, double percent);
  // Removes the address's state (the map is written back even when it had none).
  vesk::Status Finish(std::string_view root, std::string_view address);
  // Starts an export unless one is recorded (any status but NotFound) or this process still runs
  // the address's export; both answer success and change nothing. A failure to read the state is
  // returned; failures of the export itself end in the stored state (status Error), never in the
  // result. The estimate and the work get the job's context; a function that throws fails.
  vesk::Status Start(std::string_view root, std::string_view address,
                     std::string_view targetFolder, EstimateFunc estimate, WorkFunc work);

private:
  struct Where;
  Result<Where> Locate(std::string_view root, std::string_view address) const;
  Result<ExportInfo> GetInfoLocked(const Where& w);
  // Stores `info` as the address's entry, or removes the entry when `info` is none.
  vesk::Status Put(const Where& w, const std::optional<ExportInfo>& info);
  vesk::Status PutLocked(const Where& w, const std::optional<ExportInfo>& info);
  void RunExport(const Where& w, ExportInfo info, const WorkFunc& work);

  const Context ctx_;  // every state-store call
  const jobtasks::StateStore state_;
  Options opts_;
  jobtasks::TaskSet tasks_;  // last: its tasks end before the other members go
};

// A job whose estimates and work run with `ctx` (the storage plug-in's Init context) and whose
// states are kept in `state`.
std::unique_ptr<Exporter> NewExporter(const Context& ctx, jobtasks::StateStore state,
                                      Options opts = {});

}  // namespace vesk::common::helpers::maildirexport
