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
    : FdReaderWriter(std::move(path), fd), filename_(std::move(filename)), create_(create), ctx_(ctx) {}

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
