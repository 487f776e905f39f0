// The log-line collector of the plug-in tests.

#include "internal/testsupport/fakeplugins/journal_capture.hpp"

#include "internal/common/journal/journal.hpp"

namespace vesk::testsupport::fakeplugins {

// The settings are saved in the initializer list, before the body replaces them.
JournalCapture::JournalCapture() : saved_(common::journal::Current()) {
  common::journal::Configure({.targetType = 0, .debug = true});
  // The writer captures `this`, so the object must stay at its address while installed. Only the
  // line is kept; the integer argument is dropped.
  common::journal::SetJournalWriter([this](int, const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

// Removes the writer first, since it refers to this object.
JournalCapture::~JournalCapture() {
  common::journal::SetJournalWriter(nullptr);
  common::journal::Configure(saved_);
}

std::vector<std::string> JournalCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace vesk::testsupport::fakeplugins
