// Protocol lines of the SASL exchanges: a line reader over one connection, with a deadline per
// line and a cap on its length, and the writing of one reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::helpers {

using NetClock = std::chrono::steady_clock;

// The peer closed the connection: "EOF".
extern const Error ErrEOF;
// The read deadline passed: "i/o timeout".
extern const Error ErrIOTimeout;

// What NetReader needs of a connection.
class DeadlineReader {
public:
  virtual ~DeadlineReader() = default;
  // Reads up to buf.size() bytes, at least one; the end of input is ErrEOF.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Later reads fail with ErrIOTimeout once `deadline` passes.
  virtual Status SetReadDeadline(NetClock::time_point deadline) = 0;
};

// A DeadlineReader over a socket or pipe descriptor that the caller owns and keeps open for
// the reader's life.
class FdDeadlineReader final : public DeadlineReader {
public:
  explicit FdDeadlineReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;
  Status SetReadDeadline(NetClock::time_point deadline) override;

private:
  int fd_;
  std::optional<NetClock::time_point> deadline_;
};

struct NetLine {
  std::string line;  // without the line feed and the carriage returns before it
  bool tooLong = false;
};

// Reads lines from one connection for one task.
class NetReader {
public:
  NetReader(std::shared_ptr<DeadlineReader> conn, size_t bufSize, NetClock::duration timeout)
      : bufSize_(bufSize), conn_(std::move(conn)), timeout_(timeout) {}

  // One line, read byte by byte within `timeout` from now. A line is accepted when fewer than
  // `bufSize` bytes precede its line feed; otherwise the bytes collected so far come back with
  // tooLong set, the byte that did not fit is dropped and the rest of the line stays unread.
  // Connection failures (the deadline and the peer closing included) are returned traced.
  Result<NetLine> ReadLine();

private:
  size_t bufSize_;
  std::string buf_;
  char byteBuf_[1] = {};
  std::shared_ptr<DeadlineReader> conn_;
  NetClock::duration timeout_;
};

// A writer that keeps what it is given until Flush.
class BufferedWriter {
public:
  virtual ~BufferedWriter() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Flush() = 0;
};

// A BufferedWriter over a socket or pipe descriptor that the caller owns and keeps open for the
// writer's life. Flush writes everything kept, retrying short writes; a peer that has gone is an
// error (EPIPE), not a signal.
class FdBufferedWriter final : public BufferedWriter {
public:
  explicit FdBufferedWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;
  Status Flush() override;

private:
  int fd_;
  std::string buf_;
};

// Writes "%s\r\n" filled with `msg`, then flushes; returns the write's error, else the flush's,
// as they came.
Status SendMsg(BufferedWriter& w, std::string_view msg);

}  // namespace vesk::common::helpers
