// Collects the log lines written while it lives, with [Log] debug switched on, so that tests can
// see the DEBUG lines of skipped plug-ins and failed sources.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/common/journal/journal.hpp"

namespace vesk::testsupport::fakeplugins {

// One per test at a time: it replaces the process-wide journal writer and restores it, and the
// sink's settings, on destruction.
class JournalCapture {
public:
  JournalCapture();
  ~JournalCapture();
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;

  // The lines written so far, "[prefix] message", oldest first.
  std::vector<std::string> Lines() const;

private:
  common::journal::Settings saved_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vesk::testsupport::fakeplugins
