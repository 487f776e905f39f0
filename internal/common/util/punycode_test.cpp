/*
 * Checks the Punycode functions and the domain conversions built on them. The RFC samples go
 * through the encoder and the decoder separately, each compared with the table, so an error that
 * cancels out in a round trip still shows. Further tests cover malformed Punycode and whole
 * domains in both directions, with empty labels and invalid labels among them.
 */
#include "internal/common/util/punycode.hpp"

#include <gtest/gtest.h>

#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::util {
namespace {

struct Sample {
  std::u32string unicode;
  std::string punycode;  // as the RFC prints it, with its mixed-case annotations
};

// RFC 3492 section 7.1.
const Sample kSamples[] = {
    {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628"
     U"\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8"
     U"\u05D9\u05DD"
     U"\u05E2\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B"
     U"\u0902\u0928"
     U"\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A"
     U"\u3044\u306E"
     U"\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574"
     U"\uD55C\uB2E4"
     U"\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E"
     U"\u0432\u043E"
     U"\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
     "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
     "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
    {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {U"-> $1.00 <-", "-> $1.00 <--"},
};

// The encoder writes digits in lower case; the annotations of the samples are upper-case digits.
std::string LowerDigits(const Sample& s) {
  // Only the part after the last "-" holds digits; the basic code points before it keep their
  // case, as in "Pro" of the Czech sample. Without a "-" the whole text is digits, so the "D" in
  // "b1abfaaepdrnnbgefbaDotcwatmq2g4l" is lowered.
  const size_t delim = s.punycode.rfind('-');
  const size_t from = delim == std::string::npos ? 0 : delim + 1;
  return s.punycode.substr(0, from) + AsciiLower(s.punycode.substr(from));
}

TEST(Punycode, Rfc3492Samples) {
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.punycode);
    auto enc = PunycodeEncode(s.unicode);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(*enc, LowerDigits(s));
    // The decoder gets the sample as printed, not the lowered form, so the upper-case digit also
    // proves that digits are read in either case.
    auto dec = PunycodeDecode(s.punycode);
    ASSERT_TRUE(dec) << dec.error().Message();
    EXPECT_TRUE(*dec == s.unicode);
  }
}

TEST(Punycode, InvalidInputs) {
  // "&" is no digit, \xFF is not a basic code point, and "-abc" has its only delimiter at the
  // start. In "a-b" the digit 1 is not below the threshold 1, so the number lacks its end. Each
  // "9" is worth 35, and at the eighth one the sum would pass 32 bits.
  for (std::string_view bad :
       {"egbpdaj6bu&4bxfgehfvwxn", "&egbpdaj6bu4bxfgehfvwxn", "Pro\xFFprost-uyb24dma41a",
        "Proprostnemluvesky-uyb24dma41a&", "-abc", "a-b", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PunycodeDecode(bad));
  }
}

TEST(Domain, LabelsToASCIIAndBack) {
  struct Case {
    std::string_view unicode, ascii;
  };
  // The "Bücher" row shows that case is kept and that a trailing dot survives, the "EXAMPLE" row
  // that an empty label inside a domain does, and the last row that an empty domain is no error.
  const Case cases[] = {
      {"пример.испытание", "xn--e1afmkfd.xn--80akhbyknj4f"},
      {"Bücher.example.", "xn--Bcher-kva.example."},
      {"EXAMPLE..com", "EXAMPLE..com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Each row must hold in both directions, so a spelling that does not come back unchanged
    // cannot be added here.
    EXPECT_EQ(DomainToASCII(c.unicode).value(), c.ascii);
    EXPECT_EQ(DomainToUnicode(c.ascii).value(), c.unicode);
  }
  // The bytes of "ü" are not Punycode digits, so a label that already has the prefix is refused
  // rather than encoded again. The error names the whole label, prefix included, but not the rest
  // of the domain.
  auto bad = DomainToASCII("xn--ü.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "idna: invalid label \"xn--ü\"");
  // The first label passes through untouched and the second fails on "&", so one bad label fails
  // the whole domain.
  EXPECT_FALSE(DomainToUnicode("a.xn--a&b"));
  // A label that is not valid UTF-8 has no code points to encode.
  EXPECT_FALSE(DomainToASCII("bad\xff.example"));
}

}  // namespace
}  // namespace vesk::common::util
