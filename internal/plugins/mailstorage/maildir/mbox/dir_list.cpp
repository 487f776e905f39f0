#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
using common::fsutil::OsError;

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(trace::Trace(OsError("open", dir, errno)));
  std::vector<DirEntry> out;
  Error failed;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failed = trace::Trace(OsError("readdirent", dir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      isDir = ::stat(common::fsutil::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  if (::closedir(d) != 0) common::journal::Debug(trace::Trace(OsError("close", dir, errno)));
  if (failed) return Fail(failed);
  std::ranges::sort(out, {}, &DirEntry::Name);
  return out;
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
