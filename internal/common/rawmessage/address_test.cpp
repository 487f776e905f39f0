// Address lists: Go 1.19's net/mail TestAddressParsing and TestAddressParsingError tables
// (golang-1.19-src, message_test.go) run through ParseAddressList, rows where this parser differs
// kept with their result changed and a comment; then the parser's own edge cases and the
// normalisation of loosely written lists.

#include "internal/common/rawmessage/address.hpp"

#include <gtest/gtest.h>

namespace vesk::common::rawmessage {
namespace {

using namespace std::string_literals;

struct listCase {
  std::string in;
  std::vector<Address> want;  // used when err is empty
  std::string err;            // the whole error text
};

void check(const listCase& c) {
  auto got = ParseAddressList(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  } else {
    ASSERT_FALSE(got) << c.in << " parsed into " << got->size() << " addresses";
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
}

TEST(AddressListTest, GoAddressParsing) {
  const listCase cases[] = {
      {"jdoe@machine.example", {{"", "jdoe@machine.example"}}, ""},
      {"John Doe <jdoe@machine.example>", {{"John Doe", "jdoe@machine.example"}}, ""},
      {R"("Joe Q. Public" <john.q.public@example.com>)", {{"Joe Q. Public", "john.q.public@example.com"}}, ""},
      {R"("John (middle) Doe" <jdoe@machine.example>)", {{"John (middle) Doe", "jdoe@machine.example"}}, ""},
      {"John (middle) Doe <jdoe@machine.example>", {{"John (middle) Doe", "jdoe@machine.example"}}, ""},
      {"John !@M@! Doe <jdoe@machine.example>", {{"John !@M@! Doe", "jdoe@machine.example"}}, ""},
      {R"("John <middle> Doe" <jdoe@machine.example>)", {{"John <middle> Doe", "jdoe@machine.example"}}, ""},
      {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
       {{"Mary Smith", "mary@x.test"}, {"", "jdoe@example.org"}, {"Who?", "one@y.test"}}, ""},
      {R"(<boss@nil.test>, "Giant; \"Big\" Box" <sysservices@example.net>)",
       {{"", "boss@nil.test"}, {R"(Giant; "Big" Box)", "sysservices@example.net"}}, ""},
      {"Joe Q. Public <john.q.public@example.com>", {{"Joe Q. Public", "john.q.public@example.com"}}, ""},
      {"group1: groupaddr1@example.com;", {{"", "groupaddr1@example.com"}}, ""},
      {"empty group: ;", {}, ""},
      {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
       {{"Ed Jones", "c@a.test"}, {"", "joe@where.test"}, {"John", "jdoe@one.test"}}, ""},
      // obs-addr-list: empty entries are not skipped. The leading ", " becomes part of a phrase
      // (a permissive atom takes commas) and the trailing comma leaves no address.
      {" , joe@where.test,,John <jdoe@one.test>,", {}, "mail: no address"},
      // Here the last entry is a lone ",", a phrase with no angle address after it.
      {" , joe@where.test,,John <jdoe@one.test>,,", {}, "mail: no angle-addr"},
      {"Group1: <addr1@example.com>;, Group 2: addr2@example.com;, John <addr3@example.com>",
       {{"", "addr1@example.com"}, {"", "addr2@example.com"}, {"John", "addr3@example.com"}}, ""},
      {"=?iso-8859-1?q?J=F6rg_Doe?= <joerg@example.com>", {{"Jörg Doe", "joerg@example.com"}}, ""},
      {"=?us-ascii?q?J=6Frg_Doe?= <joerg@example.com>", {{"Jorg Doe", "joerg@example.com"}}, ""},
      {"=?utf-8?q?J=C3=B6rg_Doe?= <joerg@example.com>", {{"Jörg Doe", "joerg@example.com"}}, ""},
      {"=?utf-8?q?J=C3=B6rg?=  =?utf-8?q?Doe?= <joerg@example.com>", {{"JörgDoe", "joerg@example.com"}}, ""},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", {{"André Pirard", "PIRARD@vm1.ulg.ac.be"}}, ""},
      {"=?ISO-8859-1?B?SvZyZw==?= <joerg@example.com>", {{"Jörg", "joerg@example.com"}}, ""},
      {"=?UTF-8?B?SsO2cmc=?= <joerg@example.com>", {{"Jörg", "joerg@example.com"}}, ""},
      {"Asem H. <noreply@example.com>", {{"Asem H.", "noreply@example.com"}}, ""},
      {R"("Gø Pher" <gopher@example.com>)", {{"Gø Pher", "gopher@example.com"}}, ""},
      {"µ <micro@example.com>", {{"µ", "micro@example.com"}}, ""},
      {"Micro <µ@example.com>", {{"Micro", "µ@example.com"}}, ""},
      {"Micro <micro@µ.example.com>", {{"Micro", "micro@µ.example.com"}}, ""},
      {R"("" <emptystring@example.com>)", {{"", "emptystring@example.com"}}, ""},
      {"<cfws@example.com> (CFWS (cfws))  (another comment)", {{"", "cfws@example.com"}}, ""},
      {"<cfws@example.com> ()  (another comment), <cfws2@example.com> (another)",
       {{"", "cfws@example.com"}, {"", "cfws2@example.com"}}, ""},
      {"john@example.com (John Doe)", {{"John Doe", "john@example.com"}}, ""},
      {"John Doe <john@example.com> (Joey)", {{"John Doe", "john@example.com"}}, ""},
      {"john@example.com(John Doe)", {{"John Doe", "john@example.com"}}, ""},
      {"asjo@example.com (Adam =?utf-8?Q?Sj=C3=B8gren?=)", {{"Adam Sjøgren", "asjo@example.com"}}, ""},
      {"asjo@example.com (Adam\t=?utf-8?Q?Sj=C3=B8gren?=)", {{"Adam Sjøgren", "asjo@example.com"}}, ""},
      {"asjo@example.com (Adam =?utf-8?Q?Sj=C3=B8gren?= (Debian))",
       {{"Adam Sjøgren (Debian)", "asjo@example.com"}}, ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(AddressListTest, GoAddressParsingError) {
  const std::string halfSurrogate = "\xed\xa0\x80";
  const listCase cases[] = {
      // Display names are decoded by the tolerant decoder, which knows ISO-8859-2.
      {"=?iso-8859-2?Q?Bogl=E1rka_Tak=E1cs?= <unknown@gmail.com>",
       {{"Boglárka Takács", "unknown@gmail.com"}}, ""},
      // Go's single-address form refuses a second address; as a list it lacks the comma.
      {"a@gmail.com b@gmail.com", {}, "mail: expected comma"},
      {halfSurrogate + " <micro@example.net>", {},
       R"(mail: missing word in phrase: mail: invalid utf-8 in address: "\xed\xa0\x80 <micro@example.net>")"},
      {"\"" + halfSurrogate + "\" <half-surrogate@example.com>", {},
       R"(mail: missing word in phrase: mail: invalid utf-8 in quoted-string: "\"\xed\xa0\x80\" <half-surrogate@example.com>")"},
      {"\"\\\x80\" <escaped-invalid-unicode@example.net>", {},
       R"(mail: missing word in phrase: mail: invalid utf-8 in quoted-string: "\"\\\x80\" <escaped-invalid-unicode@example.net>")"},
      {"\"\0\" <null@example.net>"s, {},
       R"(mail: missing word in phrase: mail: bad character in quoted-string: '\x00')"},
      {"\"\\\0\" <escaped-null@example.net>"s, {},
       R"(mail: missing word in phrase: mail: bad character in quoted-string: '\x00')"},
      {"John Doe", {}, "mail: no angle-addr"},
      {"<jdoe#machine.example>", {}, "mail: missing @ in addr-spec"},
      {"John <middle> Doe <jdoe@machine.example>", {}, "mail: missing @ in addr-spec"},
      {"cfws@example.com (", {}, "mail: misformatted parenthetical comment"},
      // "empty group: ;" and a group of two are errors of Go's single-address form only; both
      // are lists here (the first is in the table above).
      {"group: first@example.com, second@example.com;",
       {{"", "first@example.com"}, {"", "second@example.com"}}, ""},
      {"root group: embed group: null@example.com;", {}, "mail: no angle-addr"},
      {"group not closed: null@example.com", {}, "mail: expected comma"},
      {"john.doe", {}, "mail: missing '@' or angle-addr"},
      {"john.doe@", {}, "mail: no angle-addr"},
      {"John Doe@foo.bar", {}, "mail: no angle-addr"},
  };
  for (const auto& c : cases) check(c);
}

TEST(AddressListTest, ParserEdgeCases) {
  const listCase cases[] = {
      // A group yields its members without the group's name.
      {"Team: a@x.test, B <b@y.test>;", {{"", "a@x.test"}, {"B", "b@y.test"}}, ""},
      {"Nobody: ; c@z.test", {}, "mail: expected comma"},
      {"Nobody: ;, c@z.test", {{"", "c@z.test"}}, ""},
      // Once the addr-spec fails, the text is read again as a name with no angle address.
      {"jdoe@[192.168.0.1]", {}, "mail: no angle-addr"},
      {"john..doe@example.com", {}, "mail: no angle-addr"},
      {R"("john..doe"@example.com)", {{"", "john..doe@example.com"}}, ""},
      {R"("a\"b c"@example.com (Quoted Local))", {{"Quoted Local", R"(a"b c@example.com)"}}, ""},
      {R"(""@example.com)", {}, "mail: no angle-addr"},
      {"a@x.test,", {}, "mail: no address"},
      {"a@x.test,,b@y.test", {}, "mail: no angle-addr"},
      {"", {}, "mail: no address"},
      {"Name <a@x.test", {}, "mail: unclosed angle-addr"},
      {"Name <a@x.test> (open", {}, "mail: misformatted parenthetical comment"},
      {"<.a@x.test>", {}, "mail: leading dot in atom"},
      {"<a.@x.test>", {}, "mail: trailing dot in atom"},
      {"<a@>", {}, "mail: invalid string"},
      {"<a@ >", {}, "mail: invalid string"},
      {"\"open <a@x.test>", {}, "mail: missing word in phrase: mail: unclosed quoted-string"},
      // Two adjacent encoded words join without a space; a quoted word is never decoded.
      {"=?utf-8?q?J=C3=B6?= =?utf-8?q?rg?= <j@x.test>", {{"Jörg", "j@x.test"}}, ""},
      {R"("=?utf-8?q?J=C3=B6rg?=" <j@x.test>)", {{"=?utf-8?q?J=C3=B6rg?=", "j@x.test"}}, ""},
      {"a@x.test (=?utf-8?q?J=C3=B6rg?=   Doe)", {{"Jörg Doe", "a@x.test"}}, ""},
  };
  for (const auto& c : cases) check(c);
}

TEST(AddressListTest, NormalizeAddressList) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"John Doe <jdoe@x.test>", R"("John Doe" <jdoe@x.test>)"},
      {R"("John Doe" <jdoe@x.test>)", R"("John Doe" <jdoe@x.test>)"},
      {R"("Doe, John" <jdoe@x.test>, bob@y.test)", R"("Doe, John" <jdoe@x.test>, bob@y.test)"},
      {"Broken <no-at-sign>, ok@y.test", "ok@y.test"},
      {"plain@x.test", "plain@x.test"},
      {"A <a@x.test<b@y.test>", R"("A" <a@x.test>)"},
      {R"('Jane "J" Roe' <jr@x.test>)", R"("Jane  J  Roe" <jr@x.test>)"},
      {"  <only@x.test>  ,", "<only@x.test>"},
      {" , a@x.test ,, ", "a@x.test"},
      // An escaped quote does not end the quoted text; two backslashes cancel out.
      {R"("a \"q, b\"" <q@x.test>, c@y.test)", R"("a \ q, b" <q@x.test>, c@y.test)"},
      {R"("Back\\" <b@x.test>, c@y.test)", R"("Back" <b@x.test>, c@y.test)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddressList(c.in), c.want) << c.in;
  EXPECT_EQ(NormalizeAddress("John <no-at>"), "");
}

TEST(AddressListTest, NormalizedNamesReachParserUndecoded) {
  const std::string list = NormalizeAddressList("=?utf-8?q?J=C3=B6rg?= <j@x.test>,d@y.test");
  EXPECT_EQ(list, R"("=?utf-8?q?J=C3=B6rg?=" <j@x.test>, d@y.test)");
  auto got = ParseAddressList(list);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Address>{{"=?utf-8?q?J=C3=B6rg?=", "j@x.test"}, {"", "d@y.test"}}));
}

}  // namespace
}  // namespace vesk::common::rawmessage
