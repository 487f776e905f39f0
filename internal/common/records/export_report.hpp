// The report of a mailbox export that the mail storages answer; the export job of
// internal/common/helpers/maildirexport writes it.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::common::records {

// The state of a mailbox's export, as a mail storage reports it.
struct ExportInfo {
  bool Active = false;
  std::string Hostname;  // the host that runs the export
  std::string TargetFolder;
  int64_t Percent = 0;
  std::string Duration;
  std::string Error;

  friend bool operator==(const ExportInfo&, const ExportInfo&) = default;
};

}  // namespace vesk::common::records
