// The SASL PLAIN and LOGIN exchanges over a connection that sends the input. The first byte picks
// the mechanism and whether PLAIN's first line is its initial response. A failed exchange sends
// exactly one failure reply, a successful one none, and PLAIN hands over names without NUL.

#include <string>
#include <string_view>

#include "fuzz/driver/fuzz.hpp"
#include "fuzz/quiet.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/net_reader.hpp"
#include "internal/engines/mail/sasl/sasl.hpp"

namespace helpers = vesk::common::helpers;
namespace sasl = vesk::engines::mail::sasl;

namespace {

// The exchange's result is matched against these two errors with vesk::Is, so the Dialect and the
// doAuth callback must hand out these same objects.
const vesk::Error errOK = vesk::NewError("auth ok");
const vesk::Error errFailed = vesk::NewError("auth failed");
constexpr std::string_view kFailReply = "a1 NO Authentication failed.";

// Serves the input in pieces of at most the caller's buffer size, then ErrEOF, so an exchange that
// waits for one more line ends instead of blocking. It only views the fuzzer's bytes and must not
// outlive the call.
class inputConn final : public helpers::DeadlineReader {
public:
  explicit inputConn(std::string_view data) : data_(data) {}
  vesk::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return vesk::Fail(helpers::ErrEOF);
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  // Reads never wait, so a deadline has nothing to cut short.
  vesk::Status SetReadDeadline(helpers::NetClock::time_point) override { return {}; }

private:
  std::string_view data_;
};

class recordingWriter final : public helpers::BufferedWriter {
public:
  vesk::Status Write(std::string_view d) override {
    written += d;
    return {};
  }
  vesk::Status Flush() override { return {}; }
  std::string written;
};

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view initial;
  // With mode 2 and "abc\nxyz", `initial` is "abc" and the connection sends "xyz". Without a
  // newline the whole text becomes `initial` and the connection starts at its end. LOGIN takes no
  // initial response, so mode 3 drops that first line.
  if ((mode & 2) != 0) {
    const size_t nl = rest.find('\n');
    initial = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const bool plain = (mode & 1) == 0;

  auto conn = std::make_shared<inputConn>(rest);
  helpers::NetReader reader(conn, 1024, std::chrono::seconds(1));
  recordingWriter writer;
  const sasl::Dialect d{.plainPrompt = "+",
                        .userPrompt = "+ VXNlcm5hbWU6",
                        .passPrompt = "+ UGFzc3dvcmQ6",
                        .failReply = std::string(kFailReply),
                        .plainLogsClosed = (mode & 4) != 0,
                        .ok = errOK,
                        .failed = errFailed,
                        .warn = [](std::string_view) {}};
  int calls = 0;
  const sasl::DoAuth doAuth = [&](std::string_view login, std::string_view password) {
    ++calls;
    if (plain) FUZZ_CHECK(login.find('\0') == std::string_view::npos);
    FUZZ_CHECK(login.size() + password.size() <= size);
    // One fixed pair succeeds and everything else fails, which keeps both outcomes reachable from
    // the input.
    return sasl::Outcome{login == "user" && password == "pass" ? errOK : errFailed, false};
  };
  const sasl::Conn c{reader, writer, "192.0.2.1"};
  const vesk::Error result = plain ? sasl::Plain(d, c, initial, doAuth) : sasl::Login(d, c, doAuth);
  // Zero calls is legal: an exchange may fail before it has a login and password to pass on.
  FUZZ_CHECK(calls <= 1);
  // Success can come only from the callback, so it needs exactly one call; any result other than
  // errOK must be errFailed, whether or not the callback ran.
  if (vesk::Is(result, errOK)) {
    FUZZ_CHECK(calls == 1);
    FUZZ_CHECK(Count(writer.written, kFailReply) == 0);
  } else {
    FUZZ_CHECK(vesk::Is(result, errFailed));
    FUZZ_CHECK(Count(writer.written, kFailReply) == 1);
  }
  return 0;
}
