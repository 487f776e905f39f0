/*
 * Reads a directory whole before sorting it, and tests paths for symbolic links with lstat. The
 * two share no state: listDir leaves out links among the entries but follows one at its own path,
 * so refusing that takes a refuseLinks call beforehand.
 */
#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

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
    // readdir returns null both at the end and on failure; only errno tells them apart, and
    // fstatat below may have left it set.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failed = trace::Trace(OsError("readdirent", dir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A symbolic link is no entry of a folder: following it would reach files outside the mailbox.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK) continue;
    // Some file systems report no type, so the entry itself is examined; one that has vanished
    // meanwhile is skipped.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  if (::closedir(d) != 0) common::journal::Debug(trace::Trace(OsError("close", dir, errno)));
  // Tested after closedir, so the handle is released on failure too; entries already read are
  // dropped.
  if (failed) return Fail(failed);
  std::ranges::sort(out, {}, &DirEntry::Name);
  return out;
}

Status refuseLink(std::string path) {
  // With a trailing "/" lstat would follow the link.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  // lstat succeeds on a link and leaves no error to report, so ELOOP is supplied.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(trace::Trace(OsError("open", path, ELOOP)));
  return {};
}

Status refuseLinks(const std::string& dir) {
  if (auto st = refuseLink(dir); !st) return st;
  // The parent comes from the text alone: "/m/a/../b" gives "/m".
  return refuseLink(std::filesystem::path(dir).lexically_normal().parent_path().string());
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
