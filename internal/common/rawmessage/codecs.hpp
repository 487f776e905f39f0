// Transfer-encoding and character-set codecs of text bodies: undecoded body bytes to UTF-8 text
// and back.
#pragma once

#include <memory>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/stream.hpp"

namespace vesk::common::rawmessage {

// A stream of the UTF-8 text of `in`: the transfer encoding ("7bit", "8bit", "binary", "",
// "base64", "quoted-printable", any case) undone, then the character set converted (undecodable
// bytes become U+FFFD). An unknown encoding ("unhandled encoding %q") or character set
// ("charset %q: ...") gives `in` itself together with the error. Decoding errors in the data are
// read errors of the stream.
struct TextReaderResult {
  std::shared_ptr<Reader> reader;
  Error err;
};
TextReaderResult TextBodyReader(std::string_view encoding, std::string_view charset,
                                std::shared_ptr<Reader> in);

// A stream that takes UTF-8 text and writes it to `out` converted into the character set and
// then transfer-encoded (Base64 in 76-character CRLF lines; quoted-printable in text mode). The
// caller must Finish it after the last write; Finish does not close `out`, which must outlive
// the stream. A character that the character set cannot represent is a write error. On an
// unknown encoding or character set: no stream and the error.
Result<std::unique_ptr<FinishingOutput>> TextBodyWriter(std::string_view encoding,
                                                        std::string_view charset, Output& out);

// The transfer-encoding halves alone; used by the text codecs and by callers that want bytes.
Result<std::shared_ptr<Reader>> transferEncodingReader(std::string_view encoding,
                                                       std::shared_ptr<Reader> in);
Result<std::unique_ptr<FinishingOutput>> transferEncodingWriter(std::string_view encoding,
                                                                Output& out);

}  // namespace vesk::common::rawmessage
