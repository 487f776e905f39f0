// Random (version 4) UUIDs drawn from the kernel's random source, for secrets such as refresh
// tokens: when the source fails, no UUID is made, never one from a weaker source.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "internal/common/errors/error.hpp"

namespace vesk::common::helpers {

// Fills the buffer with random bytes, or fails.
using RandomSource = std::function<Status(std::span<std::byte> out)>;

// The kernel's random source (getrandom(2)), waiting until it is seeded.
Status KernelRandom(std::span<std::byte> out);

// A new version-4 UUID as its 36-character canonical text, lower-case hexadecimal with hyphens;
// the source's error, traced, when it fails.
Result<std::string> NewRandomUUID(const RandomSource& source = KernelRandom);

}  // namespace vesk::common::helpers
