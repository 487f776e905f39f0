// UTF-8 decoding and cleaning on ICU's well-formedness rules.

#include "internal/common/util/utf8_text.hpp"

#include <unicode/utf8.h>

namespace vesk::common::util {

// U8_NEXT moves i past one character or one ill-formed sequence and makes c negative for the
// latter, so the first bad sequence discards everything decoded so far. A NUL is an ordinary
// character here.
std::optional<std::u32string> DecodeUtf8(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// A value without a UTF-8 form, such as a surrogate, sets error and leaves out unchanged.
void AppendUtf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, static_cast<size_t>(len));
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string CleanUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  // Runs of kept characters are copied at once; a NUL or an invalid sequence ends a run.
  int32_t run = 0;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // c is 0 for a NUL and negative for an ill-formed sequence.
    if (c > 0) continue;
    out.append(s.data() + run, static_cast<size_t>(start - run));
    // For "a\0b" the NUL at index 1 copies "a" and moves run to 2; the append after the loop adds
    // "b".
    run = i;
  }
  out.append(s.data() + run, static_cast<size_t>(n - run));
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vesk::common::util
