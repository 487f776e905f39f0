// Punycode (RFC 3492) and the plain IDNA conversion of domain names built on it: labels with
// non-ASCII characters become "xn--" labels and back, with no mapping, case folding,
// normalisation or length check.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::util {

// The Punycode form of a label's code points (basic code points kept as they are, then "-" when
// there are any, then the encoded rest in lower case).
Result<std::string> PunycodeEncode(std::u32string_view input);
// The code points that a Punycode text stands for; digits are read in either case.
Result<std::u32string> PunycodeDecode(std::string_view input);

// The domain (UTF-8) with each label holding non-ASCII characters replaced by "xn--" and its
// Punycode form. A label that already begins with "xn--" must decode.
Result<std::string> DomainToASCII(std::string_view domain);
// The domain with each "xn--" label replaced by the UTF-8 text it stands for.
Result<std::string> DomainToUnicode(std::string_view domain);

}  // namespace vesk::common::util
