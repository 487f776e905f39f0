// Character sets of text bodies: the package's table, then the IANA registry, then the WHATWG
// labels, with ICU converters to and from UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/stream.hpp"

namespace vesk::common::rawmessage {

// The ICU converter name for a character-set name: the lower-cased name in the package's table;
// else the name (trimmed) among ICU's IANA names and aliases, then "cs" + name there; else a
// WHATWG encoding label. An unknown name gives "charset %q: %v" with the last lookup's error; a
// name known without a converter gives "charset %q: unsupported charset".
Result<std::string> LookupCharset(std::string_view name);

// A reader of UTF-8 text converted from the character set of `in` (undecodable bytes become
// U+FFFD); lookup errors as LookupCharset.
Result<std::shared_ptr<Reader>> bodyReader(std::string_view charset, std::shared_ptr<Reader> in);
// `bytes` of the character set as UTF-8 (undecodable bytes become U+FFFD).
Result<std::string> DecodeCharset(std::string_view charset, std::string_view bytes);

// An output converting UTF-8 text into the character set; Finish writes what the converter still
// holds (such as ISO-2022-JP's closing escape) and finishes `out` when it is a FinishingOutput.
// A character the set cannot represent is a write error.
Result<std::unique_ptr<FinishingOutput>> bodyWriter(std::string_view charset,
                                                    std::unique_ptr<FinishingOutput> out);

}  // namespace vesk::common::rawmessage
