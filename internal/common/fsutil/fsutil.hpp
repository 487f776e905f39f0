// File helpers: system errors with the operation and path, whole-file
// reads, and the crash-safe replacement of a file (temporary file, fsync, rename).
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/common/errors/error.hpp"

namespace vesk::common::fsutil {

// A file descriptor closed on every way out; -1 holds none. Movable, not copyable.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the result (a deferred write error may show only here); the
  // destructor then does nothing.
  int Close() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

private:
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int fd_ = -1;
};

// "<op> <path>: <the system's text for errnum>", e.g. "open /etc/vesk.conf: Permission denied".
Error OsError(std::string_view op, std::string_view path, int errnum);

// `name` in `dir`, lexically cleaned; just `name` when `dir` is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates the folder `path` and its missing parents with `mode` (before the file-creation mask).
// An existing folder is fine; an existing file fails as "mkdir <path>: Not a directory".
Status MkdirAll(const std::string& path, unsigned mode);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Creates the file at `path` holding `data`, with `mode` (before the file-creation mask), unless a
// file appeared there meanwhile, which is then left as it is. A failed write removes the partial
// file, so that no truncated file is read later.
Status CreateNewFile(const std::string& path, std::string_view data, unsigned mode);

// Flushes the folder `dir` itself to the disk, so that files created, renamed or removed in it
// survive a crash of the machine.
Status SyncDir(const std::string& dir);

// Replaces the file at `path` with `data`, with `mode` (0600 unless given), so that a crash leaves either the old or the
// new content: the data goes to a temporary file in the same folder, which is synced, renamed over
// `path`, and the folder synced. An existing file's owner and group are kept. A failure before
// the rename leaves the old file untouched and removes the temporary file; only the final sync of
// the folder can fail after the new content is in place. A symbolic link at `path` is followed and
// kept: its target gets the content. Where the folder allows no new file, or the process may not
// give the new file the old one's owner or group, the file is rewritten in place instead
// (mode set, truncated, written, synced), which a crash can leave incomplete.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// As WriteFileAtomic, except that a symbolic link at `path` is never followed: the new file
// replaces the link, and the in-place rewrite refuses a link ("open <path>: Too many levels of
// symbolic links"). For files inside folders that others may write, such as a user's mailbox.
Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// The whole content of the regular file at `path`, opened without following a symbolic link and
// without waiting on a FIFO: a link is "open <path>: Too many levels of symbolic links", anything
// but a regular file "open <path>: Invalid argument".
Result<std::string> ReadRegularFile(const std::string& path);

// Renames `from` to `to` unless something already has the name `to`: then the result is false and
// both stay as they were. Other failures are "rename <from> <to>: <system text>". Where the file
// system cannot rename without replacing, the file is linked under the new name and the old name
// unlinked.
Result<bool> RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace vesk::common::fsutil
