// Messages the append benches deliver, shared so that their figures describe the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::bench {

// `line` repeated until the text holds at least `size` bytes.
inline std::string Lines(size_t size, std::string_view line) {
  std::string out;
  while (out.size() < size) out += line;
  return out;
}

// About `size` bytes: a quarter plain text, a quarter HTML and half a Base64 attachment in a
// multipart/mixed; four entities with header fields, two text parts, one leaf the texts skip.
inline std::string Multipart(size_t size, std::string_view subject, std::string_view messageId) {
  const std::string b = "=-=bench=-=";
  std::string m = "From: Ann <ann@bench.example>\r\nTo: bench@bench.example, Bob <bob@bench.example>\r\n"
                  "Cc: carol@bench.example\r\nSubject: ";
  m.append(subject).append("\r\nMessage-ID: <").append(messageId).append("@bench.example>\r\n");
  m += "Date: Mon, 7 Feb 1994 21:52:25 -0800\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  m += Lines(size / 4, "Plain text of the bench message, one line of it.\r\n") + "\r\n--" + b +
       "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>" +
       Lines(size / 4, "<p>Some <b>html</b> text of the message.</p>\r\n") + "</body></html>\r\n--" + b +
       "\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\n" +
       Lines(size / 2, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n") + "\r\n--" + b +
       "--\r\n";
  return m;
}

}  // namespace vesk::bench
