// Helpers of the message tests (the raw message reader's, the message buffer's, the mail storages'
// and queues'): the rule for files of peer packages (Python's test messages, Go's test data, iconv
// and uconv, doveadm; a missing file skips the test with a message, or fails it in CI), the paths
// of those corpora, running peer programs, a reader that trickles its data, and error texts
// without traces.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/rawmessage/stream.hpp"

namespace vesk::testsupport::testmail {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips the test, or fails it in CI, when `path` is missing; use at the top of a test body.
#define VESK_REQUIRE_PEER_FILE(path, package)                                                 \
  do {                                                                                        \
    if (!std::filesystem::exists(path)) {                                                     \
      std::string message_ = std::string(path) + " is missing: install the Debian package " + \
                             (package) + " (scripts/install-deps.sh)";                        \
      if (::vesk::testsupport::testmail::InCI()) FAIL() << message_;                   \
      GTEST_SKIP() << message_;                                                               \
    }                                                                                         \
  } while (0)

// The folder of the raw message reader's test data.
inline std::filesystem::path TestData() {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "internal/common/rawmessage/testdata";
}

// A path below the source tree (VESK_SOURCE_DIR, else the working directory).
inline std::filesystem::path SourcePath(std::string_view relative) {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / relative;
}

// The test messages of Python's email package (Debian's libpython3.11-testsuite).
inline const std::filesystem::path kPythonEmailData = "/usr/lib/python3.11/test/test_email/data";
// Their "msg_*" files in name order; none when the folder is missing.
std::vector<std::filesystem::path> PythonEmailMessages();
// Dovecot's administration tool, the peer of the IMAP comparisons (dovecot-core).
inline const std::filesystem::path kDoveadm = "/usr/bin/doveadm";

// Runs a shell command and returns its standard output; the exit status in `status`.
std::string RunCommand(const std::string& command, int* status = nullptr);

// `s` single-quoted for the shell.
std::string ShellQuote(const std::string& s);

// The text of an error without its trace lines.
std::string Msg(const Error& err);

// Hands out its data at most `step` bytes at a time, as a socket or pipe may.
class TrickleReader final : public common::rawmessage::Reader {
public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> dst) override;

private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace vesk::testsupport::testmail
