// The line-fed message buffer: a message collected line by line as an SMTP session receives it,
// its header parsed once the empty line arrives, with its text parts decoded, re-encoded and the
// whole message rebuilt as bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/header.hpp"

namespace vesk::types {

// The line ending that ends the header and splits the input of WriteAll.
inline constexpr std::string_view lineDelimiter = "\r\n";

// A message being received. Not thread-safe: it belongs to the session that feeds it and then to
// the queue store that stores it.
class Payload {
public:
  // The decoded text parts of the message, with the media type of each (parallel lists).
  struct DecodedText {
    std::vector<std::string> Texts;
    std::vector<std::string> MediaTypes;
  };

  // Adds one line with its line ending. Until a line that is exactly CRLF the lines are header
  // lines; at that line the header is parsed (a refused header is the error: the fields before
  // the bad line are kept and the raw header lines are written back unchanged), and every later
  // line is body.
  Status WriteLine(std::string_view line);
  // Feeds `data` cut after every CRLF, the rest after the last one last, and returns the first
  // error (a refused header); the lines after a refused header are still fed, as body.
  Status WriteAll(std::string_view data);

  // The payload's own header: changes made through it are seen by every later operation.
  common::rawmessage::Header& GetHeader() { return headers; }
  const std::string& GetBody() const { return body; }
  void SetBody(std::string b) { body = std::move(b); }

  // The texts of the top-level text parts that are not attachments (of the message itself when
  // it is not multipart), decoded to UTF-8 and cleaned of NUL bytes and invalid UTF-8. An
  // unknown transfer encoding or character set, or a read error, is the (traced) error.
  Result<DecodedText> GetDecodedText();
  // Writes `texts` back, encoded, in place of the parts GetDecodedText returns, in order, and
  // makes the result the new body; `header` describes the current body (for a message that is
  // not multipart it is rewritten to say UTF-8 in 8 bits where it said 7 bits). Fewer texts than
  // such parts is an error. On any error the body and `header` stay as they were.
  Status SetEncodedText(const std::vector<std::string>& texts, common::rawmessage::Header& header);
  // The whole message: the header fields in header order (read fields as their raw bytes, added
  // fields formatted), an empty line and the body. Lines that never formed a parsed header (the
  // input ended before the empty line, or the header was refused) are written as they came. The
  // bytes stay valid until the next call or change of the payload. An added field that cannot be
  // formatted is the error.
  Result<std::string_view> GetFullPayload();
  // Empties the buffer, the header and the body; whether the header was complete is kept.
  void Destroy();

private:
  std::string buf;    // header lines as received, kept while no parsed header stands for them
  common::rawmessage::Header headers;
  std::string body;
  bool headersReaded = false;
  std::string full;   // the storage GetFullPayload reuses
};

// Prepares a text part's header for the UTF-8 `text` written in 8 bits: a
// Content-Transfer-Encoding that is absent, empty or "7bit" becomes "8bit", and the "charset"
// parameter becomes "UTF-8" (added only when absent and the text is not plain ASCII). Both fields
// are set on top of the header; parameter values that are not tokens are quoted.
void modifyHeadersforTextEncode(common::rawmessage::Header& h, std::string_view text);

}  // namespace vesk::types
