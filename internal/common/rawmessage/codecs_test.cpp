// Transfer-encoding and character-set codecs: chunk-size independence, Python's decoders as
// the oracle of Base64 and quoted-printable, iconv and uconv as the oracle of the character sets.

#include "internal/common/rawmessage/codecs.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/strings.hpp"
#include "internal/common/rawmessage/base64.hpp"
#include "internal/common/rawmessage/charsets.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {
namespace {

using testsupport::testmail::RunCommand;
using testsupport::testmail::ShellQuote;

using testsupport::testmail::Msg;

constexpr size_t kChunks[] = {1, 3, 76, 4096};

// The text of `in` decoded, fed in chunks of `step` bytes; an error as "!message".
std::string decode(std::string_view encoding, std::string_view charset, const std::string& in,
                   size_t step = 4096) {
  auto r = TextBodyReader(encoding, charset, std::make_shared<testsupport::testmail::TrickleReader>(in, step));
  if (r.err) return "!" + Msg(r.err);
  auto out = ReadAll(*r.reader);
  return out ? *out : "!" + Msg(out.error());
}

// `text` written through the writer in chunks of `step` bytes, then finished.
std::string encode(std::string_view encoding, std::string_view charset, const std::string& text,
                   size_t step = 4096) {
  std::string out;
  StringOutput sink(out);
  auto w = TextBodyWriter(encoding, charset, sink);
  if (!w) return "!" + Msg(w.error());
  for (size_t i = 0; i < text.size(); i += step) {
    if (auto n = (*w)->Write(std::string_view(text).substr(i, step)); !n) return "!" + Msg(n.error());
  }
  if (auto st = (*w)->Finish(); !st) return "!" + Msg(st.error());
  return out;
}

std::string latin(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) util::AppendUtf8(out, c);
  return out;
}

std::string unlatin(const std::string& text) {
  std::string out;
  auto cps = util::DecodeUtf8(text);
  for (char32_t c : *cps) out += static_cast<char>(c);
  return out;
}

// SASL responses: padding required, one alphabet per text, nothing around the data.
TEST(Base64Strict, PaddingAndAlphabets) {
  struct Row {
    std::string in;
    std::optional<std::string> out;  // none: refused
  };
  for (const auto& [in, out] : std::vector<Row>{
           {"", ""},
           {"QUJD", "ABC"},
           {"QUI=", "AB"},
           {"QQ==", "A"},
           {"QUI", std::nullopt},        // padding missing
           {"QQ", std::nullopt},
           {"QQ=", std::nullopt},
           {"QUJD====", std::nullopt},   // padding after a whole quantum
           {"QQ==QUJD", std::nullopt},   // data after the padding
           {"Q===", std::nullopt},
           {"+/8=", std::string("\xfb\xff", 2)},
           {"-_8=", std::string("\xfb\xff", 2)},
           {"-/8=", std::nullopt},       // URL-safe text with a standard character
           {"+_8=", std::nullopt},
           {"QU\r\nJD", std::nullopt},
           {"QUJD ", std::nullopt},
           {"*", std::nullopt},
       }) {
    const auto got = Base64DecodeStrict(in);
    if (out) {
      ASSERT_TRUE(got) << in << ": " << got.error().Message();
      EXPECT_EQ(*got, *out) << in;
    } else {
      ASSERT_FALSE(got) << in;
      EXPECT_TRUE(got.error().Message().starts_with("illegal base64 data at input byte ")) << in;
      EXPECT_EQ(got.error().Message().find(in.empty() ? "\x01" : in), std::string::npos) << in;
    }
  }
}

TEST(TransferEncoding, NamesAndErrors) {
  EXPECT_EQ(decode("BASE64", "us-ascii", "aGk="), "hi");
  EXPECT_EQ(decode("Quoted-Printable", "us-ascii", "a=3Db"), "a=b");
  EXPECT_EQ(decode("8BIT", "utf-8", "\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(decode("", "utf-8", "x"), "x");
  EXPECT_EQ(decode(" base64", "utf-8", "aGk="), "!unhandled encoding \" base64\"");
  EXPECT_EQ(encode("x-uuencode", "utf-8", "x"), "!unhandled encoding \"x-uuencode\"");

  // On failure the caller gets its own stream back, untouched.
  auto in = StringReader("raw bytes");
  auto r = TextBodyReader("x-uuencode", "utf-8", in);
  EXPECT_EQ(r.reader, in);
  EXPECT_EQ(Msg(r.err), "unhandled encoding \"x-uuencode\"");
  r = TextBodyReader("base64", "no-such-charset", in);
  EXPECT_EQ(r.reader, in);
  EXPECT_EQ(Msg(r.err), "charset \"no-such-charset\": unknown encoding label");
}

TEST(TransferEncoding, SameBytesForAnyChunkSize) {
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 37) % 256);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " caf\xC3\xA9 = x \t\n";
  text += std::string(300, 'y') + " ";

  for (std::string enc : {"base64", "quoted-printable"}) {
    std::string whole = encode(enc, "utf-8", text);
    ASSERT_NE(whole[0], '!') << whole;
    for (size_t step : kChunks) {
      EXPECT_EQ(encode(enc, "utf-8", text, step), whole) << enc << " " << step;
      EXPECT_EQ(decode(enc, "utf-8", whole, step), enc == "base64" ? text : helpers::BytesCrlfs(text))
          << enc << " " << step;
    }
  }
  std::string b64 = encode("base64", "iso-8859-1", latin(binary));
  for (size_t step : kChunks) EXPECT_EQ(decode("base64", "iso-8859-1", b64, step), latin(binary));
}

TEST(TransferEncoding, WritersFormatLinesAndFinishTheLastQuantum) {
  // Base64 in CRLF lines of 76 characters; the last one or two bytes come with finishing.
  std::string out;
  StringOutput sink(out);
  auto w = TextBodyWriter("base64", "utf-8", sink);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(std::string(58, 'a')));
  EXPECT_EQ(out.size(), 76u);  // 57 bytes make one whole line; the 58th waits for its quantum
  ASSERT_TRUE((*w)->Finish());
  EXPECT_EQ(out.substr(76), "\r\nYQ==\r\n");
  std::string big = encode("base64", "utf-8", std::string(1000, 'z'));
  size_t start = 0, lines = 0;
  for (size_t end; (end = big.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
    EXPECT_LE(end - start, 76u);
  EXPECT_EQ(start, big.size());
  EXPECT_EQ(lines, 18u);

  // Quoted-printable in text mode.
  EXPECT_EQ(encode("quoted-printable", "utf-8", "a b \nc\td\t\r\ne=f\rcaf\xC3\xA9"),
            "a b=20\r\nc\td=09\r\ne=3Df\r\ncaf=C3=A9");
  std::string longLine = encode("quoted-printable", "utf-8", std::string(100, 'q'));
  EXPECT_EQ(longLine, std::string(75, 'q') + "=\r\n" + std::string(25, 'q'));
}

TEST(TransferEncoding, QuotedPrintableKeepsALineBreakAfterACrAndAnEscapedByte) {
  // A CR, an escaped byte, then a LF: two line breaks, the LF not taken for the CR's.
  const struct {
    std::string in, out, back;
  } cases[] = {
      {"a\r=\nb", "a\r\n=3D\r\nb", "a\r\n=\r\nb"},
      {"\r\xc3\xa9\n", "\r\n=C3=A9\r\n", "\r\n\xc3\xa9\r\n"},
      {"\r\n=\n", "\r\n=3D\r\n", "\r\n=\r\n"},
      // White space before the CRLF is escaped; one line break.
      {"a \t\r\nb", "a =09\r\nb", "a \t\r\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode("quoted-printable", "utf-8", c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(decode("quoted-printable", "utf-8", c.out), c.back) << "input: " << c.in;
  }
}

// Runs Python's decoders over `inputs` of one codec.
std::vector<std::optional<std::string>> pythonDecode(const std::string& codec,
                                                     const std::vector<std::string>& inputs) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& in : inputs) cases.push_back({{"codec", codec}, {"data", latin(in)}});
  auto file = std::filesystem::temp_directory_path() /
              ("vesk_codec_oracle_" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << cases.dump();
  std::string out = RunCommand("/usr/bin/python3 " +
                               ShellQuote((testsupport::testmail::TestData() / "codec_oracle.py").string()) +
                               " < " + ShellQuote(file.string()));
  std::filesystem::remove(file);
  std::vector<std::optional<std::string>> results;
  for (const auto& r : nlohmann::json::parse(out)) {
    if (r["ok"]) {
      results.push_back(unlatin(r["out"]));
    } else {
      results.push_back(std::nullopt);
    }
  }
  return results;
}

std::optional<std::string> ours(std::string_view encoding, const std::string& in) {
  if (encoding == "base64") {
    // The strict decoder, fed in small pieces (MIME bodies use the lenient one, tested below).
    Base64Decoder d;
    std::string out;
    for (size_t i = 0; i < in.size(); i += 5) {
      if (!d.Update(std::string_view(in).substr(i, 5), out)) return std::nullopt;
    }
    if (!d.Final()) return std::nullopt;
    return out;
  }
  auto r = transferEncodingReader(encoding, std::make_shared<testsupport::testmail::TrickleReader>(in, 5));
  if (!r) return std::nullopt;
  auto out = ReadAll(**r);
  if (!out) return std::nullopt;
  return *out;
}

// MIME bodies decode leniently (RFC 2045 6.8): characters outside the alphabet are skipped, what
// follows the padding is ignored, and the reader never fails.
TEST(TransferEncoding, Base64BodiesDecodeLeniently) {
  const std::pair<std::string, std::string> cases[] = {
      {"aGVs\r\nbG8=\r\n", "hello"}, {"a$Gk=", "hi"}, {"aG k*=\r\n", "hi"},
      {"aGk=garbage", "hi"}, {"!!aGVsbG8=", "hello"}, {"", ""},
      // An unpadded last quantum is read as if it were padded.
      {"aGk", "hi"}, {"XXX", "]u"}};
  for (const auto& [in, want] : cases) {
    auto r = transferEncodingReader("base64", std::make_shared<testsupport::testmail::TrickleReader>(in, 3));
    ASSERT_TRUE(r);
    auto out = ReadAll(**r);
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(*out, want) << in;
  }
}

TEST(PythonOracle, Base64AgreesWithStrictB64decode) {
  VESK_REQUIRE_PEER_FILE("/usr/bin/python3", "python3");
  const std::vector<std::string> inputs = {
      "", "aGk=", "aGk", "aGk==", "aGVsbG8gd29ybGQ=", "YQ==", "YWI=", "YWJj", "Y===", "Y",
      "YQ=", "YQ==YQ==", "aGk=aGk=", "a$Gk=", "a Gk=", "a\tGk=", "aGk=\x00", "////", "+/+/",
      "-_-_", "\xC3\xA9\xC3\xA9", "YW=j", "=YWJ", "==",
      // Superfluous padding after a whole last quantum is tolerated by both.
      std::string(4000, 'Q') + "==", "QQQQ=", "QQQQ==QQ", "aGk==="};
  auto py = pythonDecode("base64", inputs);
  ASSERT_EQ(py.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(ours("base64", inputs[i]), py[i]) << "input: " << inputs[i].substr(0, 40);
  }
  // CR and LF are skipped (Python's strict mode refuses them): lines of 76 characters decode
  // as if they were one.
  std::string lines, joined;
  for (int i = 0; i < 5; ++i) {
    lines += std::string(76, 'A') + "\r\n";
    joined += std::string(76, 'A');
  }
  EXPECT_EQ(ours("base64", lines + "QUI=\n"), ours("base64", joined + "QUI="));
  EXPECT_EQ(ours("base64", "QU\rI=\n\n"), "AB");
}

TEST(PythonOracle, QuotedPrintableDecodesAsQuopri) {
  VESK_REQUIRE_PEER_FILE("/usr/bin/python3", "python3");
  const std::vector<std::string> inputs = {
      "plain", "a=3Db", "a=3db", "soft=\nbreak", "soft=\r\nbreak", "hard\r\nbreak\r\n",
      "hard\nbreak\n", "=C3=A9t=C3=A9", "stray = sign", "bad =XY hex", "=\n", "a=\n\nb",
      "end=", "tab\there", "=3D=3D=3D", "caf\xE9 8bit", "x=4", "line=\n  indented",
      std::string(5000, 'L') + "=\n" + std::string(5000, 'M')};
  auto py = pythonDecode("qp", inputs);
  ASSERT_EQ(py.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(ours("quoted-printable", inputs[i]), py[i]) << "input: " << inputs[i];
  }
  // Where RFC 2045 and quopri part ways: trailing white space of a line is deleted (quopri
  // keeps it), and control characters other than tab, CR and LF are refused.
  EXPECT_EQ(ours("quoted-printable", "trailing  \nx"), "trailing\nx");
  // Blanks between "=" and the line end are deleted first (rule 3), so the "=" is still a soft
  // line break; quopri keeps "=", the blanks and the line break as text.
  const struct {
    std::string in, out;
  } padded[] = {
      {"soft= \nbreak", "softbreak"},
      {"soft=\t \r\nbreak", "softbreak"},
      {"two=  \r\nsoft=\t\r\nbreaks\r\n", "twosoftbreaks\r\n"},
      {"end=  ", "end"},
      {"caf=C3=A9= \r\n=C3=A9t=C3=A9", "caf\xC3\xA9\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : padded) EXPECT_EQ(ours("quoted-printable", c.in), c.out) << "input: " << c.in;
  auto bad = transferEncodingReader("quoted-printable", StringReader("a\x01" "b"));
  EXPECT_EQ(Msg(ReadAll(**bad).error()), "quotedprintable: invalid unescaped byte 0x01 in body");
}

struct charsetSample {
  std::string name;
  std::string text;
};

const std::vector<charsetSample> kSamples = {
    {"big5", "\u4E2D\u6587\u6E2C\u8A66 Big5"},
    {"euc-jp", "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8"},
    {"gbk", "\u4E2D\u6587\u6D4B\u8BD5 GBK"},
    {"gb2312", "\u7B80\u4F53\u4E2D\u6587"},
    {"iso-2022-jp", "ASCII \u65E5\u672C\u8A9E ASCII \u304B\u306A"},
    {"iso-8859-1", "caf\u00E9 na\u00EFve \u00BD"},
    {"iso-8859-2", "P\u0159\u00EDli\u0161 \u017Elu\u0165ou\u010Dk\u00FD k\u016F\u0148"},
    {"iso-8859-3", "\u0108u \u011Di \u015Dan\u011Di\u011Das"},
    {"iso-8859-4", "\u0137\u0113ni\u0146\u0161 \u016B"},
    {"iso-8859-10", "\u014B \u0167 \u0111 S\u00E1mi"},
    {"iso-8859-13", "Lietuvi\u0173 \u0105\u010D\u0119\u0117\u012F\u0161\u0173\u016B\u017E"},
    {"iso-8859-14", "\u0174\u0177 \u1E03 \u1E81"},
    {"iso-8859-15", "\u20AC \u0153 \u0178"},
    {"iso-8859-16", "Rom\u00E2n\u0103 \u0219 \u021B \u20AC"},
    {"koi8-r", "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440"},
    {"shift_jis", "\u65E5\u672C\u8A9E\u30C6\u30AD\u30B9\u30C8 \uFF76\uFF85"},
    {"windows-1250", "\u017Dlu\u0165ou\u010Dk\u00FD \u201Equote\u201C"},
    {"windows-1251", "\u041F\u0440\u0438\u0432\u0435\u0442 \u2116 \u20AC"},
    {"windows-1252", "\u20AC \u2018x\u2019 \u0152"},
    {"utf-8", "\u00DCn\u00EFc\u00F6d\u00E9 \u2713 \u65E5\u672C \U0001F600"},
    {"us-ascii", "plain ASCII text"},
    {"latin1", "L\u00E4tin \u00F1"},
};

// `input` converted by a command reading a file ("{}" in `command` stands for its path).
std::string convertWith(const std::string& command, const std::string& input, int* status) {
  auto file = std::filesystem::temp_directory_path() /
              ("vesk_charset_" + std::to_string(getpid()) + ".bin");
  std::ofstream(file, std::ios::binary) << input;
  std::string cmd = command;
  cmd.replace(cmd.find("{}"), 2, ShellQuote(file.string()));
  std::string out = RunCommand(cmd + " 2>/dev/null", status);
  std::filesystem::remove(file);
  return out;
}

TEST(Charsets, RoundTripWithIconvAndUconv) {
  VESK_REQUIRE_PEER_FILE("/usr/bin/iconv", "libc-bin");
  VESK_REQUIRE_PEER_FILE("/usr/bin/uconv", "icu-devtools");
  for (const auto& s : kSamples) {
    int status = 0;
    std::string bytes = convertWith("iconv -f UTF-8 -t " + s.name + " {}", s.text, &status);
    ASSERT_EQ(status, 0) << "iconv cannot write " << s.name;
    // uconv resolves the name to the same character set (Debian's ICU data has no ISO 8859-16,
    // which the package converts by a table of its own).
    if (s.name != "iso-8859-16") {
      EXPECT_EQ(convertWith("uconv -f " + s.name + " -t UTF-8 {}", bytes, &status), s.text)
          << s.name;
    }
    for (size_t step : kChunks) {
      EXPECT_EQ(decode("7bit", s.name, bytes, step), s.text) << s.name << " step " << step;
      std::string mine = encode("8bit", s.name, s.text, step);
      EXPECT_EQ(convertWith("iconv -f " + s.name + " -t UTF-8 {}", mine, &status), s.text)
          << s.name << " step " << step;
      EXPECT_EQ(status, 0) << s.name;
    }
  }
}

TEST(Charsets, LookupOrderAndErrors) {
  struct {
    std::string name;
    std::string result;  // the converter, or "!error"
  } cases[] = {
      {"Windows-1251", "windows-1251"},
      {"KOI8-R", "KOI8-R"},
      {"koi8-r", "KOI8-R"},
      {"GB2312", "GBK"},
      {"utf-8", "UTF-8"},
      {" UTF-8 ", "UTF-8"},
      {"us-ascii", "US-ASCII"},
      {"latin1", "ISO-8859-1"},
      {"ASCII", "US-ASCII"},            // "cs" + name: csASCII
      {"x-mac-cyrillic", "x-mac-cyrillic"},  // a WHATWG label only
      {"x-user-defined", "!charset \"x-user-defined\": unsupported charset"},
      {"nope", "!charset \"nope\": unknown encoding label"},
      {"", "!charset \"\": unknown encoding label"},
  };
  for (const auto& c : cases) {
    auto r = LookupCharset(c.name);
    EXPECT_EQ(r ? *r : "!" + Msg(r.error()), c.result) << c.name;
  }
}

TEST(Charsets, UndecodableBytesAndUnmappableCharacters) {
  // Bytes a character set cannot decode become U+FFFD, never ICU's U+001A.
  EXPECT_EQ(decode("7bit", "shift_jis", "a\x80" "b\xA0" "c\x81"), "a\uFFFDb\uFFFDc\uFFFD");
  EXPECT_EQ(decode("7bit", "us-ascii", "caf\xE9!"), "caf\uFFFD!");
  EXPECT_EQ(decode("7bit", "utf-8", "bad \xFF end"), "bad \uFFFD end");
  // Finishing writes the closing escape of ISO-2022-JP.
  EXPECT_EQ(encode("7bit", "iso-2022-jp", "\u65E5"), "\x1B$BF|\x1B(B");
  // A character the set cannot represent is a write error.
  EXPECT_EQ(encode("7bit", "iso-8859-1", "caf\u00E9 \u65E5"),
            "!charset \"iso-8859-1\": cannot encode the text: U_INVALID_CHAR_FOUND");
  EXPECT_EQ(encode("7bit", "iso-8859-16", "\u0219\u65E5"),
            "!charset \"iso-8859-16\": cannot encode the text: U_INVALID_CHAR_FOUND");
  EXPECT_EQ(encode("7bit", "iso-8859-16", "bad \xFF"),
            "!charset \"iso-8859-16\": cannot encode the text: U_ILLEGAL_CHAR_FOUND");
  // Both chains in one: windows-1251 text in quoted-printable and base64.
  EXPECT_EQ(encode("quoted-printable", "windows-1251", "\u041F\u0440\u0438"), "=CF=F0=E8");
  EXPECT_EQ(decode("base64", "windows-1251", "z/Do"), "\u041F\u0440\u0438");
}

}  // namespace
}  // namespace vesk::common::rawmessage
