// The standard decoder of RFC 2047 encoded words in header-field text.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::rawmessage {

// `text` with its encoded words ("=?charset?B|Q?text?=", charset and encoding in any case)
// decoded to UTF-8 and the white space between two adjacent encoded words dropped. A malformed
// word stays as it is. Only UTF-8, ISO-8859-1 and US-ASCII are converted: an encoded word in any
// other character set gives the whole text undecoded and the error
// "mime: unhandled charset %q".
struct DecodedText {
  std::string Text;
  Error Err;
};
DecodedText DecodeHeader(std::string_view text);
// One encoded word; an error for a malformed word or an unhandled character set.
Result<std::string> DecodeWord(std::string_view word);

}  // namespace vesk::common::rawmessage
