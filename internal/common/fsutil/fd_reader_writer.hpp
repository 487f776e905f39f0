// The position operations of a message reader-writer over an open file descriptor, shared by the
// file-backed reader-writers (Maildir message files, spool files).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::common::fsutil {

// Read, ReadAll, Seek, Size, Sync and Write at the one position of the descriptor `fd_`, which
// the derived reader-writer opens and closes (-1 while closed) and which is closed with the
// object. On a closed descriptor each operation fails with closedError(op) (Size traced); system
// errors are OsError with the operation's name and `path_`, plain (Size traced). Reading at the
// end is message::ErrEOF, except for an empty buffer, which reads 0 bytes. One caller at a time.
class FdReaderWriter : public message::MessageReaderWriter {
public:
  ~FdReaderWriter() override;
  FdReaderWriter(const FdReaderWriter&) = delete;
  FdReaderWriter& operator=(const FdReaderWriter&) = delete;

  Result<size_t> Read(std::span<char> dst) override;
  // Everything from the position to the end.
  Result<std::string> ReadAll() override;
  // `whence` is one of the message::Seek constants; any other fails with EINVAL.
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // The size of the open file.
  Result<int64_t> Size() override;
  Status Sync() override;
  // All of `src`, or an error.
  Result<size_t> Write(std::string_view src) override;

protected:
  FdReaderWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The error of operation `op` ("read", "seek", "stat", "sync", "write") on a closed descriptor.
  virtual Error closedError(std::string_view op) const = 0;

  std::string path_;  // the path the file was opened with
  int fd_;
};

}  // namespace vesk::common::fsutil
