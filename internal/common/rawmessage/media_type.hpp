// Media types with parameters (RFC 2045, RFC 2231): parsing and formatting.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/rawmessage/header.hpp"

namespace vesk::common::rawmessage {

// Parses "type/subtype; name=value ..." (a Content-Disposition value without a slash too): the
// type and the parameter names lower-cased, quoted values unquoted, RFC 2231 continuations and
// charset-tagged values joined and converted to UTF-8 (a value in an unknown character set is
// dropped); RFC 2047 words are left as they are. On a syntax error the type parsed so far
// (possibly empty), no parameters and an error ("mime: no media type", "mime: expected slash
// after first token", "mime: expected token after slash", "mime: unexpected content after media
// subtype", "mime: invalid media parameter", "mime: duplicate parameter name").
// Comments (RFC 2045 5.1, RFC 5322 3.2.2) are dropped first, see WithoutComments.
common::message::ParsedContentType ParseMediaType(std::string_view v);

// `v` with every comment outside quoted strings ("(...)", nested, with backslash escapes) made
// one blank; an unclosed comment runs to the end. `v` itself when it holds no "(".
std::string WithoutComments(std::string_view v);

// A structured field's single token (Content-Transfer-Encoding, a language tag): the value
// without its comments, blanks trimmed.
std::string FieldToken(std::string_view v);

// "type/subtype; name=value ..." with the type lower-cased, the parameters in name order, values
// that are not tokens quoted, and non-ASCII values in RFC 2231 form (utf-8''...). An invalid type
// or parameter name gives "".
std::string FormatMediaType(std::string_view mediaType, const Params& params);

}  // namespace vesk::common::rawmessage
