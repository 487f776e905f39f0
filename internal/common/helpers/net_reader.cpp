/*
 * Reads protocol lines from a descriptor under a deadline and writes replies back through a
 * buffer. ReadLine sets the deadline, then pulls single bytes through the connection's Read until
 * a line ends, the cap is hit or the read fails. On the way out, SendMsg hands a finished line to
 * a BufferedWriter and flushes it.
 */
#include "internal/common/helpers/net_reader.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers {

const Error ErrEOF = NewError("EOF");
const Error ErrIOTimeout = NewError("i/o timeout");

Result<size_t> FdDeadlineReader::Read(std::span<char> buf) {
  for (;;) {
    int wait = -1;
    if (deadline_) {
      // Recomputed on every pass, so interrupted waits don't extend the deadline. Rounding up
      // turns 0.3 ms left into 1 instead of an early timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - NetClock::now());
      if (left.count() <= 0) return Fail(ErrIOTimeout);
      // The bound keeps the value within int; a longer wait just takes several passes.
      wait = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(NewError(std::string("read: ") + std::strerror(errno)));
    }
    if (ready == 0) continue;  // the deadline check above decides
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(NewError(std::string("read: ") + std::strerror(errno)));
  }
}

Status FdDeadlineReader::SetReadDeadline(NetClock::time_point deadline) {
  deadline_ = deadline;
  return {};
}

Result<NetLine> NetReader::ReadLine() {
  // One deadline covers the whole line, so a peer sending byte by byte can't stretch it.
  if (auto st = conn_->SetReadDeadline(NetClock::now() + timeout_); !st) {
    return Fail(trace::Trace(st.error()));
  }
  buf_.clear();
  for (;;) {
    const auto n = conn_->Read(byteBuf_);
    if (!n) {
      buf_.clear();
      return Fail(trace::Trace(n.error()));
    }
    if (*n == 0) continue;
    NetLine out;
    // Tested before the line feed: with a cap of 4, "abc\r" fills the buffer and the line feed
    // after it reports tooLong.
    if (buf_.size() >= bufSize_) {
      out.tooLong = true;
    } else if (byteBuf_[0] == '\n') {
      while (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    } else {
      buf_.push_back(byteBuf_[0]);
      continue;
    }
    out.line.swap(buf_);  // leaves buf_ empty
    return out;
  }
}

Status FdBufferedWriter::Write(std::string_view data) {
  buf_.append(data);
  return {};
}

Status FdBufferedWriter::Flush() {
  struct stat st {};
  // send() works on sockets only, and its MSG_NOSIGNAL turns SIGPIPE into an EPIPE error.
  const bool socket = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  size_t done = 0;
  while (done < buf_.size()) {
    const char* p = buf_.data() + done;
    const size_t left = buf_.size() - done;
    const ssize_t n = socket ? ::send(fd_, p, left, MSG_NOSIGNAL) : ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Drops what was sent, so another Flush resumes at the first unsent byte: 4 of 10 sent
      // leaves 6.
      buf_.erase(0, done);
      return Fail(NewError(std::string("write: ") + std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return {};
}

Status SendMsg(BufferedWriter& w, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 2);
  line.append(msg).append("\r\n");
  if (auto st = w.Write(line); !st) return st;
  return w.Flush();
}

}  // namespace vesk::common::helpers
