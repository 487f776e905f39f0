// Base64 coding of the transfer encodings and of encoded words.

#include "internal/common/rawmessage/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace vesk::common::rawmessage {

namespace {

// Turns Base64 text into bytes and back through one alphabet string, from which the reverse table
// is computed at compile time. Decoder and encoder both keep a partly filled quantum between
// Update calls, so input may be split anywhere, and Final has to come last to settle what is still
// held. Base64Decode runs a strict decoder over a whole text; Base64DecodeStrict first refuses
// some forms which that decoder would accept, then hands the text on.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineLength = 76;

// Maps a byte value to its sextet, or to -1 outside the alphabet; the decoder tests the sign, so
// the element type must stay signed.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

}  // namespace

Error Base64Decoder::corrupt() const {
  return NewError(fmt::format("illegal base64 data at input byte {}", offset_));
}

Result<std::string> Base64DecodeStrict(std::string_view in) {
  const auto bad = [](size_t at) {
    return Fail(NewError(fmt::format("illegal base64 data at input byte {}", at)));
  };
  const bool urlSafe = in.find_first_of("-_") != std::string_view::npos;
  std::string text(in);
  for (size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    // Base64Decode would skip line breaks, so they have to be refused here.
    if (c == '\r' || c == '\n') return bad(i);
    if (urlSafe) {
      if (c == '+' || c == '/') return bad(i);
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
  }
  if (const size_t pad = text.find('='); pad != std::string::npos) {
    // Padding only ends the last quantum: "==" or "=" at the very end.
    const size_t tail = text.find_first_not_of('=', pad);
    if (tail != std::string::npos) return bad(tail);
    // Rejects a third "=": "QUJD====" has its first at 4, so the error names 6.
    if (text.size() % 4 == 0 && pad + 2 < text.size()) return bad(pad + 2);
  }
  // The offset is the start of the incomplete quantum: 6 characters give 4. With whole quanta and
  // at most two "=", the decoder's tolerance for extra padding no longer comes into play.
  if (text.size() % 4 != 0) return bad(text.size() / 4 * 4);
  return Base64Decode(text);
}

Status Base64Decoder::Update(std::string_view in, std::string& out) {
  const size_t start = out.size();
  // Room for the worst case: three sextets held from the last call and one new character complete
  // a quantum of 3 bytes although in.size() / 4 is 0. The surplus is cut off at the end.
  out.resize(start + in.size() / 4 * 3 + 3);
  char* dst = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t size = in.size();
  Status st;
  for (size_t i = 0; i < size;) {
    // Whole quanta of alphabet characters go four at a time.
    if (n_ == 0 && pad_ == 0 && !done_ && i + 4 <= size) {
      int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]], d = kTable[p[i + 3]];
      // A single -1 makes the whole OR negative. "QUJD" gives 16, 20, 9 and 3, so v is 0x414243,
      // "ABC".
      if ((a | b | c | d) >= 0) {
        uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                     static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        *dst++ = static_cast<char>(v >> 16);
        *dst++ = static_cast<char>(v >> 8);
        *dst++ = static_cast<char>(v);
        i += 4;
        offset_ += 4;
        continue;
      }
    }
    const char c = static_cast<char>(p[i++]);
    if (c == '\r' || c == '\n') {
      ++offset_;
      continue;
    }
    if (lenient_ && (done_ || (c != '=' && kTable[static_cast<unsigned char>(c)] < 0))) {
      ++offset_;
      continue;
    }
    if (c == '=' && n_ == 0 && pad_ == 0 && offset_ > 0 && (!done_ || trailing_)) {
      // Superfluous padding after a whole quantum at the end of the data is tolerated, as
      // common decoders (Python's b64decode with validate=True among them) do.
      done_ = trailing_ = true;
      ++offset_;
      continue;
    }
    if (done_) {
      st = Fail(corrupt());
      break;
    }
    if (c == '=') {
      // Padding completes a quantum of two or three sextets.
      if (n_ + pad_ < 2) {
        if (lenient_) {
          ++offset_;
          continue;
        }
        st = Fail(corrupt());
        break;
      }
      ++pad_;
      if (n_ + pad_ == 4) {
        // Two sextets are 12 bits with 4 of filler, three are 18 bits with 2. n_ keeps its value
        // afterwards, which makes a further "=" an error in strict mode.
        if (n_ == 2) {
          *dst++ = static_cast<char>(acc_ >> 4);
        } else {
          *dst++ = static_cast<char>(acc_ >> 10);
          *dst++ = static_cast<char>(acc_ >> 2);
        }
        done_ = true;
      }
      ++offset_;
      continue;
    }
    int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0 || pad_ > 0) {
      if (lenient_) {
        ++offset_;
        continue;
      }
      st = Fail(corrupt());
      break;
    }
    acc_ = acc_ << 6 | static_cast<uint32_t>(v);
    if (++n_ == 4) {
      *dst++ = static_cast<char>(acc_ >> 16);
      *dst++ = static_cast<char>(acc_ >> 8);
      *dst++ = static_cast<char>(acc_);
      acc_ = 0;
      n_ = 0;
    }
    ++offset_;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return st;
}

Status Base64Decoder::Final(std::string& out) {
  if (lenient_ && !done_ && pad_ == 0) {
    if (n_ == 2) out += static_cast<char>(acc_ >> 4);
    if (n_ == 3) {
      out += static_cast<char>(acc_ >> 10);
      out += static_cast<char>(acc_ >> 2);
    }
    // Clearing the quantum lets a reader call this again at the end without getting the bytes
    // twice.
    acc_ = 0;
    n_ = 0;
  }
  return Final();
}

Status Base64Decoder::Final() {
  if (lenient_) return {};
  if ((n_ != 0 || pad_ != 0) && !done_) return Fail(corrupt());
  return {};
}

Result<std::string> Base64Decode(std::string_view in) {
  Base64Decoder d;
  std::string out;
  if (auto st = d.Update(in, out); !st) return Fail(st.error());
  if (auto st = d.Final(); !st) return Fail(st.error());
  return out;
}

void Base64Encoder::put(char c, std::string& out) {
  // The break is written only when another character follows, so 57 bytes, which fill exactly 76
  // characters, get a single CRLF, from Final.
  if (col_ == kLineLength) {
    out += "\r\n";
    col_ = 0;
  }
  out += c;
  ++col_;
}

void Base64Encoder::Update(std::string_view in, std::string& out) {
  for (char c : in) {
    held_[n_++] = static_cast<uint8_t>(c);
    if (n_ < 3) continue;
    uint32_t v = uint32_t{held_[0]} << 16 | uint32_t{held_[1]} << 8 | held_[2];
    put(kAlphabet[v >> 18], out);
    put(kAlphabet[(v >> 12) & 63], out);
    put(kAlphabet[(v >> 6) & 63], out);
    put(kAlphabet[v & 63], out);
    n_ = 0;
  }
}

void Base64Encoder::Final(std::string& out) {
  if (n_ > 0) {
    // held_[1] may still hold a byte of an earlier quantum, so it counts only when n_ is 2. One
    // byte 0x41 becomes "QQ==".
    uint32_t v = uint32_t{held_[0]} << 16 | (n_ > 1 ? uint32_t{held_[1]} << 8 : 0);
    put(kAlphabet[v >> 18], out);
    put(kAlphabet[(v >> 12) & 63], out);
    put(n_ > 1 ? kAlphabet[(v >> 6) & 63] : '=', out);
    put('=', out);
    n_ = 0;
  }
  if (col_ > 0) out += "\r\n";
  col_ = 0;
}

}  // namespace vesk::common::rawmessage
