#include "internal/plugins/mailstorage/imap/structure.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/helpers/strings.hpp"
#include "internal/common/util/utf8_text.hpp"

#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/plugins/mailstorage/imap/message12_test.hpp"
#include "internal/testsupport/testmail/testmail.hpp"

namespace vesk::plugins::mailstorage::imap {
namespace {

namespace rm = common::rawmessage;

// Messages are stored with CRLF line ends.
using common::helpers::BytesCrlfs;

MessageStructure Build(std::string_view message) {
  auto s = BuildStructure(message);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : MessageStructure{};
}

constexpr const char* kNilEnvelope = "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)";

TEST(Structure, Table) {
  struct Case {
    const char* name;
    std::string message;
    std::string envelope;  // empty: not checked
    std::string body;
    std::string bodystructure;  // empty: not checked
  };
  const std::string subject100(100, 's');
  const std::string subject101 = std::string(100, 's') + "\xff";
  const Case cases[] = {
      {"no header and no body", "\r\n", kNilEnvelope, R"(("text" "plain" NIL NIL NIL "7bit" 0 0))",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))"},
      {"bare LF body: size and lines after CRLF", "Content-Type: text/plain\r\n\r\na\nb\n", "",
       R"(("text" "plain" NIL NIL NIL "7bit" 6 2))", ""},
      {"last line without line end is not counted", "\r\na\r\nb", "",
       R"(("text" "plain" NIL NIL NIL "7bit" 4 1))", ""},
      {"subject of 100 bytes is quoted", "Subject: " + subject100 + "\r\n\r\n",
       "(NIL \"" + subject100 + "\" NIL NIL NIL NIL NIL NIL NIL NIL)", "", ""},
      {"subject of 101 bytes is a literal, invalid bytes as U+FFFD",
       "Subject: " + subject101 + "\r\n\r\n",
       "(NIL {103}\r\n" + subject100 + "\xef\xbf\xbd NIL NIL NIL NIL NIL NIL NIL NIL)", "", ""},
      {"subject with a quote and a backslash", "Subject: a \"b\" \\c\r\n\r\n",
       R"((NIL "a \"b\" \\c" NIL NIL NIL NIL NIL NIL NIL NIL))", "", ""},
      {"from stands in for sender and reply-to", "From: Ann <ann@example.org>\r\n\r\n",
       R"((NIL NIL (("Ann" NIL "ann" "example.org")) (("Ann" NIL "ann" "example.org")) (("Ann" NIL "ann" "example.org")) NIL NIL NIL NIL NIL))",
       "", ""},
      {"own sender and reply-to; a sender that cannot be parsed is read leniently, not from",
       "From: a@x.org\r\nSender: <<broken\r\nReply-To: r@y.org\r\n\r\n",
       R"((NIL NIL ((NIL NIL "a" "x.org")) ((NIL NIL "broken" "MISSING_DOMAIN")) ((NIL NIL "r" "y.org")) NIL NIL NIL NIL NIL))", "", ""},
      // Address faults: each entry stands on its own.
      {"a malformed address keeps its neighbours; no domain is MISSING_DOMAIN",
       "To: a@x.org, Bad <b@>, c, \"D\" <d@y.org>\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "a" "x.org")("Bad" NIL "b" "MISSING_DOMAIN")(NIL NIL "c" "MISSING_DOMAIN")("D" NIL "d" "y.org")) NIL NIL NIL NIL))",
       "", ""},
      {"a source route goes into the route field; comments are dropped",
       "To: <@r1,@r2:u@x.org>, (c) v@y.org (Vee), w@z.org\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL "@r1,@r2" "u" "x.org")(NIL NIL "v" "y.org")(NIL NIL "w" "z.org")) NIL NIL NIL NIL))",
       "", ""},
      {"a display name outside UTF-8 keeps the address, as a literal",
       "To: \"J\xf6rg\" <j@x.org>, k@y.org\r\n\r\n",
       "(NIL NIL NIL NIL NIL (({4}\r\nJ\xf6rg NIL \"j\" \"x.org\")(NIL NIL \"k\" \"y.org\")) NIL NIL NIL NIL)", "", ""},
      {"empty group gives NIL", "To: undisclosed-recipients:;\r\n\r\n", kNilEnvelope, "", ""},
      {"groups are flattened", "To: team: a@x.org, b@y.org;, c@z.org\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "a" "x.org")(NIL NIL "b" "y.org")(NIL NIL "c" "z.org")) NIL NIL NIL NIL))",
       "", ""},
      {"a group with a named member, which normalising breaks, is read as written",
       "To: team: b@y.org, \"Bee Cee\" <c@z.org>;, d@w.org\r\n\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "b" "y.org")("Bee Cee" NIL "c" "z.org")(NIL NIL "d" "w.org")) NIL NIL NIL NIL))",
       "", ""},
      {"names escaped; the normalised list quotes names, so encoded words stay as written",
       "Cc: \"A \\\"q\\\" \\\\ b\" <a@x.org>, =?utf-8?q?J=C3=B6rg?= <j@y.org>\r\n\r\n",
       R"((NIL NIL NIL NIL NIL NIL (("A  q  \\ b" NIL "a" "x.org")("=?utf-8?q?J=C3=B6rg?=" NIL "j" "y.org")) NIL NIL NIL))",
       "", ""},
      {"date, in-reply-to and message-id as written",
       "Date: Mon, 1 Jan 2024 10:00:00 +0000 (UTC)\r\nIn-Reply-To: <a@b>\r\nMessage-ID: <c@d>\r\n\r\n",
       R"~(("Mon, 1 Jan 2024 10:00:00 +0000 (UTC)" NIL NIL NIL NIL NIL NIL NIL "<a@b>" "<c@d>"))~", "", ""},
      {"type and subtype keep their case; text test ignores case",
       "Content-Type: Text/HTML; CHARSET=UTF-8\r\n\r\nx\r\n", "",
       R"(("Text" "HTML" ("charset" "UTF-8") NIL NIL "7bit" 3 1))", ""},
      {"type without slash is text/plain", "Content-Type: text\r\n\r\nx", "",
       R"(("text" "plain" NIL NIL NIL "7bit" 1 0))", ""},
      {"non-text part has no line count; id, description, encoding",
       "Content-Type: image/png; name=\"a b.png\"\r\nContent-ID: <i@x>\r\n"
       "Content-Description: a \"pic\"\r\nContent-Transfer-Encoding: BASE64\r\n\r\nAAAA\r\n",
       "", R"(("image" "png" ("name" "a b.png") "<i@x>" "a \"pic\"" "BASE64" 6))", ""},
      {"parameters in name order, empty values left out, RFC 2231 joined",
       "Content-Type: application/x; z=1; a=\"\"; title*0*=utf-8''J%C3%B6; title*1=rg\r\n\r\n",
       "", "(\"application\" \"x\" (\"title\" {5}\r\nJ\xc3\xb6rg \"z\" \"1\") NIL NIL \"7bit\" 0)", ""},
      {"a media type that cannot be parsed has no parameters",
       "Content-Type: text/plain; =broken\r\n\r\n", "",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0))", ""},
      {"disposition, languages as tags and location",
       "Content-Disposition: ATTACHMENT; filename=a.txt; size=\"\"\r\nContent-Language: en, de\r\n"
       "Accept-Language: fr|it;x\r\nContent-Location: http://x/a\r\n\r\n",
       "", "",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL ("attachment" ("filename" "a.txt")) ("en" "de" "fr" "it" "x") "http://x/a"))"},
      {"message/rfc822 in any case, with a parameter, is an embedded message",
       "Content-Type: Message/RFC822; name=x\r\n\r\nSubject: in\r\n\r\nbody\r\n", "",
       R"(("Message" "RFC822" ("name" "x") NIL NIL "7bit" 21 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 6 1) 3))", ""},
      {"comments in structured fields are dropped",
       "Content-Type: multipart/mixed (top comment); boundary=x (c)\r\n\r\n--x\r\n"
       "Content-Type: text/plain; charset=\"utf-8\" (c)\r\nContent-Transfer-Encoding: 8bit (comment)\r\n"
       "Content-Language: en (English) , (none) de\r\n\r\nhi\r\n--x--\r\n", "", "",
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "8bit" 2 0 NIL NIL ("en" "de") NIL) "mixed" ("boundary" "x") NIL NIL NIL))"},
      {"a digest's part without Content-Type is a message",
       "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: s\r\n\r\nb\r\n--d--\r\n", "",
       R"((("message" "rfc822" NIL NIL NIL "7bit" 15 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 1 0) 2) "digest"))", ""},
      {"a multipart without parts holds one empty text part",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x--\r\n", "",
       R"((("text" "plain" NIL NIL NIL "7bit" 0 0) "mixed"))", ""},
      {"8-bit strings are literals", "Content-Type: text/plain; name=\"caf\xe9\"\r\n\r\n", "",
       "(\"text\" \"plain\" (\"name\" {4}\r\ncaf\xe9) NIL NIL \"7bit\" 0 0)", ""},
      {"message/rfc822 exactly: envelope, structure and lines of the embedded message",
       "Content-Type: message/rfc822\r\n\r\nSubject: in\nFrom: i@x.org\n\nbody\n", "",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 36 (NIL "in" ((NIL NIL "i" "x.org")) ((NIL NIL "i" "x.org")) ((NIL NIL "i" "x.org")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 6 1) 4))",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 36 (NIL "in" ((NIL NIL "i" "x.org")) ((NIL NIL "i" "x.org")) ((NIL NIL "i" "x.org")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 6 1 NIL NIL NIL NIL) 4 NIL NIL NIL NIL))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageStructure s = Build(c.message);
    if (!c.envelope.empty()) {
      EXPECT_EQ(s.Envelope, c.envelope);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(s.Body, c.body);
    }
    if (!c.bodystructure.empty()) {
      EXPECT_EQ(s.Bodystructure, c.bodystructure);
    }
  }
}

// BODY has extension data at no level, BODYSTRUCTURE at every level.
TEST(Structure, NestedMultipart) {
  const std::string message = BytesCrlfs(
      "Content-Type: multipart/mixed; boundary=outer\n"
      "Content-Language: en\n"
      "\n"
      "preamble\n"
      "--outer\n"
      "Content-Type: multipart/alternative; boundary=inner\n"
      "\n"
      "--inner\n"
      "\n"
      "plain\n"
      "--inner\n"
      "Content-Type: text/html\n"
      "\n"
      "<p>x</p>\n"
      "--inner--\n"
      "--outer\n"
      "Content-Type: application/pdf\n"
      "Content-Disposition: attachment; filename=\"a.pdf\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "QUJD\n"
      "--outer--\n");
  MessageStructure s = Build(message);
  EXPECT_EQ(s.Body,
            R"(((("text" "plain" NIL NIL NIL "7bit" 5 0)("text" "html" NIL NIL NIL "7bit" 8 0) "alternative")("application" "pdf" NIL NIL NIL "base64" 4) "mixed"))");
  EXPECT_EQ(s.Bodystructure,
            R"(((("text" "plain" NIL NIL NIL "7bit" 5 0 NIL NIL NIL NIL)("text" "html" NIL NIL NIL "7bit" 8 0 NIL NIL NIL NIL) "alternative" ("boundary" "inner") NIL NIL NIL)("application" "pdf" NIL NIL NIL "base64" 4 NIL ("attachment" ("filename" "a.pdf")) NIL NIL) "mixed" ("boundary" "outer") NIL ("en") NIL))");
  // The two entry points over an entity answer the same texts as BuildStructure.
  for (bool extended : {false, true}) {
    auto entity = rm::Read(rm::StringReader(message));
    ASSERT_TRUE(entity.has_value());
    EXPECT_EQ(ToolBodyStruct(*entity, extended), extended ? s.Bodystructure : s.Body);
  }
}

// A multipart body whose part list cannot be read describes the parts read so far.
TEST(Structure, BrokenMultipart) {
  MessageStructure s =
      Build(BytesCrlfs("Content-Type: multipart/mixed; boundary=x\n\n--x\n folded: first\n\na\n--x--\n"));
  EXPECT_EQ(s.Body, R"((("text" "plain" NIL NIL NIL "7bit" 0 0) "mixed"))");
  // A part header line without a colon is no field, and the part is read whole.
  s = Build(BytesCrlfs("Content-Type: multipart/mixed; boundary=x\n\n--x\n\na\n--x\nno colon\n\nb\n--x--\n"));
  EXPECT_EQ(s.Body, R"((("text" "plain" NIL NIL NIL "7bit" 1 0)("text" "plain" NIL NIL NIL "7bit" 1 0) "mixed"))");
}

// A body's size and line count are those of its CRLF form however its bytes arrive: a CR at the
// end of one read and its LF at the start of the next make one line end.
TEST(Structure, BodySizeDoesNotDependOnHowTheBodyArrives) {
  // CRLF form: "a\r\nb\r\nc\r\r\nd\r\n\re", 15 bytes, 4 lines.
  const std::string message = "Content-Type: text/plain\r\n\r\na\r\nb\nc\r\r\nd\n\re";
  const std::string want = R"(("text" "plain" NIL NIL NIL "7bit" 15 4))";
  EXPECT_EQ(Build(message).Body, want);
  for (size_t step : {1, 2, 3, 5, 4096}) {
    auto entity = rm::Read(std::make_shared<testsupport::testmail::TrickleReader>(message, step));
    ASSERT_TRUE(entity.has_value());
    EXPECT_EQ(ToolBodyStruct(*entity, false), want) << "read " << step << " bytes at a time";
  }
}

// Embedded messages nest without limit in the input; the description stops descending at a
// fixed depth instead of recursing as deep as the message goes.
TEST(Structure, DeeplyNestedMessages) {
  std::string message = "\r\nend\r\n";
  for (int i = 0; i < 5000; ++i) message = "Content-Type: message/rfc822\r\n\r\n" + message;
  auto s = BuildStructure(message);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Body.starts_with(R"(("message" "rfc822" NIL NIL NIL "7bit" )"));
  EXPECT_NE(s->Body.find(R"(("text" "plain" NIL NIL NIL "7bit" 0 0))"), std::string::npos)
      << "the innermost level described is an empty message";
}

// The PostgreSQL storage keeps every single part's text and every ENVELOPE in UTF-8.
TEST(Structure, ToUtf8Option) {
  const std::string latin1 =
      "Le caf\xe9 de la gare est ferm\xe9 le dimanche; la client\xe8le du quartier le regrette "
      "beaucoup et pr\xe9" "f\xe8re attendre.";
  // A subject of up to 100 bytes is quoted as it is (a longer one is already made UTF-8).
  const std::string message = "Subject: " + latin1.substr(0, 90) + "\r\nContent-Description: " + latin1 + "\r\n\r\nx";
  MessageStructure plain = Build(message);
  EXPECT_NE(plain.Body.find("caf\xe9"), std::string::npos);
  auto converted = BuildStructure(message, StructureOptions{.toUtf8 = true});
  ASSERT_TRUE(converted.has_value());
  for (const std::string* text : {&converted->Envelope, &converted->Body, &converted->Bodystructure}) {
    EXPECT_NE(text->find("caf\xc3\xa9 de la gare"), std::string::npos) << *text;
    EXPECT_EQ(text->find("caf\xe9"), std::string::npos) << *text;
  }
}

// Walks an IMAP text as a client parses it: quoted strings, atoms, parentheses and literals.
// Returns "" when every literal's {n} is followed by CRLF and n bytes and the text ends where
// the last parenthesis closes, otherwise what went wrong; `literals` gets each literal's bytes.
std::string walkLiterals(std::string_view text, std::vector<std::string>* literals = nullptr) {
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') {
      const size_t close = text.find('}', i);
      if (close == std::string_view::npos) return "unclosed {";
      const size_t n = std::stoul(std::string(text.substr(i + 1, close - i - 1)));
      if (text.substr(close + 1, 2) != "\r\n") return "no CRLF after {n}";
      if (close + 3 + n > text.size()) return "literal past the end";
      if (literals) literals->emplace_back(text.substr(close + 3, n));
      i = close + 3 + n;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
        if (text[i] == '\r' || text[i] == '\n') return "line end in a quoted string";
      }
      if (i >= text.size()) return "unclosed quoted string";
      ++i;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0 && i + 1 != text.size()) return "text after the closing parenthesis";
      if (c == '\r' || c == '\n') return "line end outside a literal";
      ++i;
    }
  }
  return depth == 0 ? "" : "unbalanced parentheses";
}

bool validUtf8(std::string_view s) {
  return common::util::DecodeUtf8(s).has_value() && s.find('\0') == std::string_view::npos;
}

// Under toUtf8 every value is converted before it is quoted, so each {n} counts the bytes that
// follow it, and the texts are valid UTF-8 without NUL.
TEST(Structure, ToUtf8LiteralsHold) {
  // A fuzzer's input that once broke {n} under toUtf8: a long 8-bit subject holding "{".
  const std::string kFuzzSubject =
      "From: a@example.org\nSubject:2147483648 yyyy(yyyyyyyyyyyyyy{yyyyyyy\x0fyyyyyyyyyyyyyyyison"
      " D\xednlap\" <xxx@exampteam: yyyyyyyyyyyyyct: 64423\xf2\"Z\nDate: Sun, 1yyyyyyyyyyyyyyyy{y"
      "yyyyyyyyyyyyyyyyyyyyyyy\xbbyyyy\n\nbody\n";
  const std::string latin1Subject =
      "Le caf\xe9 de la gare est ferm\xe9 le dimanche; la client\xe8le du quartier le regrette "
      "beaucoup et pr\xe9" "f\xe8re at";  // 101 bytes
  ASSERT_EQ(latin1Subject.size(), 101u);
  std::string koi8Subject;
  while (koi8Subject.size() < 101) koi8Subject += "\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2 ";  // "Привет мир "
  koi8Subject.resize(101);
  const std::string nulSubject = std::string(60, 'n') + std::string("\0", 1) + std::string(40, 'n');
  struct Case {
    const char* name;
    std::string message;
    std::string literal;  // one of the literals, as converted; "" when not checked
  };
  const Case cases[] = {
      {"101-byte ISO-8859-1 subject", "Subject: " + latin1Subject + "\r\n\r\nx",
       "Le caf\xc3\xa9 de la gare est ferm\xc3\xa9 le dimanche"},
      {"101-byte KOI8-R subject", "Subject: " + koi8Subject + "\r\n\r\nx", ""},
      {"subject with NUL", "Subject: " + nulSubject + "\r\n\r\nx", ""},
      {"8-bit subject with braces (found by the fuzzer)", kFuzzSubject, ""},
      {"the same with CRLF line ends", BytesCrlfs(kFuzzSubject), ""},
      {"8-bit parameters and description",
       "Content-Type: text/plain; name=\"r\xe9sum\xe9.txt\"\r\nContent-Description: caf\xe9\r\n"
       "Content-Disposition: attachment; filename=\"r\xe9sum\xe9.txt\"\r\n\r\nx",
       ""},
  };
  for (const auto& c : cases) {
    auto s = BuildStructure(c.message, StructureOptions{.toUtf8 = true});
    ASSERT_TRUE(s.has_value()) << c.name;
    std::vector<std::string> literals;
    for (const std::string* text : {&s->Envelope, &s->Body, &s->Bodystructure}) {
      EXPECT_EQ(walkLiterals(*text, &literals), "") << c.name << ": " << *text;
      EXPECT_TRUE(validUtf8(*text)) << c.name << ": " << *text;
    }
    if (!c.literal.empty()) {
      EXPECT_TRUE(std::any_of(literals.begin(), literals.end(),
                              [&](const std::string& l) { return l.starts_with(c.literal); }))
          << c.name << ": " << s->Envelope;
    }
    // The same texts without toUtf8 are read alike by a client, with the bytes as stored.
    MessageStructure plain = Build(c.message);
    for (const std::string* text : {&plain.Envelope, &plain.Body, &plain.Bodystructure}) {
      EXPECT_EQ(walkLiterals(*text), "") << c.name << ": " << *text;
    }
  }
}

// An enclosed message in UTF-8 inside a part whose own Content-Description is ISO-8859-1: each
// value is converted on its own, and the enclosed texts go in as they were built.
TEST(Structure, ToUtf8EnclosedMessageKeepsItsOwnCharset) {
  const std::string inner =
      "Subject: =?utf-8?q?x?= \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n"
      "From: \"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\" <ivan@example.org>\r\n"
      "Content-Description: \xd0\xbc\xd0\xb8\xd1\x80\r\n\r\nbody\r\n";
  // Long enough for the detector: a few Latin-1 letters alone read as a CJK set.
  const std::string kDescription = "Le caf\xe9 cr\xe8me de la gare, envoy\xe9 \xe0 l'\xe9quipe du r\xe9seau";
  const std::string message =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: message/rfc822\r\nContent-Description: " + kDescription + "\r\n\r\n" +
      inner + "--b--\r\n";
  auto s = BuildStructure(message, StructureOptions{.toUtf8 = true});
  ASSERT_TRUE(s.has_value());
  for (const std::string* text : {&s->Body, &s->Bodystructure}) {
    EXPECT_EQ(walkLiterals(*text), "") << *text;
    EXPECT_TRUE(validUtf8(*text)) << *text;
    EXPECT_NE(text->find("{59}\r\nLe caf\xc3\xa9 cr\xc3\xa8me de la gare, envoy\xc3\xa9 \xc3\xa0 l'\xc3\xa9quipe du r\xc3\xa9seau"), std::string::npos) << *text;
    EXPECT_NE(text->find("{8}\r\n\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"), std::string::npos) << *text;
    EXPECT_NE(text->find("{6}\r\n\xd0\xbc\xd0\xb8\xd1\x80"), std::string::npos) << *text;
  }
}

// The messages of the corpus whose texts change under toUtf8, each with the values converted;
// every other message's texts are the same with and without it. None today: the corpus' 8-bit
// values (eightbit.eml, address_faults.eml) are valid UTF-8 without NUL, which stays as it is.
const std::map<std::string, std::string> kConvertedUnderToUtf8 = {};

// Over Python's test_email messages and the synthetic ones: under toUtf8 every literal holds and
// the texts are valid UTF-8; a message whose bytes are all 7-bit without NUL has no value to
// convert, so its texts equal the toUtf8-false texts byte for byte, and an 8-bit one differs only
// where it is listed in kConvertedUnderToUtf8.
TEST(Structure, ToUtf8OverTheCorpus) {
  std::vector<std::filesystem::path> files = testsupport::testmail::PythonEmailMessages();
  for (const auto& e : std::filesystem::directory_iterator(
           testsupport::testmail::SourcePath("internal/plugins/mailstorage/imap/testdata/synthetic"))) {
    files.push_back(e.path());
  }
  if (files.empty()) GTEST_SKIP() << "no corpus";
  int plainMessages = 0;
  std::vector<std::string> converted;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    const std::string message = BytesCrlfs(raw.str());
    auto plain = BuildStructure(message);
    auto utf8 = BuildStructure(message, StructureOptions{.toUtf8 = true});
    ASSERT_EQ(plain.has_value(), utf8.has_value()) << file;
    if (!plain) continue;
    for (const std::string* text : {&utf8->Envelope, &utf8->Body, &utf8->Bodystructure}) {
      EXPECT_EQ(walkLiterals(*text), "") << file << ": " << *text;
      EXPECT_TRUE(validUtf8(*text)) << file;
    }
    const bool sevenBit = std::none_of(message.begin(), message.end(), [](char c) {
      return c == '\0' || static_cast<unsigned char>(c) > 0x7f;
    });
    if (sevenBit) {
      ++plainMessages;
      EXPECT_EQ(*utf8, *plain) << file;
    } else if (*utf8 != *plain) {
      converted.push_back(file.filename().string());
    }
  }
  EXPECT_GT(plainMessages, 50);
  std::sort(converted.begin(), converted.end());
  std::vector<std::string> listed;
  for (const auto& [name, values] : kConvertedUnderToUtf8) listed.push_back(name);
  EXPECT_EQ(converted, listed);
}

// Message 12 of RFC 3501's example session.
TEST(Structure, Rfc3501Message12) {
  const std::string message = testdata::Message12();
  ASSERT_EQ(message.size() - testdata::kMessage12Header.size(), 3028u);
  MessageStructure s = Build(message);
  EXPECT_EQ(s.Envelope,
            "(\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" "
            "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
            "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
            "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
            "((NIL NIL \"imap\" \"cac.washington.edu\")) "
            "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) "
            "NIL NIL \"<B27397-0100000@cac.washington.edu>\")");
  // The example answers "7BIT" and ("CHARSET" "US-ASCII"): equal up to letter case.
  EXPECT_EQ(s.Body, R"(("TEXT" "PLAIN" ("charset" "US-ASCII") NIL NIL "7bit" 3028 92))");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
