/*
 * Runs NetReader over a real socket pair and SendMsg over a writer that records in memory. The
 * fixture gives the reader one end and keeps the other as the peer, so a test can queue several
 * lines, stay silent or close. Since unread bytes wait in the socket, consecutive ReadLine calls
 * show exactly where the previous one stopped.
 */
#include "internal/common/helpers/net_reader.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers {
namespace {

using namespace std::chrono_literals;

// A connected socket pair: the reader reads `ours`, the test writes as the peer.
class NetReaderTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void PeerWrite(std::string_view s) {
    ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void PeerClose() {
    ::close(fds_[1]);
    // Marks the end as closed, so that TearDown doesn't close the same number again.
    fds_[1] = -1;
  }
  NetReader Reader(size_t cap, NetClock::duration timeout = 2s) {
    return NetReader(std::make_shared<FdDeadlineReader>(fds_[0]), cap, timeout);
  }
  void ExpectLine(NetReader& r, std::string_view line, bool tooLong) {
    const auto got = r.ReadLine();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->line, line);
    EXPECT_EQ(got->tooLong, tooLong);
  }

  int fds_[2] = {-1, -1};
};

TEST_F(NetReaderTest, LinesUnderTheCap) {
  // A cap of 4 accepts at most three bytes before the line feed, carriage returns included; "xyz"
  // and "q\r\r" are just short enough.
  NetReader r = Reader(4);
  PeerWrite("ab\r\n\r\nxyz\nq\r\r\n");
  ExpectLine(r, "ab", false);
  ExpectLine(r, "", false);
  ExpectLine(r, "xyz", false);
  ExpectLine(r, "q", false);  // every carriage return before the line feed goes
}

TEST_F(NetReaderTest, ALineAtTheCapIsCutAndTheRestStaysUnread) {
  NetReader r = Reader(4);
  // The buffer is full when the line feed arrives: the line feed is consumed, the carriage
  // return stays.
  PeerWrite("abc\r\nabcdefg\r\nok\r\n");
  ExpectLine(r, "abc\r", true);
  ExpectLine(r, "abcd", true);  // "e" is dropped
  // The rest, "fg\r", is three bytes and so passes as a line of its own.
  ExpectLine(r, "fg", false);
  ExpectLine(r, "ok", false);
}

TEST_F(NetReaderTest, DeadlineAndClosingAreTracedErrors) {
  NetReader r = Reader(16, 100ms);
  PeerWrite("partial");
  const auto start = NetClock::now();
  const auto timedOut = r.ReadLine();
  ASSERT_FALSE(timedOut);
  // Only the lower bound is checked, as a busy machine may return later.
  EXPECT_GE(NetClock::now() - start, 100ms);
  EXPECT_TRUE(trace::IsTracedError(timedOut.error()));
  EXPECT_TRUE(Is(timedOut.error(), ErrIOTimeout));

  PeerWrite("\nlast");
  ExpectLine(r, "", false);  // what came before the timeout is not kept
  // "last" has no line feed, so the next call collects it, meets the end of input and returns the
  // error without the text.
  PeerClose();
  const auto closed = r.ReadLine();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrEOF));
}

// Keeps written and flushed text apart, so a forgotten Flush would show as an empty `sent`. An
// error that is set makes its call fail before anything is recorded.
class RecordingWriter : public BufferedWriter {
public:
  Status Write(std::string_view data) override {
    if (writeErr) return Fail(writeErr);
    pending += data;
    return {};
  }
  Status Flush() override {
    if (flushErr) return Fail(flushErr);
    sent += pending;
    pending.clear();
    return {};
  }
  std::string pending, sent;
  Error writeErr, flushErr;
};

TEST(SendMsgTest, WritesOneLineAndFlushes) {
  RecordingWriter w;
  ASSERT_TRUE(SendMsg(w, "+ VXNlcm5hbWU6"));
  EXPECT_EQ(w.sent, "+ VXNlcm5hbWU6\r\n");

  const Error flushErr = NewError("broken pipe");
  w.flushErr = flushErr;
  const Status flushFailed = SendMsg(w, "x");
  ASSERT_FALSE(flushFailed);
  EXPECT_EQ(flushFailed.error(), flushErr);  // as it came, not traced

  const Error writeErr = NewError("closed");
  // The flush error is still set, so getting this one shows that the write's failure is returned
  // first.
  w.writeErr = writeErr;
  const Status writeFailed = SendMsg(w, "y");
  ASSERT_FALSE(writeFailed);
  EXPECT_EQ(writeFailed.error(), writeErr);
}

}  // namespace
}  // namespace vesk::common::helpers
