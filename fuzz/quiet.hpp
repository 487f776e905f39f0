// Included by a fuzz target whose parser writes DEBUG lines about what it refuses: its
// initialisation sends the journal nowhere.
#pragma once

#include <string>

#include "internal/common/journal/journal.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::common::journal::SetJournalWriter([](int, const std::string&) {});
  return 0;
}
