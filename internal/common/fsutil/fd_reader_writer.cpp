// Message reader-writer operations over POSIX file descriptors.

#include "internal/common/fsutil/fd_reader_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::fsutil {

// The object owns its descriptor, and a negative value means there is none to close.
FdReaderWriter::~FdReaderWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReaderWriter::Read(std::span<char> dst) {
  if (fd_ < 0) return Fail(closedError("read"));
  // Without this, a zero-length read would return 0 and be mistaken for the end of the file.
  if (dst.empty()) return size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(message::ErrEOF);
    // A read interrupted by a signal before any data arrived is tried again.
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

// Reads from the current position, not from the start, and treats the end of the file as success
// where Read reports ErrEOF. On an error the text gathered so far is dropped.
Result<std::string> FdReaderWriter::ReadAll() {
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

Result<int64_t> FdReaderWriter::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return Fail(closedError("seek"));
  int how = SEEK_SET;
  switch (whence) {
    case message::SeekStart: how = SEEK_SET; break;
    case message::SeekCurrent: how = SEEK_CUR; break;
    case message::SeekEnd: how = SEEK_END; break;
    // An unknown whence fails as EINVAL without moving the position.
    default: return Fail(OsError("seek", path_, EINVAL));
  }
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (pos < 0) return Fail(OsError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

// The size comes from fstat, so the read and write position stays where it was.
Result<int64_t> FdReaderWriter::Size() {
  if (fd_ < 0) return Fail(trace::Trace(closedError("stat")));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(trace::Trace(OsError("stat", path_, errno)));
  return static_cast<int64_t>(st.st_size);
}

Status FdReaderWriter::Sync() {
  if (fd_ < 0) return Fail(closedError("sync"));
  if (::fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
  return {};
}

// Loops because write may accept only part of the data: success means all of src was taken, and an
// empty src gives 0 without a system call. After an error, some bytes may already be written, and
// their count is not returned.
Result<size_t> FdReaderWriter::Write(std::string_view src) {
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

}  // namespace vesk::common::fsutil
