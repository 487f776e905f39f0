// Whole IMAP mailbox names between UTF-8 and modified UTF-7.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common::helpers {

// The name in modified UTF-7; "" on any error.
std::string ToImap4Utf7(std::string_view utf8);
// The name in UTF-8; "" on any error, so an invalid name reads as empty.
std::string FromImap4Utf7(std::string_view utf7);

}  // namespace vesk::common::helpers
