// Spool files over POSIX file descriptors.

#include "internal/plugins/smtpqueue/sqlitefiles/structs/file_reader_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/helpers/message_id.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/tools/settings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::structs {

namespace trace = common::trace;

namespace {

// A spool file name names a file directly inside its folder, nothing else.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<std::shared_ptr<fileReaderWriter>> open(std::string_view path, std::string_view name,
                                               int flags) {
  if (!validName(name)) {
    return Fail(trace::Errorf("invalid spool file name {}", common::format::Quote(name)));
  }
  std::string full = common::fsutil::JoinPath(path, name);
  const int fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC | flags, 0600);
  if (fd < 0) return Fail(trace::Trace(common::fsutil::OsError("open", full, errno)));
  return std::make_shared<fileReaderWriter>(std::move(full), std::string(name), fd);
}

}  // namespace

fileReaderWriter::~fileReaderWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error fileReaderWriter::closedError(std::string_view op) const {
  return NewError(fmt::format("{} {}: file already closed", op, path_));
}

Status fileReaderWriter::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;  // the descriptor is released even when close reports an error
  if (::close(fd) != 0) return Fail(trace::Trace(common::fsutil::OsError("close", path_, errno)));
  return {};
}

Status fileReaderWriter::Destroy() {
  if (auto r = Close(); !r) return Fail(trace::Trace(r.error()));
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return {};  // gone, or cannot tell: nothing to remove
  if (::unlink(path_.c_str()) != 0) return Fail(trace::Trace(common::fsutil::OsError("remove", path_, errno)));
  return {};
}

common::message::ParamMap& fileReaderWriter::Params() {
  params_.clear();
  return params_;
}

Status fileReaderWriter::ReOpen() {
  if (auto r = Close(); !r) return Fail(trace::Trace(r.error()));
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(trace::Trace(common::fsutil::OsError("open", path_, errno)));
  fd_ = fd;
  return {};
}

Result<size_t> fileReaderWriter::Read(std::span<char> dst) {
  if (fd_ < 0) return Fail(closedError("read"));
  for (;;) {
    const ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(common::fsutil::OsError("read", path_, errno));
    if (n == 0 && !dst.empty()) return Fail(common::message::ErrEOF);
    return static_cast<size_t>(n);
  }
}

Result<std::string> fileReaderWriter::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf);
    if (!n) {
      if (Is(n.error(), common::message::ErrEOF)) return out;
      return Fail(n.error());
    }
    out.append(buf, *n);
  }
}

Result<int64_t> fileReaderWriter::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return Fail(closedError("seek"));
  int w;
  switch (whence) {
    case common::message::SeekStart: w = SEEK_SET; break;
    case common::message::SeekCurrent: w = SEEK_CUR; break;
    case common::message::SeekEnd: w = SEEK_END; break;
    default: return Fail(common::fsutil::OsError("seek", path_, EINVAL));
  }
  const off_t at = ::lseek(fd_, offset, w);
  if (at < 0) return Fail(common::fsutil::OsError("seek", path_, errno));
  return static_cast<int64_t>(at);
}

Result<int64_t> fileReaderWriter::Size() {
  if (fd_ < 0) return Fail(trace::Trace(closedError("stat")));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(trace::Trace(common::fsutil::OsError("stat", path_, errno)));
  return static_cast<int64_t>(st.st_size);
}

Status fileReaderWriter::Sync() {
  if (fd_ < 0) return Fail(closedError("sync"));
  if (::fsync(fd_) != 0) return Fail(common::fsutil::OsError("sync", path_, errno));
  return {};
}

Result<size_t> fileReaderWriter::Write(std::string_view src) {
  if (fd_ < 0) return Fail(closedError("write"));
  size_t done = 0;
  while (done < src.size()) {
    const ssize_t n = ::write(fd_, src.data() + done, src.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(common::fsutil::OsError("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::shared_ptr<fileReaderWriter>> NewFileReaderWriter(const Context& /*ctx*/,
                                                              std::string_view path,
                                                              std::string_view name) {
  return open(path, name, O_CREAT);
}

Result<std::shared_ptr<fileReaderWriter>> OpenFileReaderWriter(const Context& /*ctx*/,
                                                               std::string_view path,
                                                               std::string_view name) {
  return open(path, name, 0);
}

Result<std::shared_ptr<fileReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                             std::string_view root) {
  auto dir = tools::QueueDirSetting(root).Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  const std::string spool = common::fsutil::JoinPath(*dir, "spool");
  if (auto r = common::fsutil::MkdirAll(spool, 0700); !r) return Fail(trace::Trace(r.error()));
  auto rw = NewFileReaderWriter(ctx, spool, common::helpers::NewUUIDHex());
  if (!rw) return Fail(trace::Trace(rw.error()));
  return rw;
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::structs
