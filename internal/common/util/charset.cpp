// Charset detection with ICU's detector and decoding with ICU's converters selected through the
// WHATWG labels.

#include "internal/common/util/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"
#include "internal/common/util/whatwg_labels.hpp"

namespace vesk::common::util {

namespace {

// The cut may fall inside a multi-byte character, which matters only for detection, as the
// conversion reads the full text. The small size also keeps the cast to int32_t in Detect within
// range.
constexpr size_t kDetectionBytes = 1024;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct DetectorClose {
  void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};
struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

Error IcuError(std::string_view what, UErrorCode status) {
  return NewError(fmt::format("{}: {}", what, u_errorName(status)));
}

// The detected charset name of `head`; empty with an error when none is found.
Result<std::string> Detect(std::string_view head, Recognisers which) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorClose> detector(ucsdet_open(&st));
  if (U_FAILURE(st)) return Fail(IcuError("charset detection failed", st));
  // Some recognisers (EBCDIC Hebrew and Arabic) are off by default; all of them take part.
  UEnumeration* names = ucsdet_getAllDetectableCharsets(detector.get(), &st);
  if (U_SUCCESS(st)) {
    int32_t len = 0;
    while (const char* name = uenum_next(names, &len, &st)) {
      ucsdet_setDetectableCharset(detector.get(), name, true, &st);
    }
    uenum_close(names);
  }
  // ICU calls do nothing when the status they are given is already a failure. Clearing it here
  // lets detection go on with the default recognisers if switching on the others failed.
  st = U_ZERO_ERROR;
  // The detector keeps a pointer to the text and does not copy it, so `head` must stay valid until
  // the last query.
  ucsdet_setText(detector.get(), head.data(), static_cast<int32_t>(head.size()), &st);
  const UCharsetMatch* match = nullptr;
  if (which == Recognisers::All) {
    match = ucsdet_detect(detector.get(), &st);
  } else {
    // The detector cannot leave its UTF-16 and UTF-32 recognisers out (they also answer for
    // short 8-bit text that nothing else recognises): the best match of another name is taken.
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &st);
    // ICU orders the matches by falling confidence, so the first name that passes is the best one.
    // With UTF-16BE ahead of ISO-8859-1, the second is taken.
    for (int32_t i = 0; U_SUCCESS(st) && i < count && match == nullptr; ++i) {
      const char* n = ucsdet_getName(matches[i], &st);
      const std::string_view name = n == nullptr ? "" : n;
      if (!name.empty() && !name.starts_with("UTF-16") && !name.starts_with("UTF-32")) match = matches[i];
    }
  }
  if (U_FAILURE(st)) return Fail(IcuError("charset detection failed", st));
  // Finding no match is not a failure status in ICU, so it needs an error of its own.
  if (match == nullptr) return Fail(NewError("charset not detected"));
  const char* name = ucsdet_getName(match, &st);
  if (U_FAILURE(st) || name == nullptr) return Fail(IcuError("charset detection failed", st));
  // The match and its name belong to the detector, which closes on return; the caller gets a copy.
  return std::string(name);
}

Result<std::string> DecodeWithIcu(std::string_view converterName, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX))
    return Fail(NewError("text too long to convert"));
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> cnv(
      ucnv_open(std::string(converterName).c_str(), &st));
  if (U_FAILURE(st)) return Fail(IcuError(fmt::format("no converter for {}", converterName), st));
  // The callback must be in place before the length is measured, since its replacements count
  // towards that length.
  ucnv_setToUCallBack(cnv.get(), SubstituteReplacementCharacter, nullptr, nullptr, nullptr, &st);
  if (U_FAILURE(st)) return Fail(IcuError("conversion failed", st));
  const auto srcLen = static_cast<int32_t>(bytes.size());
  // With no buffer this call only measures. An overflow status is the normal outcome and not an
  // error; empty input gives length 0 without it.
  int32_t u16Len = ucnv_toUChars(cnv.get(), nullptr, 0, bytes.data(), srcLen, &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st))
    return Fail(IcuError("conversion failed", st));
  std::u16string u16(static_cast<size_t>(u16Len), u'\0');
  st = U_ZERO_ERROR;
  ucnv_reset(cnv.get());
  // The extra unit of capacity is the string's own terminator, where ICU writes its closing zero.
  // For "caf\xe9" in windows-1252 the length is 4 and the capacity 5.
  ucnv_toUChars(cnv.get(), u16.data(), u16Len + 1, bytes.data(), srcLen, &st);
  if (U_FAILURE(st)) return Fail(IcuError("conversion failed", st));

  int32_t u8Len = 0;
  st = U_ZERO_ERROR;
  // The same measure-then-write pair follows for UTF-8, where lengths differ: the 4 units of
  // "café" become 5 bytes. A surrogate without its partner becomes U+FFFD instead of failing the
  // conversion.
  u_strToUTF8WithSub(nullptr, 0, &u8Len, u16.data(), u16Len, 0xFFFD, nullptr, &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st))
    return Fail(IcuError("conversion failed", st));
  std::string out(static_cast<size_t>(u8Len), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), u8Len + 1, nullptr, u16.data(), u16Len, 0xFFFD, nullptr, &st);
  if (U_FAILURE(st)) return Fail(IcuError("conversion failed", st));
  return out;
}

std::string DecodeUserDefined(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative. They map to
  // U+F780 to U+F7FF: 0xFF gives 0xF780 + 0x7F = 0xF7FF. No byte is undecodable here.
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      AppendUtf8(out, 0xF780 + (b - 0x80));
    }
  }
  return out;
}

}  // namespace

// ICU's own substitution writes U+001A for some single bytes; the decoders of the standard write
// U+FFFD for every byte sequence they cannot decode.
void SubstituteReplacementCharacter(const void*, UConverterToUnicodeArgs* args, const char*,
                                    int32_t, UConverterCallbackReason reason, UErrorCode* err) {
  // Reasons beyond UCNV_IRREGULAR tell of a reset, close or clone of the converter; there is no
  // bad input to replace then.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // The status still held the decoding error when the callback was entered. Unless it is cleared
  // first, this write does nothing and the conversion stops.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

Result<std::string> DecodeWithLabel(std::string_view label, std::string_view bytes) {
  auto enc = WhatwgEncodingForLabel(label);
  if (!enc) return Fail(NewError(fmt::format("unsupported charset: {}", format::Quote(label))));
  if (enc->name == "replacement") {
    // The whole input becomes a single U+FFFD, however long it is, and empty input stays empty.
    return std::string(bytes.empty() ? "" : kReplacementCharacter);
  }
  if (enc->name == "x-user-defined") return DecodeUserDefined(bytes);
  // The UTF-16 decoders drop a byte order mark that matches them.
  if ((enc->name == "UTF-16LE" && bytes.starts_with("\xFF\xFE")) ||
      (enc->name == "UTF-16BE" && bytes.starts_with("\xFE\xFF"))) {
    // Left in place, the mark would be decoded as U+FEFF at the start of the text. The 6 bytes FF
    // FE 68 00 69 00 shrink to 4 and give "hi". A mark of the opposite byte order is not removed.
    bytes.remove_prefix(2);
  }
  return DecodeWithIcu(enc->icuConverter, bytes);
}

Utf8Conversion ToUtf8(std::string_view b, Recognisers which) {
  auto charset = Detect(b.substr(0, kDetectionBytes), which);
  if (!charset) return {"", "", trace::Trace(charset.error())};
  // The detector writes the name in capitals, hence the lower-casing. UTF-8 input skips the
  // converters and is only cleaned.
  if (AsciiLower(*charset) == "utf-8") return {CleanUtf8(b), *charset, Error()};
  auto text = DecodeWithLabel(*charset, b);
  // The detected name is returned even though decoding failed, so a caller can report which
  // charset was the obstacle.
  if (!text) return {"", *charset, trace::Trace(text.error())};
  // Decoded text is cleaned as well, because a NUL byte is valid input to a decoder and would
  // otherwise remain in the result.
  return {CleanUtf8(*text), *charset, Error()};
}

}  // namespace vesk::common::util
