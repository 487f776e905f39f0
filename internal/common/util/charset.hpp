// Character-set detection of raw text and its conversion to UTF-8.
#pragma once

#include <unicode/ucnv.h>

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::util {

struct Utf8Conversion {
  std::string Text;     // the text in UTF-8, without NUL bytes or invalid sequences
  std::string Charset;  // the detected name, as the detector gives it; empty when none
  Error Err;            // traced; Text is empty then, Charset still set when one was detected
};

// Which recognisers of ICU's detector take part.
enum class Recognisers {
  All,
  // The best match that is not UTF-16 or UTF-32: for text that cannot be in a wide form, such
  // as header values (no NUL byte may stand there), where a few 8-bit bytes that nothing else
  // recognises are otherwise read as UTF-16; none is "charset not detected".
  NoWideForms,
};

// Detects the character set of the first 1024 bytes of `b` with the recognisers of ICU's
// detector (`which`) and converts all of `b` from it: UTF-8 is taken as it is; any other name
// selects its decoder by the labels of the WHATWG Encoding Standard (a name that is no label
// fails). Undecodable bytes become U+FFFD.
Utf8Conversion ToUtf8(std::string_view b, Recognisers which = Recognisers::All);

// ICU's to-Unicode callback that writes U+FFFD for every byte sequence a converter cannot decode
// (ICU's own substitution writes U+001A for some single bytes); install it with
// ucnv_setToUCallBack and a null context.
void SubstituteReplacementCharacter(const void* context, UConverterToUnicodeArgs* args,
                                    const char* codeUnits, int32_t length,
                                    UConverterCallbackReason reason, UErrorCode* err);

// `bytes` decoded by the encoding that a WHATWG label names.
Result<std::string> DecodeWithLabel(std::string_view label, std::string_view bytes);

}  // namespace vesk::common::util
