// Starting a mailbox export and reporting it: what the plug-in hands to its export job and how
// the job's state becomes the report callers see.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/maildirexport/exporter.hpp"
#include "internal/common/helpers/maildirexport/report.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/export_tree.hpp"
#include "internal/plugins/mailstorage/maildir/mailbox_paths.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;
namespace maildirexport = common::helpers::maildirexport;

namespace {

// The parts of `address` split at every "@".
std::vector<std::string_view> splitAt(std::string_view address) {
  // The parts are views into the caller's text and are valid only as long as it is. For "a@b" the
  // first "@" is at 1, giving "a", then the search restarts at 2 and the rest is "b". Text without
  // "@" gives one part, and "a@" gives "a" and an empty part.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = address.find('@', start);
    // When no "@" is left, at is npos and the length is huge; substr cuts it at the end of the
    // text.
    parts.push_back(address.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Error unknownEmailFormat(std::string_view address) {
  return trace::Errorf("unknown email format: {}", address);
}

Error notInitialised() { return trace::Error("maildirStorage: Init was not called"); }

}  // namespace

// Checks the request, then hands the exporter two closures, one for the estimate and one for the
// work. The domain argument only selects the mail root; the directory names come from the address.
Status maildirStorage::StartExportMailbox(const Context& ctx, std::string_view domain,
                                          std::string_view address,
                                          std::string_view targetFolder) {
  if (!exporter) return Fail(notInitialised());
  auto mailDirRoot = ReadMailDirRoot(ctx, domain);
  if (!mailDirRoot) return Fail(trace::Trace(mailDirRoot.error()));
  // Both parts become path entries of their own below MailDirRoot.
  const auto parts = splitAt(address);
  // Exactly one "@" is accepted: "a@b@c" splits into three parts and is refused.
  if (parts.size() != 2 || !tools::IsPathElement(parts[0]) || !tools::IsPathElement(parts[1])) {
    return Fail(unknownEmailFormat(address));
  }
  const std::string mailboxDir = fmt::format("{}/{}/{}", *mailDirRoot, parts[1], parts[0]);
  maildirexport::Exporter* job = exporter.get();
  // Owned copies, because the closures may run after the caller's views are gone.
  const std::string addr(address);
  const std::string target(targetFolder);
  auto estimate = [mailboxDir](const Context&) { return ExportEstimate(mailboxDir); };
  // The job pointer does not own the exporter, which must outlive the work. Progress is filed
  // under the same plug-in root and address that Start receives.
  auto work = [job, mailboxDir, addr, target](const Context& workCtx) {
    return ExportWork(workCtx, mailboxDir, target, [&](double percent) {
      return job->SetProgress(sdbPluginRoot, addr, percent);
    });
  };
  if (auto st = exporter->Start(sdbPluginRoot, address, targetFolder, estimate, work); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// The domain is ignored, since a job is found by plug-in root and address. The address must
// therefore be the one given to StartExportMailbox.
Result<types::ExportInfo> maildirStorage::GetExportInfo(const Context&, std::string_view,
                                                        std::string_view address) {
  if (!exporter) return Fail(notInitialised());
  auto info = maildirexport::Report(*exporter, sdbPluginRoot, address);
  if (!info) return Fail(trace::Trace(info.error()));
  return info;
}

}  // namespace vesk::plugins::mailstorage::maildir
