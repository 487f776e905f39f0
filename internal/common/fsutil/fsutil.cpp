#include "internal/common/fsutil/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vesk::common::fsutil {

namespace {

// A file that is removed unless it was completed (written, or renamed into place).
struct TempName {
  std::string path;
  bool keep = false;
  ~TempName() {
    if (!keep) ::unlink(path.c_str());
  }
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Error OsError(std::string_view op, std::string_view path, int errnum) {
  return NewError(fmt::format("{} {}: {}", op, path, std::generic_category().message(errnum)));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto made = MkdirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  return readAll(fd.get(), path);
}

Status CreateNewFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return Fail(OsError("create", path, errno));
  }
  TempName created{path};
  if (auto s = WriteAll(fd.get(), data, path); !s) return s;
  if (fd.Close() != 0) return Fail(OsError("close", path, errno));
  created.keep = true;
  return {};
}

namespace {

// The file a path names once every symbolic link on its last part is followed, so that a
// replaced file keeps the link and its target gets the new content. A path that is no link comes
// back as it is.
Result<std::string> followLinks(const std::string& path) {
  std::filesystem::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(p, ec);
    if (ec || !std::filesystem::is_symlink(status)) return p.string();
    const auto next = std::filesystem::read_symlink(p, ec);
    if (ec) return Fail(OsError("readlink", p.string(), ec.value()));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return Fail(OsError("open", path, ELOOP));
}

// The in-place rewrite for where no file can be made beside the target, or the new file could not
// be given the old one's owner: the mode is set first, so that a refusal changes nothing, then the
// file is truncated, written and synced. A crash part-way leaves it incomplete.
Status rewriteInPlace(const std::string& path, std::string_view data, mode_t mode, int openFlags) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | openFlags, mode));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  if (::fchmod(fd.get(), mode) != 0) return Fail(OsError("chmod", path, errno));
  if (::ftruncate(fd.get(), 0) != 0) return Fail(OsError("truncate", path, errno));
  if (auto s = WriteAll(fd.get(), data, path); !s) return s;
  if (::fsync(fd.get()) != 0) return Fail(OsError("fsync", path, errno));
  if (fd.Close() != 0) return Fail(OsError("close", path, errno));
  return {};
}

bool notPermitted(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The replacement of WriteFileAtomic and ReplaceFile: `follow` says whether a link at `linkPath`
// is followed (its target replaced) or is itself replaced; the in-place rewrite then refuses it.
Status writeAtomic(const std::string& linkPath, std::string_view data, mode_t mode, bool follow) {
  std::string path = linkPath;
  if (follow) {
    auto resolved = followLinks(linkPath);
    if (!resolved) return Fail(resolved.error());
    path = *resolved;
  }
  const int inPlaceFlags = follow ? 0 : O_NOFOLLOW;
  const std::filesystem::path target(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";
  TempName temp{JoinPath(dir, "." + target.filename().string() + ".XXXXXX")};
  Fd fd(::mkostemp(temp.path.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    temp.keep = true;  // nothing was created
    if (notPermitted(errno)) return rewriteInPlace(path, data, mode, inPlaceFlags);
    return Fail(OsError("create temporary file", temp.path, errno));
  }
  if (::fchmod(fd.get(), mode) != 0) return Fail(OsError("chmod", temp.path, errno));

  // Rewriting in place kept the owner; a new file must too, or a server running as another user
  // than the one saving could no longer read its configuration. Only what differs is changed;
  // where the process may not change it, the file is rewritten in place, which keeps both.
  struct stat old {}, made {};
  if ((follow ? ::stat(path.c_str(), &old) : ::lstat(path.c_str(), &old)) == 0 && S_ISREG(old.st_mode) &&
      ::fstat(fd.get(), &made) == 0 &&
      (old.st_uid != made.st_uid || old.st_gid != made.st_gid)) {
    const uid_t uid = old.st_uid != made.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = old.st_gid != made.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd.get(), uid, gid) != 0) {
      if (notPermitted(errno)) return rewriteInPlace(path, data, mode, inPlaceFlags);
      return Fail(OsError("chown", temp.path, errno));
    }
  }

  if (auto s = WriteAll(fd.get(), data, temp.path); !s) return s;
  if (::fsync(fd.get()) != 0) return Fail(OsError("fsync", temp.path, errno));
  if (fd.Close() != 0) return Fail(OsError("close", temp.path, errno));
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return Fail(OsError("rename", path, errno));
  temp.keep = true;

  return SyncDir(dir);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return writeAtomic(path, data, static_cast<mode_t>(mode), true);
}

Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  return writeAtomic(path, data, static_cast<mode_t>(mode), false);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(OsError("open", path, EINVAL));
  return readAll(fd.get(), path);
}

Status SyncDir(const std::string& dir) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Fail(OsError("open", dir, errno));
  if (::fsync(dirFd.get()) != 0) return Fail(OsError("fsync", dir, errno));
  return {};
}

Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  const auto failed = [&](int err) -> Result<bool> {
    if (err == EEXIST) return false;
    return Fail(OsError("rename", from + " " + to, err));
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return failed(errno);
  // A file system without RENAME_NOREPLACE: link refuses an existing name just as well. When the
  // source is gone by the time it is unlinked (another process moved it), the new link goes again,
  // so that one file never ends under two names.
  if (::link(from.c_str(), to.c_str()) != 0) return failed(errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return failed(err);
  }
  return true;
}

}  // namespace vesk::common::fsutil
