// The entry point every fuzz target defines, and the failure report a target's own checks use.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vesk::fuzz {

// Reports a broken property of the current input (printed, with the input, to stderr and saved
// as an artifact) and ends the process with status 1.
[[noreturn]] void Fail(const char* what);

}  // namespace vesk::fuzz

// Fails the run when cond does not hold.
#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) ::vesk::fuzz::Fail(__FILE__ ": check failed: " #cond);   \
  } while (0)
