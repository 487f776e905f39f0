// Helpers of the message tests.

#include "internal/testsupport/testmail/testmail.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "internal/common/message/message_reader_writer.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::testsupport::testmail {

std::vector<std::filesystem::path> PythonEmailMessages() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code form gives an end iterator when the folder can't be opened, so the loop doesn't
  // run and the list stays empty instead of an exception being thrown.
  for (const auto& e : std::filesystem::directory_iterator(kPythonEmailData, ec)) {
    if (e.path().filename().string().starts_with("msg_")) out.push_back(e.path());
  }
  // Directory iteration has no set order; sorting gives the same order on every machine.
  std::ranges::sort(out);
  return out;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command. An exit code of 3 arrives as 3, while a shell ended by a signal
  // gives -1, the same as a failed popen.
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Msg(const Error& err) { return common::trace::UnTrace(err).Message(); }

// Five bytes with a step of 2 come out as 2, 2 and 1, and the next call fails with ErrEOF.
Result<size_t> TrickleReader::Read(std::span<char> dst) {
  if (pos_ >= data_.size()) return Fail(common::message::ErrEOF);
  size_t n = std::min({dst.size(), step_, data_.size() - pos_});
  std::copy_n(data_.data() + pos_, n, dst.data());
  pos_ += n;
  return n;
}

}  // namespace vesk::testsupport::testmail
