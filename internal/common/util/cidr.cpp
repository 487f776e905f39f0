// Strict parsing and RFC 5952 printing of IP addresses and prefixes.

#include "internal/common/util/cidr.hpp"

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::util {

namespace {

Error AddrError(std::string_view s, std::string_view why) {
  return NewError(fmt::format("ParseAddr({}): {}", format::Quote(s), why));
}

Error PrefixError(std::string_view s, std::string_view why) {
  return NewError(fmt::format("ParsePrefix({}): {}", format::Quote(s), why));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields into out[0..3]; the reason of a failure otherwise.
std::string_view ParseIPv4Into(std::string_view s, uint8_t* out) {
  // The digit loop stops at the first character that is not a digit, and the code after it decides
  // whether that is a dot, the end or an error. Bytes of earlier fields are already in out when a
  // later one fails, so out has no meaning after a failure.
  int field = 0;
  size_t pos = 0;
  while (true) {
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      // A fourth digit is refused before it is added, so value stays at 999 or less and cannot
      // overflow. "0001" therefore gets this reason and not the one for leading zeros.
      if (pos - start == 3) return "IPv4 field has value >255";
      value = value * 10 + (s[pos] - '0');
      pos++;
    }
    if (pos == start) return "IPv4 field must have at least one digit";
    // A single "0" passes, while "01" and "00" do not.
    if (pos - start > 1 && s[start] == '0') return "IPv4 field has octet with leading zero";
    if (value > 255) return "IPv4 field has value >255";
    out[field++] = static_cast<uint8_t>(value);
    // Leaving here keeps pos just behind the fourth field, so the check after the loop refuses
    // whatever follows, as in "1.2.3.4.5".
    if (field == 4) break;
    if (pos >= s.size()) return "IPv4 address too short";
    if (s[pos] != '.') return "unexpected character";
    pos++;
  }
  if (pos != s.size()) return "IPv4 address too long";
  return {};
}

// RFC 4291 text without zone into out[0..15]; the reason of a failure otherwise.
std::string_view ParseIPv6Into(std::string_view s, uint8_t* out) {
  int ellipsis = -1;  // byte index where "::" stands
  int i = 0;
  // A leading "::" is taken off here because the loop wants a digit at the start of each field.
  // For "::" alone the loop does not run, i stays 0 and the expansion below fills all 16 bytes
  // with zeros.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (i < 16 && !s.empty()) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size() && HexValue(s[off]) >= 0) {
      // Four digits at most keep acc within 0xffff, which the two bytes written below can hold.
      if (off == 4) return "each colon-separated field must have at most 4 hex digits";
      acc = acc * 16 + static_cast<uint32_t>(HexValue(s[off]));
      off++;
    }
    if (off == 0) return "each colon-separated field must have at least one digit";
    // The digits were read as hex, but s has not been advanced, so the IPv4 parser reads the same
    // field again as decimal. It takes all the remaining text, so nothing can follow the embedded
    // address.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the IPv4 part must start at byte 12, after six fields. With "::" it may come
      // earlier, since the expansion moves it to the end.
      if (ellipsis < 0 && i != 12) return "embedded IPv4 address must replace the final 2 fields";
      if (i + 4 > 16) return "too many hex fields to fit an embedded IPv4 at the end";
      if (auto why = ParseIPv4Into(s, out + i); !why.empty()) return why;
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<uint8_t>(acc >> 8);
    out[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    // When all 16 bytes are filled, any text left over stays in s and is refused after the loop.
    if (s.empty() || i == 16) break;
    if (s[0] != ':') return "unexpected character, want colon";
    s.remove_prefix(1);
    // "1:" fails here, but "1::" passes: its second colon is consumed below and the loop then ends
    // on empty text.
    if (s.empty()) return "colon must be followed by more characters";
    if (s[0] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = i;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return "trailing garbage after address";
  if (i < 16) {
    if (ellipsis < 0) return "address string too short";
    // The fields after "::" move to the end and the gap is zeroed. For "1::2", i is 4 and ellipsis
    // is 2, so n is 12: bytes 2 and 3 go to 14 and 15, then bytes 2 to 13 are cleared. Copying
    // runs from the top down so that overlapping ranges do not overwrite bytes still to be moved.
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) out[j + n] = out[j];
    for (int j = ellipsis; j < ellipsis + n; j++) out[j] = 0;
  } else if (ellipsis >= 0) {
    // Eight written fields leave nothing for "::" to stand for, as in "1:2:3:4:5:6:7::8".
    return "the :: must expand to at least one field of zeros";
  }
  return {};
}

std::string FormatIPv4(std::span<const uint8_t> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

bool IPAddr::Is4In6() const {
  // ParseAddr stores IPv4 addresses with the same ff ff bytes in front, so the bytes alone cannot
  // tell the two kinds apart.
  if (is4_) return false;
  for (int i = 0; i < 10; i++) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// The span points into this object, so it must not outlive the address.
std::span<const uint8_t> IPAddr::Bytes() const {
  return is4_ ? std::span<const uint8_t>(bytes_).subspan(12) : std::span<const uint8_t>(bytes_);
}

std::string IPAddr::String() const {
  if (is4_) return FormatIPv4(Bytes());
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + FormatIPv4(std::span<const uint8_t>(bytes_).subspan(12));
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; g++)
      groups[g] = static_cast<uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int bestStart = -1, bestLen = 1;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        g++;
        continue;
      }
      int end = g;
      while (end < 8 && groups[end] == 0) end++;
      // Starting bestLen at 1 keeps a lone zero group as "0", and the strict comparison keeps the
      // earlier of equal runs: 2001:db8:0:0:1:0:0:1 is printed as "2001:db8::1:0:0:1".
      if (end - g > bestLen) {
        bestStart = g;
        bestLen = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8; g++) {
      if (g == bestStart) {
        out += "::";
        // The loop's own g++ makes the last step past the run.
        g += bestLen - 1;
        continue;
      }
      // No colon is added after "::", which already separates the groups.
      if (!out.empty() && !out.ends_with(':')) out += ':';
      out += fmt::format("{:x}", groups[g]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  // Once the families match, both byte spans have the same length, which the loop below relies on.
  if (!ip.Zone().empty() || ip.Is4() != addr_.Is4()) return false;
  const auto a = addr_.Bytes();
  const auto b = ip.Bytes();
  int bits = bits_;
  // Whole bytes are compared first, then the remaining high bits. For a /20 the masks are ff, ff
  // and f0; for a /0 the loop does not run and every address of the family without a zone matches.
  for (size_t i = 0; bits > 0; i++, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr_.String(), bits_); }

Result<IPAddr> ParseAddr(std::string_view s) {
  IPAddr ip;
  if (s.empty()) return Fail(AddrError(s, "missing IPv6 address"));
  const size_t colon = s.find(':');
  const size_t dot = s.find('.');
  if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
    ip.is4_ = true;
    ip.bytes_[10] = ip.bytes_[11] = 0xff;
    if (auto why = ParseIPv4Into(s, ip.bytes_.data() + 12); !why.empty())
      return Fail(AddrError(s, why));
    return ip;
  }
  if (colon == std::string_view::npos) return Fail(AddrError(s, "unable to parse IP"));
  std::string_view text = s;
  // The zone is cut off before parsing, because the IPv6 parser does not know "%". Errors still
  // quote the whole input.
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    ip.zone_ = std::string(s.substr(pct + 1));
    text = s.substr(0, pct);
    if (ip.zone_.empty()) return Fail(AddrError(s, "zone must be a non-empty string"));
    if (ip.zone_.find('%') != std::string::npos) return Fail(AddrError(s, "zone must not hold %"));
  }
  if (auto why = ParseIPv6Into(text, ip.bytes_.data()); !why.empty())
    return Fail(AddrError(s, why));
  return ip;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(PrefixError(s, "no '/'"));
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return Fail(PrefixError(s, addr.error().Message()));
  if (!addr->Zone().empty())
    return Fail(PrefixError(s, "IPv6 zones cannot be present in a prefix"));
  const std::string_view bitsText = s.substr(slash + 1);
  // At most three characters keep bits at 999 or less, so the sum below cannot overflow. "0" is
  // accepted and "08" is not.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return Fail(PrefixError(s, "bad bits after slash: " + format::Quote(bitsText)));
  }
  int bits = 0;
  for (char c : bitsText) {
    if (!IsDigit(c))
      return Fail(PrefixError(s, "bad bits after slash: " + format::Quote(bitsText)));
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->Is4() ? 32 : 128)) return Fail(PrefixError(s, "prefix length out of range"));
  IPPrefix p;
  p.addr_ = std::move(*addr);
  p.bits_ = bits;
  return p;
}

Result<IPPrefix> GetCIDRPrefix(std::string_view t) {
  if (t.find('/') != std::string_view::npos) return ParsePrefix(t);
  auto addr = ParseAddr(t);
  if (!addr) return Fail(trace::Trace(addr.error()));
  return ParsePrefix(std::string(t) + (addr->Is4() ? "/32" : "/128"));
}

}  // namespace vesk::common::util
