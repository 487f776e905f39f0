#include "internal/common/helpers/rfc2047.hpp"

#include <gtest/gtest.h>

namespace vesk::common::helpers {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// The examples of RFC 2047 section 8, with the texts Python's
// str(email.header.make_header(email.header.decode_header(in))) gives for them.
TEST(Rfc2047Test, SectionEightExamples) {
  const Case cases[] = {
      // Python doubles the blank here (its chunk merging adds one after a us-ascii word); the
      // RFC, and this decoder, keep the text's one blank.
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld Jørn Simonsen <keld@dkuug.dk>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "André Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
       "    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      {"=?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>", "Olle Järnefors <ojarnef@admin.kth.se>"},
      {"=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?= <paf@nada.kth.se>", "Patrik Fältström <paf@nada.kth.se>"},
      // As a header reader hands it over, unfolded.
      {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
       "Nathaniel Borenstein <nsb@thumper.bellcore.com> (םולש ןב ילטפנ)"},
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRFC2047(c.in), c.out) << c.in;
}

TEST(Rfc2047Test, PassesAndRepair) {
  const Case cases[] = {
      // Nothing to decode: line breaks become blanks, "=" is left alone.
      {"plain\r\ntext a=b", "plain  text a=b"},
      {"what?q?nothing", "what?q?nothing"},
      // Encoded twice, decoded twice.
      {"=?utf-8?B?PT91dGYtOD9RP2NhZj1DMz1BOT89?=", "café"},
      // A base64 word broken by a folded line is joined again.
      {"=?UTF-8?B?SGVs\r\n bG8gd29y\r\n bGQ=?=", "Hello world"},
      // Missing base64 padding is tolerated.
      {"=?UTF-8?B?w6k?=", "é"},
      // Words that can not be decoded stay as they are.
      {"=?UTF-8?Q?bad=ZZ?= ok", "=?UTF-8?Q?bad=ZZ?= ok"},
      {"=?UTF-8*en?Q?a?=", "=?UTF-8*en?Q?a?="},
      {"=?/etc/passwd?Q?a?=", "=?/etc/passwd?Q?a?="},
      // Next to a decoded word they do too, and then the text's "=" makes it a parameter.
      {"=?x-unknown-cs?Q?a?= =?UTF-8?Q?=C3=A9?=", "=\"?x-unknown-cs?Q?a?= é\""},
      {"=?broken =?utf-8?q?x?=", "=\"?broken x\""},
      // Decoded text holding "=" comes back as a parameter with its value quoted.
      {"filename==?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=", "filename=\"résumé.pdf\""},
      {"=?UTF-8?Q?name=3D=22x=22?=", "name=\"x\""},
      {"=?UTF-8?Q?a=3Db?=", "a=\"b\""},
      // Other character sets through ICU.
      {"=?windows-1251?B?z/Do4uXy?=", "Привет"},
      {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"},
      {"=?us-ascii?Q?caf=E9?=", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRFC2047(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk::common::helpers
