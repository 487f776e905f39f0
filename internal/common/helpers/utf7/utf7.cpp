/*
 * Converts between UTF-8 and modified UTF-7 one item at a time, an item being a printable ASCII
 * character or a whole run of other characters held in one base64 segment. EncodeSegment and
 * DecodeSegment do the bit work, while the two Transform methods cut the input into items. An item
 * that does not fit, or whose end is not yet in the input, is left unwritten and the counts stop
 * before it, so the caller can repeat from there. TransformString drives either converter this
 * way, enlarging its buffer until the whole text is through.
 */
#include "internal/common/helpers/utf7/utf7.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::common::helpers::utf7 {

const Error ErrInvalidUTF7 = NewError("utf7: invalid UTF-7");
const Error ErrShortDst = NewError("transform: short destination buffer");
const Error ErrShortSrc = NewError("transform: short source buffer");

namespace {

// The standard base64 alphabet with "," in place of "/".
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// True for "&" as well, so both Transform methods have to single it out after this test.
bool IsDirect(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

int AlphabetIndex(char c) {
  const size_t pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// "&" + base64 of the run's UTF-16BE form, unpadded, + "-".
std::string EncodeSegment(std::string_view run) {
  std::string utf16;
  while (!run.empty()) {
    const unicode::Rune r = unicode::DecodeRune(run);
    run.remove_prefix(r.size);
    auto put = [&utf16](uint32_t unit) {
      utf16.push_back(static_cast<char>(unit >> 8));
      utf16.push_back(static_cast<char>(unit & 0xFF));
    };
    if (r.value > 0xFFFF) {
      // Characters above U+FFFF need two UTF-16 units. For U+1F600, v is 0xF600: its upper ten
      // bits 0x3D give 0xD83D and its lower ten 0x200 give 0xDE00.
      const uint32_t v = r.value - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(r.value);
    }
  }
  std::string out = "&";
  uint32_t acc = 0;
  int bits = 0;
  // Fewer than 6 bits wait between bytes, so old bits shifted out of the top of acc were already
  // written. For U+00E9 the bytes 00 E9 give the indexes 0 and 14 ("AO"), and the last four bits
  // 1001 are filled with zeros to 36 ("k").
  for (const char c : utf16) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  out.push_back('-');
  return out;
}

// The UTF-8 text of an encoded segment (the text between "&" and "-"), or nothing when the
// segment is invalid.
std::optional<std::string> DecodeSegment(std::string_view seg) {
  if (seg.empty() || seg.back() == '=') return std::nullopt;
  // Padding would be appended to complete the last quantum: one character can not be completed,
  // and any "=" of the segment itself stands before that padding, so it is misplaced.
  if (seg.size() % 4 == 1 || seg.find('=') != std::string_view::npos) return std::nullopt;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : seg) {
    const int v = AlphabetIndex(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits after the last whole byte are ignored.
  if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;

  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    auto unitAt = [&bytes](size_t k) {
      return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << 8 |
             static_cast<unsigned char>(bytes[k + 1]);
    };
    uint32_t cp = unitAt(i);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A low surrogate can not come first, and a high one needs another unit after it.
      if (cp > 0xDBFF || i + 2 >= bytes.size()) return std::nullopt;
      // Steps onto the second unit here; the loop's own step then passes it. 0xD83D and 0xDE00
      // join to 0x10000 + 0xF400 + 0x200 = 0x1F600.
      i += 2;
      const uint32_t low = unitAt(i);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0x20 && cp <= 0x7E) {
      return std::nullopt;  // printable ASCII must be written directly
    }
    unicode::AppendRune(out, cp);
  }
  return out;
}

bool Fits(std::span<char> dst, size_t w, size_t n) { return w + n <= dst.size(); }

// Does not check for room: call Fits for the same item first.
void Put(std::span<char> dst, size_t& w, std::string_view item) {
  std::copy(item.begin(), item.end(), dst.begin() + static_cast<std::ptrdiff_t>(w));
  w += item.size();
}

}  // namespace

TransformResult Encoder::Transform(std::span<char> dst, std::string_view src, bool atEOF) {
  size_t i = 0;
  size_t w = 0;
  while (i < src.size()) {
    std::string item;
    size_t next;
    const auto c = static_cast<unsigned char>(src[i]);
    if (IsDirect(c)) {
      item = c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
      next = i + 1;
    } else {
      size_t j = i + 1;
      while (j < src.size() && !IsDirect(static_cast<unsigned char>(src[j]))) ++j;
      // The run may go on in the next chunk, and its last character may be cut in half. Encoding
      // it now would yield two adjacent segments, which Decoder rejects.
      if (j == src.size() && !atEOF) return {w, i, ErrShortSrc};
      item = EncodeSegment(src.substr(i, j - i));
      next = j;
    }
    if (!Fits(dst, w, item.size())) return {w, i, ErrShortDst};
    Put(dst, w, item);
    i = next;
  }
  return {w, i, Error()};
}

TransformResult Decoder::Transform(std::span<char> dst, std::string_view src, bool atEOF) {
  size_t i = 0;
  size_t w = 0;
  while (i < src.size()) {
    const auto b = static_cast<unsigned char>(src[i]);
    if (!IsDirect(b)) return {w, i, ErrInvalidUTF7};
    if (b != '&') {
      if (!Fits(dst, w, 1)) return {w, i, ErrShortDst};
      dst[w++] = static_cast<char>(b);
      ascii_ = true;
      ++i;
      continue;
    }
    size_t dash = i + 1;
    while (dash < src.size() && src[dash] != '-') {
      if (src[dash] == '\r' || src[dash] == '\n') return {w, i, ErrInvalidUTF7};
      ++dash;
    }
    // A missing "-" is an error only when no more input can follow.
    if (dash == src.size()) return {w, i, atEOF ? ErrInvalidUTF7 : ErrShortSrc};

    // Stays "&" when nothing stands between "&" and "-". That counts as a direct character, so it
    // may separate two segments.
    std::string item(1, '&');
    bool segment = false;
    if (dash > i + 1) {
      if (!ascii_) return {w, i, ErrInvalidUTF7};  // two segments side by side
      auto text = DecodeSegment(src.substr(i + 1, dash - i - 1));
      if (!text) return {w, i, ErrInvalidUTF7};
      item = std::move(*text);
      segment = true;
    }
    // The state changes only with the item written, so that a call stopped for room can be
    // repeated from the same point.
    if (!Fits(dst, w, item.size())) return {w, i, ErrShortDst};
    Put(dst, w, item);
    ascii_ = !segment;
    i = dash + 1;
  }
  if (atEOF) ascii_ = true;
  return {w, i, Error()};
}

Result<std::string> TransformString(Transformer& t, std::string_view src, size_t initialRoom) {
  // Clears what an earlier, unfinished conversion left in the converter, such as a decoder's mark
  // that a segment came last.
  t.Reset();
  std::string out(initialRoom > 0 ? initialRoom : src.size() * 2 + 16, '\0');
  size_t w = 0;
  size_t c = 0;
  for (;;) {
    const TransformResult r =
        t.Transform(std::span<char>(out).subspan(w), src.substr(c), /*atEOF=*/true);
    w += r.written;
    c += r.consumed;
    if (!r.err) {
      if (c == src.size()) break;
      if (r.consumed == 0 && r.written == 0) return Fail(ErrShortSrc);  // no progress possible
      continue;
    }
    if (r.err == ErrShortDst) {
      // Resizing keeps the bytes written so far, and the next call goes on behind them at w. The
      // added 16 speeds up growth from tiny buffers: 1 becomes 18.
      out.resize(out.size() * 2 + 16);
      continue;
    }
    t.Reset();
    return Fail(r.err);
  }
  t.Reset();
  out.resize(w);
  return out;
}

}  // namespace vesk::common::helpers::utf7
