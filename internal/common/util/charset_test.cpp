#include "internal/common/util/charset.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::util {
namespace {

std::string ReadTestdata(const std::string& name) {
  const char* root = std::getenv("VESK_SOURCE_DIR");
  std::ifstream f(std::string(root ? root : ".") + "/internal/common/util/testdata/" + name,
                  std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ToUtf8, DetectsAndConvertsSamplesMadeWithIconv) {
  struct Case {
    std::string file, original, charset;
  };
  const Case cases[] = {
      {"russian.koi8-r.txt", "russian.utf8.txt", "KOI8-R"},
      {"russian.windows-1251.txt", "russian.utf8.txt", "windows-1251"},
      {"german.iso-8859-1.txt", "german.utf8.txt", "ISO-8859-1"},
      {"russian.utf8.txt", "russian.utf8.txt", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = ToUtf8(ReadTestdata(c.file));
    ASSERT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Charset, c.charset);
    EXPECT_EQ(got.Text, ReadTestdata(c.original));
  }
}

TEST(ToUtf8, PlainASCIIComesBackAsItIs) {
  const std::string ascii = "Meeting moved to 3pm, see you there.";
  auto got = ToUtf8(ascii);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Text, ascii);
  // Several single-byte sets score alike on ASCII; whichever wins reads it the same.
  EXPECT_TRUE(got.Charset == "ISO-8859-1" || got.Charset == "ISO-8859-2" ||
              got.Charset == "ISO-8859-9" || got.Charset == "UTF-8")
      << got.Charset;
}

TEST(ToUtf8, UTF8LosesItsNulBytes) {
  auto got = ToUtf8(std::string("gr\xc3\xbc\0\xc3\x9f aus K\xc3\xb6ln\0", 17));
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Charset, "UTF-8");
  EXPECT_EQ(got.Text, "grüß aus Köln");
}

TEST(ToUtf8, ANameThatIsNoLabelFailsButIsReported) {
  // A byte order mark makes the detector certain of UTF-32, which the standard does not decode.
  auto got = ToUtf8(std::string("\xFF\xFE\0\0h\0\0\0i\0\0\0", 12));
  EXPECT_EQ(got.Charset, "UTF-32LE");
  EXPECT_EQ(got.Text, "");
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(trace::IsTracedError(got.Err));
  EXPECT_EQ(trace::UnTrace(got.Err).Message(), "unsupported charset: \"UTF-32LE\"");
}

TEST(ToUtf8, WithoutWideFormsShortEightBitTextIsNeverReadAsUtf16) {
  // Ten bytes of ISO-8859-1 that only the UTF-16 recognisers answer for: with every recogniser
  // they come out as five CJK letters; without the wide forms nothing is detected.
  const std::string short1 = "caf\xe9 cr\xe8me";
  auto all = ToUtf8(short1);
  ASSERT_FALSE(all.Err);
  EXPECT_TRUE(all.Charset.starts_with("UTF-16")) << all.Charset;
  auto narrow = ToUtf8(short1, Recognisers::NoWideForms);
  ASSERT_TRUE(narrow.Err);
  EXPECT_EQ(trace::UnTrace(narrow.Err).Message(), "charset not detected");
  EXPECT_EQ(narrow.Text, "");

  // Where another character set matches too, it is taken, as before.
  auto latin1 = ToUtf8("Ren\xe9 M\xfcller", Recognisers::NoWideForms);
  ASSERT_FALSE(latin1.Err);
  EXPECT_EQ(latin1.Charset, "ISO-8859-1");
  EXPECT_EQ(latin1.Text, "Ren\xc3\xa9 M\xc3\xbcller");
  auto koi8 = ToUtf8("\xf0\xd2\xc9\xd7\xc5\xd4", Recognisers::NoWideForms);
  ASSERT_FALSE(koi8.Err);
  EXPECT_EQ(koi8.Charset, "KOI8-R");
  EXPECT_EQ(koi8.Text, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
}

TEST(DecodeWithLabel, LabelsSelectTheStandardsDecoders) {
  struct Case {
    std::string_view label;
    std::string bytes, want;
  };
  const Case cases[] = {
      {"latin1", "caf\xe9 \x80", "café €"},    // iso-8859-1 labels decode as windows-1252
      {" KOI8-R\t", "\xf0\xd2\xc9", "При"},    // surrounding white space and case ignored
      {"iso-8859-9", "\xdd\xfd", "İı"},        // windows-1254
      {"gb2312", "\xc4\xe3\xba\xc3", "你好"},  // GBK, decoded as gb18030
      {"shift_jis", "\x82\xa0", "あ"},
      {"euc-kr", "\xc7\xd1", "한"},
      {"big5", "\xa4\xa4", "中"},
      {"utf-16", std::string("\xff\xfeh\0i\0", 6), "hi"},
      {"utf-16be", std::string("\0h\0i", 4), "hi"},
      {"x-user-defined", "a\x80\xff", "a\xef\x9e\x80\xef\x9f\xbf"},
      {"iso-2022-kr", "anything", "\xef\xbf\xbd"},  // the replacement decoder
      {"replacement", "", ""},
      {"utf-8", "ok\xff", "ok\xef\xbf\xbd"},  // undecodable bytes become U+FFFD
      {"shift_jis", "\x82", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = DecodeWithLabel(c.label, c.bytes);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto unknown = DecodeWithLabel("utf-32", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported charset: \"utf-32\"");
}

// One label of each encoding of the standard decodes ASCII letters, so no converter name is wrong.
TEST(DecodeWithLabel, EveryEncodingHasADecoder) {
  for (std::string_view label :
       {"utf8",          "866",       "latin2",          "latin3", "latin4",
        "cyrillic",      "arabic",    "greek",           "hebrew", "logical",
        "latin6",        "iso885913", "iso885914",       "l9",     "koi",
        "koi8-ru",       "mac",       "tis-620",         "cp1250", "cp1251",
        "ascii",         "cp1253",    "latin5",          "cp1255", "cp1256",
        "cp1257",        "cp1258",    "x-mac-ukrainian", "x-gbk",  "gb18030",
        "big5-hkscs",    "euc-jp",    "csiso2022jp",     "sjis",   "korean",
        "x-user-defined"}) {
    SCOPED_TRACE(label);
    auto got = DecodeWithLabel(label, "Hello");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "Hello");
  }
}

}  // namespace
}  // namespace vesk::common::util
