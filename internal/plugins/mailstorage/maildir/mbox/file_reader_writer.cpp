#include "internal/plugins/mailstorage/maildir/mbox/file_reader_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
using common::fsutil::OsError;

const Error ErrFileClosed = NewError("file already closed");

namespace {

// A message file is opened only when it is a regular file: a symbolic link planted in its place is
// refused ("Too many levels of symbolic links") rather than followed, and a FIFO or device is
// refused without waiting for a writer.
Result<int> openFile(const std::string& path, bool create) {
  common::fsutil::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(OsError("open", path, EINVAL));
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return Fail(OsError("fcntl", path, errno));
  return fd.Release();
}

}  // namespace

fileReaderWriter::fileReaderWriter(const Context& ctx, std::string path, std::string filename, int fd, bool create)
    : filename_(std::move(filename)), path_(std::move(path)), fd_(fd), create_(create), ctx_(ctx) {}

fileReaderWriter::~fileReaderWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error fileReaderWriter::closedError(std::string_view op) const {
  return WrapError(fmt::format("{} {}: {}", op, path_, ErrFileClosed.Message()), ErrFileClosed);
}

Status fileReaderWriter::Close() {
  if (fd_ < 0) return Fail(closedError("close"));
  // The descriptor is gone whatever close reports; it must never be closed a second time.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(OsError("close", path_, errno));
  return {};
}

Status fileReaderWriter::Destroy() {
  if (auto st = Close(); !st) return Fail(trace::Trace(st.error()));
  if (::unlink(path_.c_str()) != 0) return Fail(OsError("remove", path_, errno));
  return {};
}

common::message::ParamMap& fileReaderWriter::Params() {
  params_.clear();
  return params_;
}

Status fileReaderWriter::ReOpen() {
  if (auto st = Close(); !st) return Fail(trace::Trace(st.error()));
  auto fd = openFile(path_, create_);
  if (!fd) return Fail(fd.error());
  fd_ = *fd;
  return {};
}

Result<size_t> fileReaderWriter::Read(std::span<char> dst) {
  if (fd_ < 0) return Fail(closedError("read"));
  if (dst.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(common::message::ErrEOF);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Result<std::string> fileReaderWriter::ReadAll() {
  if (fd_ < 0) return Fail(closedError("read"));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0) return out;
    else if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Result<int64_t> fileReaderWriter::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return Fail(closedError("seek"));
  int how = SEEK_SET;
  switch (whence) {
    case common::message::SeekStart: how = SEEK_SET; break;
    case common::message::SeekCurrent: how = SEEK_CUR; break;
    case common::message::SeekEnd: how = SEEK_END; break;
    default: return Fail(OsError("seek", path_, EINVAL));
  }
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (pos < 0) return Fail(OsError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

Result<int64_t> fileReaderWriter::Size() {
  if (fd_ < 0) return Fail(trace::Trace(closedError("stat")));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(trace::Trace(OsError("stat", path_, errno)));
  return static_cast<int64_t>(st.st_size);
}

Status fileReaderWriter::Sync() {
  if (fd_ < 0) return Fail(closedError("sync"));
  if (::fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
  return {};
}

Result<size_t> fileReaderWriter::Write(std::string_view src) {
  if (fd_ < 0) return Fail(closedError("write"));
  size_t done = 0;
  while (done < src.size()) {
    const ssize_t n = ::write(fd_, src.data() + done, src.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::unique_ptr<fileReaderWriter>> newFileReaderWriter(const Context& ctx, const std::string& path,
                                                              std::string_view filename) {
  auto fd = openFile(path, true);
  if (!fd) return Fail(trace::Trace(fd.error()));
  return std::make_unique<fileReaderWriter>(ctx, path, std::string(filename), *fd, true);
}

Result<std::unique_ptr<fileReaderWriter>> openFileReaderWriter(const Context& ctx, const std::string& path,
                                                               std::string_view filename) {
  auto fd = openFile(path, false);
  if (!fd) return Fail(trace::Trace(fd.error()));
  return std::make_unique<fileReaderWriter>(ctx, path, std::string(filename), *fd, false);
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
