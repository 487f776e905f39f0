// A message being written or read, as a seekable file or buffer with flag names and parameters.
// Folders receive new messages through it: GetReaderWriterForNewMessage, SetFlags, Write, then
// AddMsg, which seeks to 0 before reading.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::common::message {

// The end-of-data error of Read and of the multipart readers ("EOF"); callers test for it with
// Is, also through a trace.
extern const Error ErrEOF;

// Whence values of Seek.
inline constexpr int SeekStart = 0;
inline constexpr int SeekCurrent = 1;
inline constexpr int SeekEnd = 2;

using ParamMap = std::map<std::string, std::any>;

// Not thread-safe: one task uses a reader-writer at a time.
class MessageReaderWriter {
public:
  virtual ~MessageReaderWriter() = default;

  // Ends the use of the underlying file or buffer.
  virtual Status Close() = 0;
  // Discards the message: a file is closed and removed, a buffer emptied.
  virtual Status Destroy() = 0;
  // The bare file name of the message file; empty for a buffer.
  virtual std::string FileName() const = 0;
  // The flag names attached by SetFlags.
  virtual std::vector<std::string> GetFlags() const = 0;
  // The full path of the message file; empty for a buffer.
  virtual std::string Name() const = 0;
  // Free-form parameters. Only the in-memory buffer keeps them (the caller changes its map in
  // place); a file-backed implementation may hand out a new empty map each time.
  virtual ParamMap& Params() = 0;
  // Makes the message readable again from its start.
  virtual Status ReOpen() = 0;
  // Copies from the current position into `dst` and advances; at or past the end, ErrEOF.
  virtual Result<size_t> Read(std::span<char> dst) = 0;
  // The content; file-backed implementations read from the current position, so a caller that
  // wants all of it seeks to 0 first.
  virtual Result<std::string> ReadAll() = 0;
  // Moves the position: `whence` SeekStart, SeekCurrent or SeekEnd. Returns the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Attaches flag names to the message.
  virtual void SetFlags(std::vector<std::string> flags) = 0;
  // The size of the content in bytes.
  virtual Result<int64_t> Size() = 0;
  // Makes written content durable.
  virtual Status Sync() = 0;
  // Writes at the current position and advances it.
  virtual Result<size_t> Write(std::string_view src) = 0;
};

}  // namespace vesk::common::message
