// Case tables carried from Go 1.19's standard-library tests (golang-1.19-src): mime's
// mediatype_test.go, encodedword_test.go and quotedprintable's reader and writer tests, mime/
// multipart's parse tests with testdata/nested-mime, and net/textproto's ReadMIMEHeader tests.
// Rows where this package deliberately differs are kept with the expected result changed and a
// comment saying why.

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/encoded_word.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/media_type.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::rawmessage {
namespace {

using namespace std::string_literals;

using testsupport::testmail::Msg;

// Runs fixed rows of input through the MIME parsers and writers of this package and compares
// values, bytes and exact error texts. The larger groups pair a row struct with a const table and
// a test that loops over it, usually streaming the row's input or name into the failure message so
// that the row can be found. Media types and encoded words are handed over as strings, while
// quoted-printable goes through a reader or writer picked by encoding name. Multipart and header
// rows pass through Read, and readParts and readHeader flatten the parsed entity into plain maps
// and strings. The tables are only read and every result is local, so the tests can run in any
// order; NestedMime also needs a file on disk.
struct mediaTypeCase {
  std::string in;
  std::string type;  // empty: a parse error
  // Keyed by the lower-case name without its `*` suffixes, so `URL*0` and `URL*1` meet under
  // `url`. The map is compared as a whole, which means that a parameter too many fails the row
  // just as a missing one does.
  Params params;
};

// Numbered pieces are joined by number, not by position: `filename*1="bar"; filename*0="foo"`
// gives foobar. A gap ends the value, so pieces 0 and 2 give only piece 0, and without a piece 0
// the parameter vanishes without an error. Only pieces whose name ends in `*` are percent-decoded;
// `title*2="isn't it!"` is taken as it stands. In a quoted value a backslash is dropped only
// before a quote or another backslash, so `f\oo.html` and Windows paths keep theirs.
const mediaTypeCase kParseMediaType[] = {
    {"form-data; name=\"foo\"", "form-data", {{"name", "foo"}}},
    {" form-data ; name=foo", "form-data", {{"name", "foo"}}},
    {"FORM-DATA;name=\"foo\"", "form-data", {{"name", "foo"}}},
    {" FORM-DATA ; name=\"foo\"", "form-data", {{"name", "foo"}}},
    {" FORM-DATA ; name=\"foo\"", "form-data", {{"name", "foo"}}},
    {"form-data; key=value;  blah=\"value\";name=\"foo\" ", "form-data", {{"blah", "value"}, {"key", "value"}, {"name", "foo"}}},
    {"foo; key=val1; key=the-key-appears-again-which-is-bogus", "", {}},
    {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "application/x-stuff", {{"title", "This is ***fun***"}}},
    {"message/external-body; access-type=URL; URL*0=\"ftp://\";URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"", "message/external-body", {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"}}},
    {"application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"", "application/x-stuff", {{"title", "This is even more ***fun*** isn't it!"}}},
    {"attachment", "attachment", {}},
    {"ATTACHMENT", "attachment", {}},
    {"attachment; filename=\"foo.html\"", "attachment", {{"filename", "foo.html"}}},
    {"attachment; filename=\"0000000000111111111122222\"", "attachment", {{"filename", "0000000000111111111122222"}}},
    {"attachment; filename=\"00000000001111111111222222222233333\"", "attachment", {{"filename", "00000000001111111111222222222233333"}}},
    {"attachment; filename=\"f\\oo.html\"", "attachment", {{"filename", "f\\oo.html"}}},
    {"attachment; filename=\"\\\"quoting\\\" tested.html\"", "attachment", {{"filename", "\"quoting\" tested.html"}}},
    {"attachment; filename=\"Here's a semicolon;.html\"", "attachment", {{"filename", "Here's a semicolon;.html"}}},
    {"attachment; foo=\"bar\"; filename=\"foo.html\"", "attachment", {{"filename", "foo.html"}, {"foo", "bar"}}},
    {"attachment; foo=\"\\\"\\\\\";filename=\"foo.html\"", "attachment", {{"filename", "foo.html"}, {"foo", "\"\\"}}},
    {"attachment; FILENAME=\"foo.html\"", "attachment", {{"filename", "foo.html"}}},
    {"attachment; filename=foo.html", "attachment", {{"filename", "foo.html"}}},
    {"attachment; filename=foo.html ;", "attachment", {{"filename", "foo.html"}}},
    {"attachment; filename='foo.html'", "attachment", {{"filename", "'foo.html'"}}},
    {"attachment; filename=\"foo-\xC3\xA4.html\"", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    {"attachment; filename=\"foo-\xC3\x83\xC2\xA4.html\"", "attachment", {{"filename", "foo-\xC3\x83\xC2\xA4.html"}}},
    {"attachment; filename=\"foo-%41.html\"", "attachment", {{"filename", "foo-%41.html"}}},
    {"attachment; filename=\"50%.html\"", "attachment", {{"filename", "50%.html"}}},
    {"attachment; filename=\"foo-%\\41.html\"", "attachment", {{"filename", "foo-%\\41.html"}}},
    {"attachment; name=\"foo-%41.html\"", "attachment", {{"name", "foo-%41.html"}}},
    {"attachment; name=\"\xC3\xA4-%41.html\"", "attachment", {{"name", "\xC3\xA4-%41.html"}}},
    {"attachment; filename=\"foo-%c3%a4-%e2%82%ac.html\"", "attachment", {{"filename", "foo-%c3%a4-%e2%82%ac.html"}}},
    {"attachment; filename =\"foo.html\"", "attachment", {{"filename", "foo.html"}}},
    {"filename=foo.html", "", {}},
    {"x=y; filename=foo.html", "", {}},
    {"\"foo; filename=bar;baz\"; filename=qux", "", {}},
    {"filename=foo.html, filename=bar.html", "", {}},
    {"; filename=foo.html", "", {}},
    {": inline; attachment; filename=foo.html", "", {}},
    {"inline; attachment; filename=foo.html", "", {}},
    {"attachment; inline; filename=foo.html", "", {}},
    {"attachment; filename=\"foo.html\".txt", "", {}},
    {"attachment; filename=\"bar", "", {}},
    {"attachment; filename=foo\"bar;baz\"qux", "", {}},
    {"attachment; filename=foo.html, attachment; filename=bar.html", "", {}},
    {"attachment; foo=foo filename=bar", "", {}},
    {"attachment; filename=bar foo=foo", "", {}},
    {"attachment filename=bar", "", {}},
    {"filename=foo.html; attachment", "", {}},
    {"attachment; xfilename=foo.html", "attachment", {{"xfilename", "foo.html"}}},
    {"attachment; creation-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"", "attachment", {{"creation-date", "Wed, 12 Feb 1997 16:29:51 -0500"}}},
    {"attachment; modification-date=\"Wed, 12 Feb 1997 16:29:51 -0500\"", "attachment", {{"modification-date", "Wed, 12 Feb 1997 16:29:51 -0500"}}},
    {"foobar", "foobar", {}},
    {"attachment; example=\"filename=example.txt\"", "attachment", {{"example", "filename=example.txt"}}},
    {"attachment; filename*=UTF-8''foo-%c3%a4-%e2%82%ac.html", "attachment", {{"filename", "foo-\xC3\xA4-\xE2\x82\xAC.html"}}},
    {"attachment; filename*=''foo-%c3%a4-%e2%82%ac.html", "attachment", {}},
    {"attachment; filename*=UTF-8''foo-a%cc%88.html", "attachment", {{"filename", "foo-a\xCC\x88.html"}}},
    {"attachment; filename*= UTF-8''foo-%c3%a4.html", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    {"attachment; filename* =UTF-8''foo-%c3%a4.html", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    {"attachment; filename*=\"UTF-8''foo-%c3%a4.html\"", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    {"attachment; filename*=\"foo%20bar.html\"", "attachment", {}},
    {"attachment; filename*=UTF-8'foo-%c3%a4.html", "attachment", {}},
    {"attachment; filename*=UTF-8''foo%", "attachment", {}},
    {"attachment; filename*=UTF-8''f%oo.html", "attachment", {}},
    {"attachment; filename*=UTF-8''A-%2541.html", "attachment", {{"filename", "A-%41.html"}}},
    {"attachment; filename*0=\"foo.\"; filename*1=\"html\"", "attachment", {{"filename", "foo.html"}}},
    {"attachment; filename*0*=UTF-8''foo-%c3%a4; filename*1=\".html\"", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    {"attachment; filename*0=\"foo\"; filename*01=\"bar\"", "attachment", {{"filename", "foo"}}},
    {"attachment; filename*0=\"foo\"; filename*2=\"bar\"", "attachment", {{"filename", "foo"}}},
    {"attachment; filename*1=\"foo.\"; filename*2=\"html\"", "attachment", {}},
    {"attachment; filename*1=\"bar\"; filename*0=\"foo\"", "attachment", {{"filename", "foobar"}}},
    {"attachment; filename=\"foo-ae.html\"; filename*=UTF-8''foo-%c3%a4.html", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    {"attachment; filename*=UTF-8''foo-%c3%a4.html; filename=\"foo-ae.html\"", "attachment", {{"filename", "foo-\xC3\xA4.html"}}},
    // Differs: charset-tagged values in any known character set are converted, where Go keeps
    // only UTF-8 and US-ASCII (Go: no parameters).
    {"attachment; filename*0*=ISO-8859-15''euro-sign%3d%a4; filename*=ISO-8859-1''currency-sign%3d%a4", "attachment", {{"filename", "currency-sign=\xC2\xA4"}}},
    {"attachment; foobar=x; filename=\"foo.html\"", "attachment", {{"filename", "foo.html"}, {"foobar", "x"}}},
    {"form-data; firstname=\"\xD0\x91\xD1\x80\xD1\x8D\xD0\xB4\"; lastname=\"\xD0\xA4\xD0\xB8\xD1\x86\xD0\xBF\xD0\xB0\xD1\x82\xD1\x80\xD0\xB8\xD0\xBA\"", "form-data", {{"firstname", "\xD0\x91\xD1\x80\xD1\x8D\xD0\xB4"}, {"lastname", "\xD0\xA4\xD0\xB8\xD1\x86\xD0\xBF\xD0\xB0\xD1\x82\xD1\x80\xD0\xB8\xD0\xBA"}}},
    {"foo; bar=\"\"", "foo", {{"bar", ""}}},
    {"form-data; name=\"file\"; filename=\"C:\\dev\\go\\robots.txt\"", "form-data", {{"filename", "C:\\dev\\go\\robots.txt"}, {"name", "file"}}},
    {"form-data; name=\"file\"; filename=\"C:\\\xE6\x96\xB0\xE5\xBB\xBA\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xAC\xAC\xE4\xBA\x8C\xE6\xAC\xA1\xE6\xB5\x8B\xE8\xAF\x95.mp4\"", "form-data", {{"filename", "C:\\\xE6\x96\xB0\xE5\xBB\xBA\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xAC\xAC\xE4\xBA\x8C\xE6\xAC\xA1\xE6\xB5\x8B\xE8\xAF\x95.mp4"}, {"name", "file"}}},
    {"message/external-body; access-type=URL;\n\t\tURL*0=\"ftp://\";\n\t\tURL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\";", "message/external-body", {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar"}}},
};

// Uses EXPECT throughout, so a failing row is reported and the rows after it still run.
TEST(GoMediaType, Parse) {
  for (const auto& c : kParseMediaType) {
    // The result carries MediaType, Params and Err side by side rather than either a value or an
    // error. A caller can therefore receive a usable type together with an error, which
    // ParseErrors below depends on.
    auto got = ParseMediaType(c.in);
    // For these rows only the presence of an error counts. What is left in MediaType and Params is
    // not looked at here; kBadMediaType pins that down together with the message.
    if (c.type.empty()) {
      EXPECT_TRUE(got.Err) << c.in;
      // Without this the checks below would demand success from a row that has to fail.
      continue;
    }
    EXPECT_FALSE(got.Err) << c.in << ": " << Msg(got.Err);
    EXPECT_EQ(got.MediaType, c.type) << c.in;
    // An empty expected map is a real demand, not a skipped check. `attachment;
    // filename*=UTF-8''foo%` must parse without an error and yield no parameter, because a broken
    // percent escape drops that one parameter instead of failing the whole value.
    EXPECT_EQ(got.Params, c.params) << c.in;
  }
}

// A row that must fail with one exact message. The type column is compared only for one of the
// messages, so in other rows it may hold a type that the result must not contain.
struct badMediaTypeCase {
  std::string in;
  std::string type;  // kept only with "mime: invalid media parameter"
  // Compared with the whole text that Msg returns, so rewording an error in the parser breaks
  // these rows.
  std::string err;
};

// An error in the type itself leaves nothing to use, while a malformed parameter still leaves the
// type. Small differences in blanks and separators matter: `attachment; ;filename=foo` is refused
// although a single trailing semicolon passes in kParseMediaType, and `filename *=` is refused
// although `filename* =` passes there. Bytes outside ASCII are refused in an unquoted value but
// accepted between quotes.
const badMediaTypeCase kBadMediaType[] = {
    {"bogus ;=========", "bogus", "mime: invalid media parameter"},
    {"application/pdf; x-mac-type=\"3F3F3F3F\"; x-mac-creator=\"3F3F3F3F\" name=\"a.pdf\";", "application/pdf", "mime: invalid media parameter"},
    {"bogus/<script>alert</script>", "", "mime: expected token after slash"},
    {"bogus/bogus<script>alert</script>", "", "mime: unexpected content after media subtype"},
    {"\"attachment\"", "attachment", "mime: no media type"},
    {"attachment; filename=foo,bar.html", "attachment", "mime: invalid media parameter"},
    {"attachment; ;filename=foo", "attachment", "mime: invalid media parameter"},
    {"attachment; filename=foo bar.html", "attachment", "mime: invalid media parameter"},
    {"attachment; filename=\"foo.html\"; filename=\"bar.html\"", "attachment", "mime: duplicate parameter name"},
    {"attachment; filename=foo[1](2).html", "attachment", "mime: invalid media parameter"},
    {"attachment; filename=foo-\xC3\xA4.html", "attachment", "mime: invalid media parameter"},
    {"attachment; filename=foo-\xC3\x83\xC2\xA4.html", "attachment", "mime: invalid media parameter"},
    {"attachment; filename *=UTF-8''foo-%c3%a4.html", "attachment", "mime: invalid media parameter"},
};

// Checks all three fields of a failed parse, since callers may go on with the type after an
// invalid parameter.
TEST(GoMediaType, ParseErrors) {
  for (const auto& c : kBadMediaType) {
    auto got = ParseMediaType(c.in);
    EXPECT_EQ(Msg(got.Err), c.err) << c.in;
    // Parameters read before the bad one must be thrown away too. In the `application/pdf` row
    // `x-mac-type` is well formed, yet the map has to be empty because the text after
    // `x-mac-creator` is not.
    EXPECT_TRUE(got.Params.empty()) << c.in;
    // Only an invalid parameter lets the type survive; with other messages an empty type is
    // expected whatever the row holds. The row with two `filename` parameters lists `attachment`,
    // but its message is the duplicate one, so the comparison is with an empty string.
    EXPECT_EQ(got.MediaType, c.err == "mime: invalid media parameter" ? c.type : "") << c.in;
  }
}

// One type and parameter map with the exact header value they must produce. An empty `want` means
// that the formatter has to refuse the input, as it does for a blank inside the type or for an
// empty or blank-holding parameter name.
struct formatCase {
  std::string type;
  Params params;
  std::string want;
};

// A value is written in the plainest form that can carry it. A token stays bare (`x=Y`), blanks,
// quotes and backslashes bring quotes with backslash escapes (`"With \"quote"`), and control or
// non-ASCII characters switch to `name*=utf-8''` with percent escapes, where even a blank becomes
// `%20`. An empty value is written as `""`. Type and names come out in lower case. The `s` suffix
// on the `ctl` row keeps its final NUL, at which a plain literal would be cut.
const formatCase kFormatMediaType[] = {
    {"noslash", {{"X", "Y"}}, "noslash; x=Y"},
    {"foo bar/baz", {}, ""},
    {"foo/bar baz", {}, ""},
    {"attachment", {{"filename", "\xC4\x84\xC4\x84\xC5\xBD\xC5\xBD\xC4\x8C\xC4\x8C\xC5\xA0\xC5\xA0"}}, "attachment; filename*=utf-8''%C4%84%C4%84%C5%BD%C5%BD%C4%8C%C4%8C%C5%A0%C5%A0"},
    {"attachment", {{"filename", "\xC3\x81\xC3\x81\xC3\x8A\xC3\x8A\xC3\x87\xC3\x87\xC3\x8E\xC3\x8E"}}, "attachment; filename*=utf-8''%C3%81%C3%81%C3%8A%C3%8A%C3%87%C3%87%C3%8E%C3%8E"},
    {"attachment", {{"filename", "\xE6\x95\xB0\xE6\x8D\xAE\xE7\xBB\x9F\xE8\xAE\xA1.png"}}, "attachment; filename*=utf-8''%E6%95%B0%E6%8D%AE%E7%BB%9F%E8%AE%A1.png"},
    {"foo/BAR", {}, "foo/bar"},
    {"foo/BAR", {{"X", "Y"}}, "foo/bar; x=Y"},
    {"foo/BAR", {{"space", "With space"}}, "foo/bar; space=\"With space\""},
    {"foo/BAR", {{"quote", "With \"quote"}}, "foo/bar; quote=\"With \\\"quote\""},
    {"foo/BAR", {{"bslash", "With \\backslash"}}, "foo/bar; bslash=\"With \\\\backslash\""},
    {"foo/BAR", {{"both", "With \\backslash and \"quote"}}, "foo/bar; both=\"With \\\\backslash and \\\"quote\""},
    {"foo/BAR", {{"", "empty attribute"}}, ""},
    {"foo/BAR", {{"bad attribute", "baz"}}, ""},
    {"foo/BAR", {{"nonascii", "not an ascii character: \xC3\xA4"}}, "foo/bar; nonascii*=utf-8''not%20an%20ascii%20character%3A%20%C3%A4"},
    {"foo/BAR", {{"ctl", "newline: \n nil: \x00"s}}, "foo/bar; ctl*=utf-8''newline%3A%20%0A%20nil%3A%20%00"},
    {"foo/bar", {{"a", "av"}, {"b", "bv"}, {"c", "cv"}}, "foo/bar; a=av; b=bv; c=cv"},
    {"foo/bar", {{"0", "'"}, {"9", "'"}}, "foo/bar; 0='; 9='"},
    {"foo", {{"bar", ""}}, "foo; bar=\"\""},
};

// Checks the written text first and then parses it again, so the quoting and percent-encoding
// rules of FormatMediaType and ParseMediaType are held against each other as well as against the
// table.
TEST(GoMediaType, FormatAndParseBack) {
  for (const auto& c : kFormatMediaType) {
    std::string got = FormatMediaType(c.type, c.params);
    EXPECT_EQ(got, c.want) << c.type;
    // An empty string is the formatter's refusal, so there is nothing to parse back.
    if (got.empty()) continue;
    auto back = ParseMediaType(got);
    EXPECT_FALSE(back.Err) << got;
    for (const auto& [k, v] : c.params) {
      // The formatter writes names in lower case, so the row's own spelling would not be found:
      // `X` in the table comes back as `x`.
      std::string lower = k;
      // The inner cast is needed because std::tolower is undefined for negative values, which a
      // plain char can have for bytes from 0x80 up.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Compares with the original value, not with its written form, so escapes must be undone
      // exactly: `%0A` has to be a newline again and `\\` a single backslash.
      EXPECT_EQ(back.Params[lower], v) << got;
    }
  }
}

// One complete encoded word and its UTF-8 text. `exp` has no meaning when `hasErr` is set, because
// a failed decode returns no text at all.
struct decodeWordCase {
  std::string src;
  std::string exp;
  bool hasErr;
};

const decodeWordCase kDecodeWord[] = {
    {"=?UTF-8?Q?=C2=A1Hola,_se=C3=B1or!?=", "\xC2\xA1Hola, se\xC3\xB1or!", false},
    {"=?UTF-8?Q?Fran=C3=A7ois-J=C3=A9r=C3=B4me?=", "Fran\xC3\xA7ois-J\xC3\xA9r\xC3\xB4me", false},
    {"=?UTF-8?q?ascii?=", "ascii", false},
    {"=?utf-8?B?QW5kcsOp?=", "Andr\xC3\xA9", false},
    {"=?ISO-8859-1?Q?Rapha=EBl_Dupont?=", "Rapha\xC3\xABl Dupont", false},
    {"=?utf-8?b?IkFudG9uaW8gSm9zw6kiIDxqb3NlQGV4YW1wbGUub3JnPg==?=", "\"Antonio Jos\xC3\xA9\" <jose@example.org>", false},
    {"=?UTF-8?A?Test?=", "", true},
    {"=?UTF-8?Q?A=B?=", "", true},
    {"=?UTF-8?Q?=A?=", "", true},
    {"=?UTF-8?A?A?=", "", true},
    {"=?\?\?\?=", "", true},
    {"=?UTF-8?\?\?=", "", true},
    {"=?UTF-8?Q?\?=", "", false},
};

// Exercises the strict form, where a malformed word is an error. DecodeHeader, tested below with
// many of the same words, passes such a word through instead.
TEST(GoEncodedWord, DecodeWord) {
  for (const auto& c : kDecodeWord) {
    auto got = DecodeWord(c.src);
    // `!got` is true when decoding failed, so both directions are checked: bad words must fail and
    // good ones must not.
    EXPECT_EQ(!got, c.hasErr) << c.src;
    // EXPECT does not leave the loop, so a word that fails unexpectedly still gets here, and the
    // guard keeps the empty result from being dereferenced.
    if (got) {
      EXPECT_EQ(*got, c.exp) << c.src;
    }
  }
}

// Free header text that may hold no encoded word, one or several, with the text a reader should
// see.
struct decodeHeaderCase {
  std::string src;
  std::string exp;
};

// A malformed or unfinished word is copied through unchanged, down to a bare `=?`. Blanks between
// two decoded words only separate them and are dropped, even across a folded line: `a`, CR LF,
// tab, blank and `b` give `ab`. A blank between a decoded word and plain text is kept, so
// `=?ISO-8859-1?Q?a?= b` gives `a b`.
const decodeHeaderCase kDecodeHeader[] = {
    {"=?UTF-8?Q?=C2=A1Hola,_se=C3=B1or!?=", "\xC2\xA1Hola, se\xC3\xB1or!"},
    {"=?UTF-8?Q?Fran=C3=A7ois-J=C3=A9r=C3=B4me?=", "Fran\xC3\xA7ois-J\xC3\xA9r\xC3\xB4me"},
    {"=?UTF-8?q?ascii?=", "ascii"},
    {"=?utf-8?B?QW5kcsOp?=", "Andr\xC3\xA9"},
    {"=?ISO-8859-1?Q?Rapha=EBl_Dupont?=", "Rapha\xC3\xABl Dupont"},
    {"Jean", "Jean"},
    {"=?utf-8?b?IkFudG9uaW8gSm9zw6kiIDxqb3NlQGV4YW1wbGUub3JnPg==?=", "\"Antonio Jos\xC3\xA9\" <jose@example.org>"},
    {"=?UTF-8?A?Test?=", "=?UTF-8?A?Test?="},
    {"=?UTF-8?Q?A=B?=", "=?UTF-8?Q?A=B?="},
    {"=?UTF-8?Q?=A?=", "=?UTF-8?Q?=A?="},
    {"=?UTF-8?A?A?=", "=?UTF-8?A?A?="},
    {"=?", "=?"},
    {"=?UTF-8?", "=?UTF-8?"},
    {"=?UTF-8?=", "=?UTF-8?="},
    {"=?UTF-8?Q", "=?UTF-8?Q"},
    {"=?UTF-8?Q?", "=?UTF-8?Q?"},
    {"=?UTF-8?Q?=", "=?UTF-8?Q?="},
    {"=?UTF-8?Q?A", "=?UTF-8?Q?A"},
    {"=?UTF-8?Q?A?", "=?UTF-8?Q?A?"},
    {"=?ISO-8859-1?Q?a?=", "a"},
    {"=?ISO-8859-1?Q?a?= b", "a b"},
    {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
    {"=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=", "ab"},
    {"=?ISO-8859-1?Q?a?= \r\n\t =?ISO-8859-1?Q?b?=", "ab"},
    {"=?ISO-8859-1?Q?a_b?=", "a b"},
};

// The table covers input that must come through without an error, malformed words included. The
// one failing case, an unsupported character set, stands apart after the loop because text and
// error have to be checked together.
TEST(GoEncodedWord, DecodeHeader) {
  for (const auto& c : kDecodeHeader) {
    auto got = DecodeHeader(c.src);
    EXPECT_FALSE(got.Err) << c.src;
    EXPECT_EQ(got.Text, c.exp) << c.src;
  }
  // Go's table has no charset its decoder lacks; here the whole text comes back undecoded.
  auto got = DecodeHeader("=?UTF-8?Q?a?= =?windows-1251?Q?=CF?=");
  // The first word could be decoded to `a`, but the result is all or nothing: a half-decoded
  // header would mix readable text with raw words.
  EXPECT_EQ(got.Text, "=?UTF-8?Q?a?= =?windows-1251?Q?=CF?=");
  // The error arrives along with the text, so a caller can show the raw header and still report
  // which character set was unsupported.
  EXPECT_EQ(Msg(got.Err), "mime: unhandled charset \"windows-1251\"");
}

// An encoded body and what reading it must deliver. `want` holds the bytes handed out before any
// failure, and an empty `err` means that the input has to end normally.
struct qpReaderCase {
  std::string in;
  std::string want;
  std::string err;
};

// Blanks at the end of a line are dropped, but not those before a soft line break: ` A B =`, CR
// LF, ` C ` gives ` A B  C`, one blank from each side. An incomplete escape at the end of the
// input is kept (`foo bar=0`), a final `=` after text is swallowed, and a lone `=` is an error.
// Raw bytes such as FF pass, NUL does not. Literals like `"foo\x00" "bar"s` are split because `\x`
// would otherwise take the following `ba` as more hex digits.
const qpReaderCase kQPReader[] = {
    {"", "", ""},
    {"foo bar", "foo bar", ""},
    {"foo bar=3D", "foo bar=", ""},
    {"foo bar=3d", "foo bar=", ""},
    {"foo bar=\n", "foo bar", ""},
    {"foo bar\n", "foo bar\n", ""},
    {"foo bar=0", "foo bar=0", ""},
    {"foo bar=0D=0A", "foo bar\r\n", ""},
    {" A B        \r\n C ", " A B\r\n C", ""},
    {" A B =\r\n C ", " A B  C", ""},
    {" A B =\n C ", " A B  C", ""},
    {"foo=\nbar", "foobar", ""},
    {"foo\x00" "bar"s, "foo", "quotedprintable: invalid unescaped byte 0x00 in body"},
    {"foo bar\xFF", "foo bar\xFF", ""},
    {"=3D30\n", "=30\n", ""},
    {"=00=FF0=\n", "\x00\xFF" "0"s, ""},
    {"foo  \n", "foo\n", ""},
    {"foo  \n\nfoo =\n\nfoo=20\n\n", "foo\n\nfoo \nfoo \n\n", ""},
    {"foo\nbar", "foo\nbar", ""},
    {"foo\rbar", "foo\rbar", ""},
    {"foo\r\nbar", "foo\r\nbar", ""},
    {"foo=\r\nbar", "foobar", ""},
    {"foo=\nbar", "foobar", ""},
    {"foo=\rbar", "foo", "quotedprintable: invalid hex byte 0x0d"},
    {"foo=\r\r\r \nbar", "foo", "quotedprintable: invalid bytes after =: \"\\r\\r\\r \\n\""},
    {"foo=", "foo", ""},
    {"=", "", "quotedprintable: invalid bytes after =: \"\""},
    {"Now's the time =\nfor all folk to come=\n to the aid of their country.", "Now's the time for all folk to come to the aid of their country.", ""},
    {"accept UTF-8 right quotation mark: \xE2\x80\x99", "accept UTF-8 right quotation mark: \xE2\x80\x99", ""},
};

// Builds the decoder by its encoding name, as a Content-Transfer-Encoding value would select it,
// and drains it by hand to see both the bytes and the final error.
TEST(GoQuotedPrintable, Reader) {
  for (const auto& c : kQPReader) {
    auto r = transferEncodingReader("quoted-printable", StringReader(c.in));
    // The reader is dereferenced in the loop below, so an encoding that is not recognised has to
    // stop the test here.
    ASSERT_TRUE(r);
    std::string got;
    Error err;
    // Kept tiny so that longer rows need several Read calls and the decoder must carry its state
    // from one to the next. The 64-byte sentence about coming to the aid of their country takes at
    // least ten reads.
    char buf[7];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        // ErrEOF is the normal end and leaves `err` unset. Any other error is remembered for the
        // check below, and the bytes gathered so far are kept.
        if (!Is(n.error(), common::message::ErrEOF)) err = n.error();
        break;
      }
      // Only the first `*n` bytes of the buffer belong to this read; the rest may be left over
      // from an earlier one.
      got.append(buf, *n);
    }
    // Checked for failing rows as well: the row with a NUL must still deliver the `foo` in front
    // of it before it reports the error.
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(err ? Msg(err) : "", c.err) << c.in;
  }
}

// Text and its exact encoded form. CR, LF and CR LF each become one CR LF, and only the last blank
// before a line end or the end of input is encoded, so two trailing blanks give ` =20`. A line
// holds 75 characters plus the `=` of a soft break: 75 letters stay whole, while 76 become 75, a
// break and one more. An escape is not split: after 72 letters `=3D` still fits, after 73 it moves
// to the next line.
struct qpWriterCase {
  std::string in;
  std::string want;
};

// Text mode only: the writer never runs in binary mode.
const qpWriterCase kQPWriter[] = {
    {"", ""},
    {"foo bar", "foo bar"},
    {"foo bar=", "foo bar=3D"},
    {"foo bar\r", "foo bar\r\n"},
    {"foo bar\r\r", "foo bar\r\n\r\n"},
    {"foo bar\n", "foo bar\r\n"},
    {"foo bar\r\n", "foo bar\r\n"},
    {"foo bar\r\r\n", "foo bar\r\n\r\n"},
    {"foo bar ", "foo bar=20"},
    {"foo bar\t", "foo bar=09"},
    {"foo bar  ", "foo bar =20"},
    {"foo bar \n", "foo bar=20\r\n"},
    {"foo bar \r", "foo bar=20\r\n"},
    {"foo bar \r\n", "foo bar=20\r\n"},
    {"foo bar  \n", "foo bar =20\r\n"},
    {"foo bar  \n ", "foo bar =20\r\n=20"},
    {"\xC2\xA1Hola Se\xC3\xB1or!", "=C2=A1Hola Se=C3=B1or!"},
    {"\t !\"#$%&'()*+,-./ :;<>?@[\\]^_`{|}~", "\t !\"#$%&'()*+,-./ :;<>?@[\\]^_`{|}~"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=\r\na"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=3D"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=\r\n=3D"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=\r\n=3D"},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=\r\n=3D"},
    {"                                                                         ", "                                                                        =20"},
    {"                                                                          ", "                                                                         =\r\n=20"},
    {"                                                                           ", "                                                                          =\r\n=20"},
    {"                                                                            ", "                                                                           =\r\n=20"},
    {"                                                                             ", "                                                                           =\r\n =20"},
};

// Writes each row in a single call, finishes the writer and only then looks at the collected
// output.
TEST(GoQuotedPrintable, WriterInTextMode) {
  for (const auto& c : kQPWriter) {
    std::string out;
    // The sink is tied to `out`, so `out` is declared first and outlives it.
    StringOutput sink(out);
    auto w = transferEncodingWriter("quoted-printable", sink);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(c.in));
    // Whether a blank is the last one is known only once another byte or the end arrives. Finish
    // marks that end, and without it `foo bar ` could not be completed to `foo bar=20`, so `out`
    // must not be compared before this call.
    ASSERT_TRUE((*w)->Finish());
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// One part in plain form, used for the expected parts as well as for those readParts collects, so
// that both sides can be compared field by field.
struct headerBody {
  // Keys are in canonical form, so a part that says `foo: bar` is expected under `Foo`. Each key
  // holds a list because a field may occur more than once.
  std::map<std::string, std::vector<std::string>> header;
  // The exact bytes after the part's blank line, without the line break that leads into the next
  // delimiter.
  std::string body;
};

// A delimiter counts only when the line continues with blanks, a line end or the closing `--`, so
// `--sepFAKE` and `--sep_alt` are body text under the boundary `sep`. The line break in front of a
// delimiter belongs to the delimiter: `a`, `--sep_alt`, `b` and an empty line before `--sep--`
// give a body that still ends in one CR LF after `b`. Text ahead of the first delimiter is
// ignored.
struct multipartCase {
  // Used only in failure messages and not unique: three rows are called `peek buffer boundary
  // condition`, so a failure there has to be told apart by its content.
  std::string name;
  // The boundary parameter without the two dashes that each delimiter adds. A boundary that itself
  // starts with four dashes therefore shows up with six in the input.
  std::string sep;
  // Only the multipart body; readParts puts the enclosing Content-Type header in front of it.
  std::string in;
  // In the order of the input. It is empty when the body holds nothing but the closing delimiter,
  // which is a valid message without parts and not an error.
  std::vector<headerBody> want;
};

// mime/multipart's parseTests (its last, generated round-trip case left out).
const std::vector<multipartCase> kMultipartParse = {
    {"App Engine post", "00151757727e9583fd04bfbca4c6", "--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherEmpty1\r\n\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherFoo1\r\n\r\nfoo\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherFoo2\r\n\r\nfoo\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherEmpty2\r\n\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherRepeatFoo\r\n\r\nfoo\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherRepeatFoo\r\n\r\nfoo\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherRepeatEmpty\r\n\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=otherRepeatEmpty\r\n\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Disposition: form-data; name=submit\r\n\r\nSubmit\r\n--00151757727e9583fd04bfbca4c6\r\nContent-Type: message/external-body; charset=ISO-8859-1; blob-key=AHAZQqG84qllx7HUqO_oou5EvdYQNS3Mbbkb0RjjBoM_Kc1UqEN2ygDxWiyCPulIhpHRPx-VbpB6RX4MrsqhWAi_ZxJ48O9P2cTIACbvATHvg7IgbvZytyGMpL7xO1tlIvgwcM47JNfv_tGhy1XwyEUO8oldjPqg5Q\r\nContent-Disposition: form-data; name=file; filename=\"fall.png\"\r\n\r\nContent-Type: image/png\r\nContent-Length: 232303\r\nX-AppEngine-Upload-Creation: 2012-05-10 23:14:02.715173\r\nContent-MD5: MzRjODU1ZDZhZGU1NmRlOWEwZmMwMDdlODBmZTA0NzA=\r\nContent-Disposition: form-data; name=file; filename=\"fall.png\"\r\n\r\n\r\n--00151757727e9583fd04bfbca4c6--", {
        {{{"Content-Disposition", {"form-data; name=otherEmpty1"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, ""},
        {{{"Content-Disposition", {"form-data; name=otherFoo1"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, "foo"},
        {{{"Content-Disposition", {"form-data; name=otherFoo2"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, "foo"},
        {{{"Content-Disposition", {"form-data; name=otherEmpty2"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, ""},
        {{{"Content-Disposition", {"form-data; name=otherRepeatFoo"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, "foo"},
        {{{"Content-Disposition", {"form-data; name=otherRepeatFoo"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, "foo"},
        {{{"Content-Disposition", {"form-data; name=otherRepeatEmpty"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, ""},
        {{{"Content-Disposition", {"form-data; name=otherRepeatEmpty"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, ""},
        {{{"Content-Disposition", {"form-data; name=submit"}}, {"Content-Type", {"text/plain; charset=ISO-8859-1"}}}, "Submit"},
        {{{"Content-Disposition", {"form-data; name=file; filename=\"fall.png\""}}, {"Content-Type", {"message/external-body; charset=ISO-8859-1; blob-key=AHAZQqG84qllx7HUqO_oou5EvdYQNS3Mbbkb0RjjBoM_Kc1UqEN2ygDxWiyCPulIhpHRPx-VbpB6RX4MrsqhWAi_ZxJ48O9P2cTIACbvATHvg7IgbvZytyGMpL7xO1tlIvgwcM47JNfv_tGhy1XwyEUO8oldjPqg5Q"}}}, "Content-Type: image/png\r\nContent-Length: 232303\r\nX-AppEngine-Upload-Creation: 2012-05-10 23:14:02.715173\r\nContent-MD5: MzRjODU1ZDZhZGU1NmRlOWEwZmMwMDdlODBmZTA0NzA=\r\nContent-Disposition: form-data; name=file; filename=\"fall.png\"\r\n\r\n"},
    }},
    {"single empty part, --boundary", "abc", "--abc\r\nFoo: bar\r\n\r\n--abc--", {
        {{{"Foo", {"bar"}}}, ""},
    }},
    {"single empty part, \r\n--boundary", "abc", "--abc\r\nFoo: bar\r\n\r\n\r\n--abc--", {
        {{{"Foo", {"bar"}}}, ""},
    }},
    {"final part empty", "abc", "--abc\r\nFoo: bar\r\n\r\n--abc\r\nFoo2: bar2\r\n\r\n--abc--", {
        {{{"Foo", {"bar"}}}, ""},
        {{{"Foo2", {"bar2"}}}, ""},
    }},
    {"final part empty then crlf", "abc", "--abc\r\nFoo: bar\r\n\r\n--abc--\r\n", {
        {{{"Foo", {"bar"}}}, ""},
    }},
    {"final part empty then lwsp", "abc", "--abc\r\nFoo: bar\r\n\r\n--abc-- \t", {
        {{{"Foo", {"bar"}}}, ""},
    }},
    {"no parts", "----WebKitFormBoundaryQfEAfzFOiSemeHfA", "------WebKitFormBoundaryQfEAfzFOiSemeHfA--\r\n", {
    }},
    {"fake separator as data", "sep", "--sep\r\nFoo: bar\r\n\r\n--sepFAKE\r\n--sep--", {
        {{{"Foo", {"bar"}}}, "--sepFAKE"},
    }},
    {"boundary with whitespace", "sep", "--sep \r\nFoo: bar\r\n\r\ntext\r\n--sep--", {
        {{{"Foo", {"bar"}}}, "text"},
    }},
    {"leading line", "MyBoundary", "This is a multi-part message.  This line is ignored.\r\n--MyBoundary\r\nfoo: bar\r\n\r\n\r\n--MyBoundary--", {
        {{{"Foo", {"bar"}}}, ""},
    }},
    {"issue 10616 minimal", "sep", "--sep \r\nFoo: bar\r\n\r\na\r\n--sep_alt\r\nb\r\n\r\n--sep--", {
        {{{"Foo", {"bar"}}}, "a\r\n--sep_alt\r\nb\r\n"},
    }},
    {"nested separator prefix is outer separator", "----=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9", "------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9\r\nContent-Type: multipart/alternative; boundary=\"----=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt\"\r\n\r\n------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhtml things\r\n------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt--\r\n------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9--", {
        {{{"Content-Type", {"multipart/alternative; boundary=\"----=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt\""}}}, "------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt\r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nhtml things\r\n------=_NextPart_4c2fbafd7ec4c8bf08034fe724b608d9_alt--"},
    }},
    {"peek buffer boundary condition", "00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db", "--00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db\r\nContent-Disposition: form-data; name=\"block\"; filename=\"block\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(4031, 'A') + "\r\n--00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db--", {
        {{{"Content-Disposition", {"form-data; name=\"block\"; filename=\"block\""}}, {"Content-Type", {"application/octet-stream"}}}, std::string(4031, 'A')},
    }},
    {"peek buffer boundary condition", "00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db", "--00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db\r\nContent-Disposition: form-data; name=\"block\"; filename=\"block\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(4031, 'A') + "\r\n--00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db--\r\n", {
        {{{"Content-Disposition", {"form-data; name=\"block\"; filename=\"block\""}}, {"Content-Type", {"application/octet-stream"}}}, std::string(4031, 'A')},
    }},
    {"peek buffer boundary condition", "aaaaaaaaaa00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db", "--aaaaaaaaaa00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db\r\nContent-Disposition: form-data; name=\"block\"; filename=\"block\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(4096, 'A') + "\r\n--aaaaaaaaaa00ffded004d4dd0fdf945fbdef9d9050cfd6a13a821846299b27fc71b9db--", {
        {{{"Content-Disposition", {"form-data; name=\"block\"; filename=\"block\""}}, {"Content-Type", {"application/octet-stream"}}}, std::string(4096, 'A')},
    }},
    {"safeCount off by one", "08b84578eabc563dcba967a945cdf0d9f613864a8f4a716f0e81caa71a74", "--08b84578eabc563dcba967a945cdf0d9f613864a8f4a716f0e81caa71a74\r\nContent-Disposition: form-data; name=\"myfile\"; filename=\"my-file.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(4031, 'A') + "\r\n--08b84578eabc563dcba967a945cdf0d9f613864a8f4a716f0e81caa71a74\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nval\r\n--08b84578eabc563dcba967a945cdf0d9f613864a8f4a716f0e81caa71a74--\r\n", {
        {{{"Content-Disposition", {"form-data; name=\"myfile\"; filename=\"my-file.txt\""}}, {"Content-Type", {"application/octet-stream"}}}, std::string(4031, 'A')},
        {{{"Content-Disposition", {"form-data; name=\"key\""}}}, "val"},
    }},
    {"nested separator prefix is outer separator followed by a dash", "foo", "--foo\r\nContent-Type: multipart/alternative; boundary=\"foo-bar\"\r\n\r\n--foo-bar\r\n\r\nBody\r\n--foo-bar\r\n\r\nBody2\r\n--foo-bar--\r\n--foo--", {
        {{{"Content-Type", {"multipart/alternative; boundary=\"foo-bar\""}}}, "--foo-bar\r\n\r\nBody\r\n--foo-bar\r\n\r\nBody2\r\n--foo-bar--"},
    }},
    {"nested separator prefix is outer separator followed by double dash", "foo", "--foo\r\nContent-Type: multipart/alternative; boundary=\"foo--\"\r\n\r\n--foo--\r\n\r\nBody\r\n\r\n--foo--", {
        {{{"Content-Type", {"multipart/alternative; boundary=\"foo--\""}}}, ""},
    }},
};

// Turns a multipart body into a list of plain parts. The end of the parts leaves `*err` untouched,
// so the caller passes a valid pointer to an unset Error. On a failure `*err` is set and the parts
// completed before it are still returned.
std::vector<headerBody> readParts(const std::string& in, const std::string& boundary, Error* err) {
  // The boundary is quoted because values such as `----=_NextPart_` contain `=`, which an unquoted
  // parameter may not hold. It is pasted in without escaping, so it must not contain a quote or a
  // backslash itself.
  auto e = Read(StringReader("Content-Type: multipart/form-data; boundary=\"" + boundary +
                             "\"\r\n\r\n" + in));
  std::vector<headerBody> got;
  if (!e) {
    *err = e.error();
    return got;
  }
  auto mr = e->MultipartReader();
  // Has no condition of its own: it ends through one of the returns, at the end of the parts or at
  // the first error.
  for (;;) {
    auto p = mr->NextPart();
    if (!p) {
      // ErrEOF says that the closing delimiter was reached, which is success; only other errors
      // are passed to the caller.
      if (!Is(p.error(), common::message::ErrEOF)) *err = p.error();
      return got;
    }
    // The body is drained before NextPart is called again, because the parts are taken one after
    // another from a single reader.
    auto body = ReadAll(*p->Body);
    if (!body) {
      *err = body.error();
      return got;
    }
    // Map flattens the parsed header into canonical names and value lists, the same shape that the
    // table uses.
    got.push_back({p->header.Map(), *body});
  }
}

// Compares part count, headers and bodies for each row, and requires that the walk over the parts
// ends without an error.
TEST(GoMultipart, Parse) {
  for (const auto& c : kMultipartParse) {
    Error err;
    auto got = readParts(c.in, c.sep, &err);
    EXPECT_FALSE(err) << c.name << ": " << Msg(err);
    // This has to be an ASSERT, since the loop below indexes both vectors with one counter. A
    // wrong count ends the whole test, so later rows are not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header, c.want[i].header) << c.name << " part " << i;
      EXPECT_EQ(got[i].body, c.want[i].body) << c.name << " part " << i;
    }
  }
}

// Part bodies must come through byte for byte: no line ending is converted, added or removed, and
// control characters survive.
TEST(GoMultipart, VariousTextLineEndings) {
  // The `s` suffix matters most for the last body, which starts with NUL: as a plain literal it
  // would turn into an empty string.
  for (std::string body : {"Foo\nBar"s, "Foo\nBar\n"s, "Foo\r\nBar"s, "Foo\r\nBar\r\n"s, "Foo\rBar"s,
                           "Foo\rBar\r"s, "\x00\x01\x02\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"s}) {
    Error err;
    // The CR LF added after the body belongs to the closing delimiter. `Foo\nBar\n` must therefore
    // come back with its 8 bytes, neither losing its own newline nor gaining the added one.
    auto got = readParts("--BOUNDARY\r\nContent-Disposition: form-data; name=\"value\"\r\n\r\n" +
                             body + "\r\n--BOUNDARY--\r\n",
                         "BOUNDARY", &err);
    EXPECT_FALSE(err) << Msg(err);
    // Guards the access to the first element on the next line.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
  }
}

// Walks a multipart inside a multipart from a real file. The order of calls matters: the inner
// reader works on the body of the outer reader's current part, so it is run to its end before the
// outer one moves on.
TEST(GoMultipart, NestedMime) {
  const std::string file = "/usr/share/go-1.19/src/mime/multipart/testdata/nested-mime";
  // A missing file would leave `body` empty, and the failures further down would not point to the
  // cause.
  VESK_REQUIRE_PEER_FILE(file, "golang-1.19-src");
  // Opened in binary mode so that no platform translates the CR LF pairs, which the expected
  // bodies below contain.
  std::ifstream in(file, std::ios::binary);
  // The `{}` becomes a default istreambuf_iterator, which marks the end of the stream, so the
  // whole file is copied.
  std::string body((std::istreambuf_iterator<char>(in)), {});
  // The header is supplied here to name the outer boundary, and the file's text follows as the
  // body. No quotes are needed, because this boundary consists of letters and digits.
  auto e = Read(StringReader(
      "Content-Type: multipart/mixed; boundary=e89a8ff1c1e83553e304be640612\r\n\r\n" + body));
  ASSERT_TRUE(e);
  auto outer = e->MultipartReader();
  auto alt = outer->NextPart();
  ASSERT_TRUE(alt) << Msg(alt.error());
  auto inner = alt->MultipartReader();
  // A part yields a reader of its own only if it is a multipart too, so this also shows that the
  // nested Content-Type was understood.
  ASSERT_TRUE(inner);
  // Differs from the outer boundary in just two digits, so taking the wrong one of the two would
  // show here.
  EXPECT_EQ(inner->GetBoundary(), "e89a8ff1c1e83553e004be640610");
  auto text = inner->NextPart();
  ASSERT_TRUE(text);
  // The CR LF in the expected text is the part's own; the one directly before the delimiter has
  // already been removed.
  EXPECT_EQ(*ReadAll(*text->Body), "*body*\r\n");
  auto html = inner->NextPart();
  ASSERT_TRUE(html);
  EXPECT_EQ(*ReadAll(*html->Body), "<b>body</b>\r\n");
  // The inner closing delimiter ends only the inner reader. Reaching ErrEOF here leaves the outer
  // reader to continue with the part that follows.
  EXPECT_TRUE(Is(inner->NextPart().error(), common::message::ErrEOF));
  // Back to the outer multipart: the image attachment, left undecoded.
  auto image = outer->NextPart();
  ASSERT_TRUE(image) << Msg(image.error());
  // Get returns the field's value as written, with the quotes around the file name still in place.
  EXPECT_EQ(image->header.Get("Content-Disposition"), "attachment; filename=\"x.png\"");
  auto raw = ReadAll(*image->Body);
  ASSERT_TRUE(raw);
  // Start and end are enough to show that the Base64 text was neither decoded nor cut short. The
  // end check also proves that no line break is left after the final `==`.
  EXPECT_TRUE(raw->starts_with("iVBORw0KGgo")) << *raw;
  EXPECT_TRUE(raw->ends_with("RU5ErkJggg==")) << *raw;
  // After the image the outer multipart must end as well, with no stray part produced by the
  // nested delimiters.
  EXPECT_TRUE(Is(outer->NextPart().error(), common::message::ErrEOF));
}

// The header of `text` as net/textproto's MIMEHeader shows it: canonical key to values.
std::map<std::string, std::vector<std::string>> readHeader(const std::string& text, Error* err) {
  // Parses the text as a complete entity although only its header is wanted; a body, if there is
  // one, is ignored.
  auto e = Read(StringReader(text));
  // On failure the caller gets an empty map along with the error, so an empty map alone does not
  // mean that parsing failed.
  if (!e) {
    *err = e.error();
    return {};
  }
  return e->header.Map();
}

// Covers headers that must be accepted, with LF and CR LF line endings mixed within a row.
TEST(GoTextproto, ReadMIMEHeader) {
  // Continuation lines are joined with one blank and blanks at the ends are trimmed: `2`, ` 3`
  // with a tab and `  4  ` give `2 3 4`, and a value that starts only on the second line has no
  // leading blank. Names that differ only in case share one key, with the values in input order:
  // `my-key` and `my-Key` give `Value 1` and `Value 2` under `My-Key`. The Cookie row shows that a
  // value of 16 KiB is kept whole.
  struct {
    std::string in;
    std::map<std::string, std::vector<std::string>> want;
  } cases[] = {
      {"my-key: Value 1  \r\nLong-key: Even \n Longer Value\r\nmy-Key: Value 2\r\n\n",
       {{"My-Key", {"Value 1", "Value 2"}}, {"Long-Key", {"Even Longer Value"}}}},
      {"Foo: bar\n\n", {{"Foo", {"bar"}}}},
      {"Cookie: " + std::string(16 * 1024, 'x') + "\r\n\n", {{"Cookie", {std::string(16 * 1024, 'x')}}}},
      {"a:\n 0 \r\nb:1 \t\r\nc: 2\r\n 3\t\n  \t 4  \r\n\n",
       {{"A", {"0"}}, {"B", {"1"}}, {"C", {"2 3 4"}}}},
      // Differs: Go skips a field without a name; it is kept here, so that its bytes are written
      // back (Go: only Test-1).
      {": bar\ntest-1: 1\n\n", {{"", {"bar"}}, {"Test-1", {"1"}}}},
      // Differs: blanks around a name are trimmed and every name is put in canonical form (Go
      // keeps "SID " and "Privilege " as they stand); Go's row also holds "Audio Mode : None",
      // no field here (see ReadMIMEHeaderMalformedLinesAreNoFields).
      {"Foo: bar\r\nContent-Language: en\r\nSID : 0\r\nPrivilege : 127\r\n\r\n",
       {{"Foo", {"bar"}}, {"Content-Language", {"en"}}, {"Sid", {"0"}}, {"Privilege", {"127"}}}},
  };
  for (const auto& c : cases) {
    Error err;
    // The input is cut to 60 characters in the message because one row is over 16 KiB long. This
    // line must come before the check of `err`, since readHeader is what fills it.
    EXPECT_EQ(readHeader(c.in, &err), c.want) << c.in.substr(0, 60);
    EXPECT_FALSE(err) << Msg(err);
  }
}

// A header may not begin with a blank or a tab: such a line continues the one before it, and here
// there is none. A colon in the line does not help, and neither does the valid field that follows.
TEST(GoTextproto, ReadMIMEHeaderMalformed) {
  for (std::string in : {
           " No colon first line with leading space\r\nFoo: foo\r\n\r\n",
           "\tNo colon first line with leading tab\r\nFoo: foo\r\n\r\n",
           " First: line with leading space\r\nFoo: foo\r\n\r\n",
           "\tFirst: line with leading tab\r\nFoo: foo\r\n\r\n",
       }) {
    Error err;
    // The returned map is dropped on purpose, as only the error matters here.
    readHeader(in, &err);
    EXPECT_TRUE(err) << in;
  }
}

// Differs: Go refuses these headers; here a line without a colon, or whose name holds a blank
// (an mbox "From " line among them), is kept with its continuation lines as no field, so that
// the message is stored and answered whole.
TEST(GoTextproto, ReadMIMEHeaderMalformedLinesAreNoFields) {
  // A colon on a continuation line does not make a field when the first line has none, so `Foo-`
  // followed by a tab and `Bar: foo` gives an empty map. A blank inside the name has the same
  // effect for `Audio Mode : None`, whereas a blank only at the end of a name, as in `SID : 0`
  // above, is trimmed and the field counts. The row `Foo-`, tab, `Bar` also lacks the closing
  // blank line and must still be accepted.
  struct {
    std::string in;
    std::map<std::string, std::vector<std::string>> want;
  } cases[] = {
      {"No colon first line\r\nFoo: foo\r\n\r\n", {{"Foo", {"foo"}}}},
      {"Foo: foo\r\nNo colon second line\r\n\r\n", {{"Foo", {"foo"}}}},
      {"Foo-\n\tBar: foo\r\n\r\n", {}},
      {"Foo-\r\n\tBar: foo\r\n\r\n", {}},
      {"Foo\r\n\t: foo\r\n\r\n", {}},
      {"Foo-\n\tBar", {}},
      {"Foo: bar\r\nAudio Mode : None\r\n\r\n", {{"Foo", {"bar"}}}},
  };
  for (const auto& c : cases) {
    Error err;
    // Map lists real fields only, so the kept lines do not appear in it. The comparison shows that
    // they produce no field and do not disturb their neighbours: `Foo` is found whether the odd
    // line comes before or after it.
    EXPECT_EQ(readHeader(c.in, &err), c.want) << c.in;
    // Separates these rows from the ones above that start with a blank: a line that is no field is
    // tolerated, but a header that opens with a continuation is an error.
    EXPECT_FALSE(err) << Msg(err);
  }
}

}  // namespace
}  // namespace vesk::common::rawmessage
