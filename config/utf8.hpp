// UTF-8 helpers for the configuration readers and writers, following Go's rules: an invalid byte
// is one replacement character, surrogates and overlong forms are invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::config {

// Length of the valid UTF-8 sequence at the start of non-empty `s`; 0 when none starts there.
size_t Utf8SequenceLength(std::string_view s);

// Whether all of `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

// Appends code point `r` (at most U+10FFFF, no surrogate) in UTF-8.
void AppendUtf8(std::string& out, uint32_t r);

}  // namespace vesk::config
