// The mailbox table prefix.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/common/format/format.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::tools {

namespace unicode = common::helpers::unicode;

const Error ErrInvalidAddress = NewError("invalid mailbox address");

Status CheckAddress(std::string_view address) {
  const size_t at = address.find('@');
  // The tests run left to right, so `at + 1` is computed only for a position that was found. For
  // "a@" it is 2, equal to the size, and the address is refused.
  const bool valid = unicode::ValidString(address) && at != std::string_view::npos && at > 0 &&
                     at + 1 < address.size() && address.find('@', at + 1) == std::string_view::npos &&
                     std::ranges::none_of(address, [](char c) {
                       // Where char is signed, the bytes of a non-ASCII character are negative and
                       // would pass for control characters without this cast.
                       const auto u = static_cast<unsigned char>(c);
                       return u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == ',';
                     });
  if (valid) return {};
  // The message names the address in quoted form, and wrapping keeps ErrInvalidAddress as the
  // cause.
  return Fail(common::trace::Trace(WrapError(
      fmt::format("{}: {}", ErrInvalidAddress.Message(), common::format::Quote(address)), ErrInvalidAddress)));
}

std::string GetPrefix(std::string_view address) {
  // This normal form decides which tables a mailbox uses, so changing it would cut existing
  // mailboxes off from their tables.
  const std::string normal = unicode::ToLower(unicode::TrimSpace(address));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(normal.data(), normal.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    // No prefix rather than a wrong one: an empty prefix would name another mailbox's tables.
    common::noerrors::RaisePanic("sha1 digest of a mailbox address failed");
  }
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; i++) {
    // The padding keeps leading zeros: byte 0x0a gives "0a", so 20 bytes always make 40 digits.
    fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::tools
