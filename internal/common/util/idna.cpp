// Unicode form of an address's domain.

#include "internal/common/util/idna.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/punycode.hpp"

namespace vesk::common::util {

namespace {

// Whether `s` is empty or holds only Unicode white space.
bool IsBlank(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT advances i and sets c negative on ill-formed UTF-8, so such bytes count as not blank
    // and are left for the conversion to refuse.
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> IdnaAddressDomainToUnicode(std::string_view a) {
  const size_t lt = a.find('<');
  const size_t gt = a.find('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt != a.size() - 1 &&
      gt > lt) {
    // Narrowing the address itself means that the errors below quote only the text between the
    // brackets.
    a = a.substr(lt + 1, gt - lt - 1);
  }
  const size_t at = a.find('@');
  if (at == std::string_view::npos) return Fail(trace::Errorf("invalid email address: {}", a));
  const std::string_view local = a.substr(0, at);
  std::string_view domain = a.substr(at + 1);
  domain = domain.substr(0, domain.find('@'));
  if (IsBlank(domain)) return Fail(trace::Errorf("invalid email address: {}", a));

  // Going to ASCII first refuses malformed UTF-8 and "xn--" labels that do not decode; the second
  // step then gives Unicode labels for both spellings of the domain.
  auto ascii = DomainToASCII(domain);
  if (!ascii) return Fail(trace::Trace(ascii.error()));
  auto unicode = DomainToUnicode(*ascii);
  if (!unicode) return Fail(trace::Trace(unicode.error()));
  return std::string(local) + "@" + *unicode;
}

}  // namespace vesk::common::util
