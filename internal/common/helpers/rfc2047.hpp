// Decoding of MIME encoded words (RFC 2047) in header texts and header parameter values.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common::helpers {

// Carriage returns and line feeds become blanks. Then, while the text holds "?Q?" or "?B?" (in
// any case), its encoded words are decoded, white space between two decoded words dropped; a pass
// that changes nothing is retried once on the text with encoded words broken by blanks joined
// again, and otherwise ends the loop (text encoded twice is decoded twice). When anything was
// decoded and the result holds "=", it comes back as the text before the first "=", "=" and the
// rest in double quotes (a quote added at each end where missing). A word with an unknown
// character set or bad encoding stays as it is.
std::string DecodeRFC2047(std::string_view text);

// One pass over `s`: each valid encoded word decoded on its own through the same character-set
// lookup, the white space between two decoded words dropped; a word with an unknown character
// set or bad encoding stays as written while its neighbours decode (RFC 2047 6.2).
std::string DecodeWords(std::string_view s);

}  // namespace vesk::common::helpers
