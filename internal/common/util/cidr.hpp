// IP addresses and prefixes in their strict textual forms, and the prefix of an access setting.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::util {

// An IPv4 or IPv6 address; an IPv6 address may carry a zone.
class IPAddr {
public:
  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  const std::string& Zone() const { return zone_; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const uint8_t> Bytes() const;
  // Dotted decimal, or RFC 5952 text ("::ffff:a.b.c.d" for mapped addresses) with "%zone".
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

private:
  friend Result<IPAddr> ParseAddr(std::string_view s);
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the last four
  bool is4_ = false;
  std::string zone_;
};

// An address with a prefix length. The address is kept as written: bits below the prefix length
// are not cleared.
class IPPrefix {
public:
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // Whether `ip` lies in the prefix: same family (a mapped IPv6 address is IPv6), no zone, and the
  // first Bits() bits equal.
  bool Contains(const IPAddr& ip) const;
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

private:
  friend Result<IPPrefix> ParsePrefix(std::string_view s);
  IPAddr addr_;
  int bits_ = 0;
};

// IPv4 as four decimal numbers 0 to 255 without leading zeros; IPv6 as RFC 4291 gives it, with
// an optional non-empty zone after "%". No surrounding white space.
Result<IPAddr> ParseAddr(std::string_view s);
// An address, "/", and a decimal prefix length without sign or leading zeros, at most 32 for
// IPv4 and 128 for IPv6. A zone is refused.
Result<IPPrefix> ParsePrefix(std::string_view s);

// The prefix that an access setting names: a prefix as ParsePrefix reads it (its errors returned
// as they are), or a bare address as a /32 (IPv4) or /128 (IPv6, mapped addresses included)
// prefix; an address that does not parse is a traced error, one with a zone an error of
// ParsePrefix.
Result<IPPrefix> GetCIDRPrefix(std::string_view t);

}  // namespace vesk::common::util
