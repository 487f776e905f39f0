// Mail addresses with internationalised domains shown in Unicode form.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::util {

// The address with its domain in Unicode form: an address in angle brackets ("Name <a@b>") is
// taken from between them; the local part is kept as written; the domain (the text after the
// first "@" up to a second one) goes through plain IDNA to ASCII and back, so "xn--" labels are
// decoded and must be valid. "invalid email address: %s" (traced) without a non-blank domain.
Result<std::string> IdnaAddressDomainToUnicode(std::string_view address);

}  // namespace vesk::common::util
