// The message file reader-writer: a MessageReaderWriter over one open message file, read and
// written in place at one position that all its operations share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/fsutil/fd_reader_writer.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// A file operation on a reader-writer whose file is closed; the error text is
// "<op> <path>: file already closed". Matched with Is.
extern const Error ErrFileClosed;  // "file already closed"

// Owns its file until Close or Destroy; afterwards the file operations (ReOpen among them) fail
// with ErrFileClosed, without touching the descriptor again, while FileName, Name, GetFlags,
// SetFlags and Params answer as before. One caller at a time. Errors are the system's, plain,
// except where an operation says traced.
class fileReaderWriter final : public common::fsutil::FdReaderWriter {
public:
  // `create`: whether ReOpen creates a missing file, as the opening did.
  fileReaderWriter(const Context& ctx, std::string path, std::string filename, int fd, bool create);

  Status Close() override;
  // Closes (a failure is traced and the file stays), then removes the file (a failure plain).
  Status Destroy() override;
  std::string FileName() const override { return filename_; }
  std::vector<std::string> GetFlags() const override { return flags_; }
  // The path the file was opened with.
  std::string Name() const override { return path_; }
  // An empty map on every call: nothing put into it is kept.
  common::message::ParamMap& Params() override;
  // Closes (a failure is traced and nothing else happens), then opens the same path again as it
  // was opened, at position 0 (a failure plain, leaving the file closed).
  Status ReOpen() override;
  void SetFlags(std::vector<std::string> flags) override { flags_ = std::move(flags); }
  // Read, ReadAll, Seek, Size (a failure traced), Sync and Write: FdReaderWriter's.

private:
  Error closedError(std::string_view op) const override;

  std::string filename_;
  bool create_;
  std::vector<std::string> flags_;
  Context ctx_;  // the opener's context, kept as given
  common::message::ParamMap params_;
};

// Opens the file at `path` for reading and writing, created with mode 0600 when missing; an
// existing file keeps its content. The position is its start. A failure is traced.
Result<std::unique_ptr<fileReaderWriter>> newFileReaderWriter(const Context& ctx, const std::string& path,
                                                              std::string_view filename);

// Opens the existing file at `path` for reading and writing, as a stored message is opened: a
// missing file is the traced system error, and nothing is created (then or by ReOpen).
Result<std::unique_ptr<fileReaderWriter>> openFileReaderWriter(const Context& ctx, const std::string& path,
                                                               std::string_view filename);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
