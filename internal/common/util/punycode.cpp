// Punycode as RFC 3492 section 6 gives it, with its overflow checks on 32-bit unsigned values.

#include "internal/common/util/punycode.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::util {

namespace {

// The encoder and the decoder must use the same values, which RFC 3492 fixes for Punycode; other
// values would give text that other implementations read differently.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();
constexpr char kDelimiter = '-';
constexpr std::string_view kAcePrefix = "xn--";

// Computes the bias for the next number from the size of the last one. The delta is damped, by 700
// the first time and by 2 later, and then raised by its share per code point. It is divided by 35
// while above 455, each division adding 36 to the bias.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

// The result lies between 1 and 26, so kBase - t is at least 10 and the callers can divide by it.
// Comparing before subtracting keeps the unsigned difference from wrapping.
uint32_t Threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The value of a digit, or kBase for a character that is none.
uint32_t DecodeDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  return kBase;
}

Error BadInput(std::string_view input) {
  return NewError(fmt::format("punycode: invalid input {}", format::Quote(input)));
}

Error Overflow() { return NewError("punycode: overflow"); }

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

Error InvalidLabel(std::string_view label) {
  return NewError(fmt::format("idna: invalid label {}", format::Quote(label)));
}

// Applies `convert` to every label between dots; empty labels stay empty.
template <typename Fn>
Result<std::string> EachLabel(std::string_view domain, Fn convert) {
  std::string out;
  while (true) {
    // Without a dot, substr takes the whole rest as the last label. A trailing dot leads to one
    // more round with an empty label, so "example." keeps its dot.
    const size_t dot = domain.find('.');
    auto label = convert(domain.substr(0, dot));
    if (!label) return Fail(label.error());
    out += *label;
    if (dot == std::string_view::npos) return out;
    out += '.';
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<std::string> PunycodeEncode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto b = static_cast<uint32_t>(out.size());
  if (b > 0) out += kDelimiter;
  // h counts the code points already written, and delta counts the steps the decoder must take
  // before the next insertion.
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias, h = b;
  while (h < input.size()) {
    uint32_t m = kMaxInt;
    // Finds the smallest code point not yet written. One exists because h is still below the input
    // size.
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Dividing instead of multiplying tests the next line for overflow without causing it.
    if (m - n > (kMaxInt - delta) / (h + 1)) return Fail(Overflow());
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // Each code point below n is already in the output and so is a position to step over; a
      // delta that wraps to 0 has overflowed.
      if (c < n && ++delta == 0) return Fail(Overflow());
      if (c != n) continue;
      uint32_t q = delta;
      // Writes delta as digits with a varying base, lowest first; a digit below its threshold ends
      // the number. For "Bücher" delta is 745: 745 gives 10 ("k") and leaves 21, 21 gives 21 ("v")
      // and leaves 0, and 0 ends it as "a", making "Bcher-kva".
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = Threshold(k, bias);
        if (q < t) break;
        out += EncodeDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += EncodeDigit(q);
      bias = Adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::u32string> PunycodeDecode(std::string_view input) {
  std::u32string out;
  const size_t last = input.rfind(kDelimiter);
  // With no delimiter, or one only at the very start, b is 0 and reading starts at the first
  // character. A leading "-" is then taken as a digit and refused.
  const size_t b = last == std::string_view::npos ? 0 : last;
  for (size_t j = 0; j < b; j++) {
    if (static_cast<unsigned char>(input[j]) >= 0x80) return Fail(BadInput(input));
    out.push_back(static_cast<char32_t>(input[j]));
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const uint32_t oldI = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return Fail(BadInput(input));
      const uint32_t digit = DecodeDigit(input[in++]);
      if (digit >= kBase) return Fail(BadInput(input));
      // Checked before the multiplication, so that i cannot wrap.
      if (digit > (kMaxInt - i) / w) return Fail(BadInput(input));
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return Fail(BadInput(input));
      w *= kBase - t;
    }
    const auto len = static_cast<uint32_t>(out.size() + 1);
    bias = Adapt(i - oldI, len, oldI == 0);
    // i holds both the advance of n and the insert position. For "Bcher-kva" i is 745 and len is
    // 6: 745 / 6 is 124, so n becomes 252 (ü), and the remainder 1 puts it after the "B".
    if (i / len > kMaxInt - n) return Fail(BadInput(input));
    n += i / len;
    i %= len;
    // Only Unicode scalar values can be written out as UTF-8.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return Fail(BadInput(input));
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // Steps past the inserted code point, where the next number starts counting.
    ++i;
  }
  return out;
}

Result<std::string> DomainToASCII(std::string_view domain) {
  return EachLabel(domain, [](std::string_view label) -> Result<std::string> {
    if (label.starts_with(kAcePrefix)) {
      // Decoding serves only as a check here; the label is returned as it was written.
      if (!PunycodeDecode(label.substr(kAcePrefix.size()))) return Fail(InvalidLabel(label));
      return std::string(label);
    }
    // An ASCII label must not reach the encoder, which would add a trailing "-" to it.
    if (IsASCII(label)) return std::string(label);
    auto points = DecodeUtf8(label);
    if (!points) return Fail(InvalidLabel(label));
    auto encoded = PunycodeEncode(*points);
    if (!encoded) return Fail(InvalidLabel(label));
    return std::string(kAcePrefix) + *encoded;
  });
}

Result<std::string> DomainToUnicode(std::string_view domain) {
  return EachLabel(domain, [](std::string_view label) -> Result<std::string> {
    if (!label.starts_with(kAcePrefix)) return std::string(label);
    auto points = PunycodeDecode(label.substr(kAcePrefix.size()));
    if (!points) return Fail(InvalidLabel(label));
    std::string out;
    // PunycodeDecode lets only Unicode scalar values through, so each one has a UTF-8 form.
    for (char32_t c : *points) AppendUtf8(out, c);
    return out;
  });
}

}  // namespace vesk::common::util
