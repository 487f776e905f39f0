// Message 12 of RFC 3501's example session, rebuilt for the tests: its header
// as the example's BODY[HEADER] shows it (342 bytes) and a body of 92 lines in 3028 bytes.
#pragma once

#include <string>

namespace vesk::plugins::mailstorage::imap::testdata {

inline const std::string kMessage12Header =
    "Date: Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\r\n"
    "From: Terry Gray <gray@cac.washington.edu>\r\n"
    "Subject: IMAP4rev1 WG mtg summary and minutes\r\n"
    "To: imap@cac.washington.edu\r\n"
    "cc: minutes@CNRI.Reston.VA.US, John Klensin <KLENSIN@MIT.EDU>\r\n"
    "Message-Id: <B27397-0100000@cac.washington.edu>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: TEXT/PLAIN; CHARSET=US-ASCII\r\n"
    "\r\n";

inline std::string Message12() {
  std::string body;
  for (int i = 0; i < 92; ++i) body += std::string(i < 84 ? 31 : 30, 'x') + "\r\n";
  return kMessage12Header + body;
}

}  // namespace vesk::plugins::mailstorage::imap::testdata
