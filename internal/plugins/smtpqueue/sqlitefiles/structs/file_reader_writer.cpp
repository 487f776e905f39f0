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
  // The explicit length 2 puts the NUL byte into the searched set; a plain literal would end
  // before it. A NUL has to be refused because c_str() would cut the path there, so that "a\0b"
  // would open "a".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The flags are O_CREAT or 0. Neither O_EXCL nor O_TRUNC is set, so a file that exists is opened
// with its content kept, and the mode 0600 applies only to a file made by this call.
Result<std::shared_ptr<fileReaderWriter>> open(std::string_view path, std::string_view name,
                                               int flags) {
  if (!validName(name)) {
    return Fail(trace::Errorf("invalid spool file name {}", common::format::Quote(name)));
  }
  std::string full = common::fsutil::JoinPath(path, name);
  const int fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC | flags, 0600);
  if (fd < 0) return Fail(trace::Trace(common::fsutil::OsError("open", full, errno)));
  // From here on the new object owns the descriptor.
  return std::make_shared<fileReaderWriter>(std::move(full), std::string(name), fd);
}

}  // namespace

Error fileReaderWriter::closedError(std::string_view op) const {
  // For the operation "read" on "/q/spool/x" this reads "read /q/spool/x: file already closed".
  return NewError(fmt::format("{} {}: file already closed", op, path_));
}

Status fileReaderWriter::Close() {
  // A negative descriptor marks the closed state, so closing twice succeeds.
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;  // the descriptor is released even when close reports an error
  if (::close(fd) != 0) return Fail(trace::Trace(common::fsutil::OsError("close", path_, errno)));
  return {};
}

Status fileReaderWriter::Destroy() {
  // When closing fails the file is left in place, but the descriptor is already marked closed, so
  // a second Destroy goes on to remove it.
  if (auto r = Close(); !r) return Fail(trace::Trace(r.error()));
  struct stat st {};
  // lstat looks at the name itself and does not follow a symbolic link, so a link whose target is
  // gone is still found and unlinked.
  if (::lstat(path_.c_str(), &st) != 0) return {};  // gone, or cannot tell: nothing to remove
  if (::unlink(path_.c_str()) != 0) return Fail(trace::Trace(common::fsutil::OsError("remove", path_, errno)));
  return {};
}

common::message::ParamMap& fileReaderWriter::Params() {
  // Each call empties the map and returns the same object, so values stored through an earlier
  // reference are lost at the next call.
  params_.clear();
  return params_;
}

Status fileReaderWriter::ReOpen() {
  if (auto r = Close(); !r) return Fail(trace::Trace(r.error()));
  // Starts at offset 0 with the existing content kept. After Destroy the file is gone, and O_CREAT
  // makes a new, empty one under the same path. If opening fails, the object stays closed.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(trace::Trace(common::fsutil::OsError("open", path_, errno)));
  fd_ = fd;
  return {};
}

Result<std::shared_ptr<fileReaderWriter>> NewFileReaderWriter(const Context& /*ctx*/,
                                                              std::string_view path,
                                                              std::string_view name) {
  return open(path, name, O_CREAT);
}

Result<std::shared_ptr<fileReaderWriter>> OpenFileReaderWriter(const Context& /*ctx*/,
                                                               std::string_view path,
                                                               std::string_view name) {
  // Without O_CREAT a missing file is an error rather than a new empty message.
  return open(path, name, 0);
}

Result<std::shared_ptr<fileReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                             std::string_view root) {
  auto dir = tools::QueueDirSetting(root).Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  const std::string spool = common::fsutil::JoinPath(*dir, "spool");
  // The folder is made on demand before each new file, since open creates the file but not its
  // parent folder. A folder that is already there is no error.
  if (auto r = common::fsutil::MkdirAll(spool, 0700); !r) return Fail(trace::Trace(r.error()));
  auto rw = NewFileReaderWriter(ctx, spool, common::helpers::NewUUIDHex());
  if (!rw) return Fail(trace::Trace(rw.error()));
  return rw;
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::structs
