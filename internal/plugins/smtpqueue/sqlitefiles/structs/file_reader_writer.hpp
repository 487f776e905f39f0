// The file queue's spool files: one file per queued message, read and written through the
// message reader-writer interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/fsutil/fd_reader_writer.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::structs {

// A spool file open for reading and writing. Close and ReOpen keep the file; Destroy removes it.
// Flags live in memory only. Not thread-safe: one caller at a time.
class fileReaderWriter final : public common::fsutil::FdReaderWriter {
public:
  fileReaderWriter(std::string path, std::string filename, int fd)
      : FdReaderWriter(std::move(path), fd), filename(std::move(filename)) {}

  // Closing a closed file is no error.
  Status Close() override;
  // Close, then removes the file when it still exists.
  Status Destroy() override;
  std::string FileName() const override { return filename; }
  std::vector<std::string> GetFlags() const override { return flags; }
  std::string Name() const override { return path_; }
  // A new empty map at every call.
  common::message::ParamMap& Params() override;
  // Close, then opens the same path again (created with mode 0600 when missing), at its start.
  Status ReOpen() override;
  void SetFlags(std::vector<std::string> f) override { flags = std::move(f); }
  // Read, ReadAll, Seek, Size, Sync (fsync) and Write: FdReaderWriter's.

private:
  Error closedError(std::string_view op) const override;

  std::string filename;
  std::vector<std::string> flags;
  common::message::ParamMap params_;
};

// Opens `name` in the folder `path` for reading and writing, created with mode 0600 when missing
// and never truncated, positioned at its start. A name holding "/" or NUL, and "", "." and "..",
// are refused before any path is formed. Errors are traced. The context is not used.
Result<std::shared_ptr<fileReaderWriter>> NewFileReaderWriter(const Context& ctx,
                                                              std::string_view path,
                                                              std::string_view name);
// The same for a spool file that must exist already: a missing file is an error, not created.
Result<std::shared_ptr<fileReaderWriter>> OpenFileReaderWriter(const Context& ctx,
                                                               std::string_view path,
                                                               std::string_view name);

// Makes a new spool file in the folder "spool" of the directory that the string setting
// "<root>|SMTPQueueDir" names (relative "spool" when unset), creating that folder and its parents
// with mode 0700, named by the 32 lower-case hexadecimal digits of a new random UUID. Errors are
// traced.
Result<std::shared_ptr<fileReaderWriter>> NewMsgReaderWriter(const Context& ctx,
                                                             std::string_view root);

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::structs
