/*
 * Makes a directory path from the top down by recursing into the parent first, until an ancestor
 * that exists ends the recursion.
 */
#include "internal/plugins/smtpqueue/sqlitefiles/tools/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/common/fsutil/fsutil.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::tools {

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(common::fsutil::OsError("mkdir", path, ENOTDIR));
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  // "/a" gives the parent "/", "a/b" gives "a", and a plain "spool" gives none, so the recursion
  // stops there.
  parent = slash == std::string::npos ? "" : parent.substr(0, slash == 0 ? 1 : slash);
  if (!parent.empty() && parent != path) {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved at once, since the stat inside IsDir may overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (IsDir(path)) return {};
    return Fail(common::fsutil::OsError("mkdir", path, err));
  }
  return {};
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::tools
