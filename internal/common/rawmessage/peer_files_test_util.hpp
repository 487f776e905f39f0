// Test helper for tests that read files of peer packages (Python's test messages, Go's test
// data, iconv and uconv): a missing file skips the test with a message, or fails it in CI.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vesk::common::rawmessage::testutil {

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
      if (::vesk::common::rawmessage::testutil::InCI()) FAIL() << message_;                   \
      GTEST_SKIP() << message_;                                                               \
    }                                                                                         \
  } while (0)

// The folder of this package's test data.
inline std::filesystem::path TestData() {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "internal/common/rawmessage/testdata";
}

// Runs a shell command and returns its standard output; the exit status in `status`.
std::string RunCommand(const std::string& command, int* status = nullptr);

// `s` single-quoted for the shell.
std::string ShellQuote(const std::string& s);

}  // namespace vesk::common::rawmessage::testutil
