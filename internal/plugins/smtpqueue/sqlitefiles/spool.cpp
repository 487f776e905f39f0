/*
 * Turns a queue item's file name into a spool path and removes the file there. RemoveSpoolFile
 * runs the name check before it joins folder and name, so a name holding a slash or dots never
 * reaches unlink. SpoolFolder asks for the setting on each call and does not create the folder.
 */
#include "internal/plugins/smtpqueue/sqlitefiles/spool.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/common/format/format.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/tools/settings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

namespace trace = common::trace;

bool IsSpoolFileName(std::string_view name) {
  if (name.size() != 32) return false;
  for (const char c : name) {
    // Upper-case digits are refused too: a name of 32 characters with one "A" in it fails here.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status CheckSpoolFileName(std::string_view name) {
  if (IsSpoolFileName(name)) return {};
  return Fail(trace::Errorf("invalid spool file name {}", common::format::Quote(name)));
}

Result<std::string> SpoolFolder(const Context& ctx) {
  auto dir = tools::QueueDirSetting(sdbPluginRoot).Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  return common::fsutil::JoinPath(*dir, "spool");
}

Status RemoveSpoolFile(const std::string& folder, std::string_view name, bool missingOk) {
  if (auto st = CheckSpoolFileName(name); !st) return Fail(trace::Trace(st.error()));
  const std::string path = common::fsutil::JoinPath(folder, name);
  // Without missingOk, ENOENT falls through to the error below like any other failure.
  if (::unlink(path.c_str()) == 0 || (missingOk && errno == ENOENT)) return {};
  return Fail(trace::Trace(common::fsutil::OsError("remove", path, errno)));
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
