// Standard-alphabet Base64 with padding (RFC 4648): a strict incremental decoder that skips CR
// and LF, and an encoder into CRLF-ended lines of 76 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::rawmessage {

class Base64Decoder {
public:
  // A lenient decoder (RFC 2045 6.8, for MIME bodies) skips every character outside the
  // alphabet, ignores what follows the padding, and drops an incomplete last quantum: it never
  // fails.
  explicit Base64Decoder(bool lenient = false) : lenient_(lenient) {}

  // Appends the decoded bytes of `in` to `out`. A character outside the alphabet (CR and LF are
  // skipped), data after the padding or a misplaced "=" is an error naming the offset; "="
  // after a whole last quantum is tolerated.
  Status Update(std::string_view in, std::string& out);
  // The end of input: an incomplete quantum is an error.
  Status Final();
  // The same, for a lenient decoder: the bytes that an incomplete last quantum of two or three
  // characters holds are appended to `out` (as if it were padded).
  Status Final(std::string& out);

private:
  Error corrupt() const;

  uint32_t acc_ = 0;
  int n_ = 0;        // sextets in acc_
  int pad_ = 0;      // "=" seen in the current quantum
  bool done_ = false;  // a padded quantum ended the data
  bool trailing_ = false;  // superfluous "=" after a whole quantum
  bool lenient_ = false;
  uint64_t offset_ = 0;
};

// The whole of `in` decoded (CR and LF skipped); an error as Base64Decoder.
Result<std::string> Base64Decode(std::string_view in);

// One Base64 text as a SASL response carries it: padding required, no line breaks, no "=" after
// the padding; in the URL-safe alphabet when it holds "-" or "_", else in the standard one. An
// error names the offset of the fault, never the input.
Result<std::string> Base64DecodeStrict(std::string_view in);

class Base64Encoder {
public:
  // Appends the encoding of `in` to `out`, a CRLF after every 76 characters.
  void Update(std::string_view in, std::string& out);
  // The last incomplete quantum with its padding, and a final CRLF when a line was started.
  void Final(std::string& out);

private:
  void put(char c, std::string& out);

  uint8_t held_[3] = {};
  int n_ = 0;
  int col_ = 0;
};

}  // namespace vesk::common::rawmessage
