/*
 * Feeds short INI texts held in memory to the parser and checks the sections, keys, lists and
 * error messages that come out, then tries the string, boolean and integer readers on their own.
 * The last test joins both halves by parsing a section and binding fields from it. Tests share no
 * state. Larger sets of inputs sit in tables that pair a text with its expected result.
 */
#include "config/ini.hpp"

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

TEST(IniParseTest, SectionsKeysAndLists) {
  // Blanks around keys and values go, including the carriage return, the no-break space (C2 A0)
  // before key2 and the ideographic space (E3 80 80) after v, while the blank inside "Key Name"
  // stays. Both quote layers around value are stripped.
  const auto file = IniFile::Parse(
      "early = before any section\n"
      "[ spaced ]\n"
      "  Key Name  =  \"'value'\"  \r\n"
      "\xC2\xA0key2=v\xE3\x80\x80\n"
      "[lists]\n"
      "Item[] = a\n"
      "item[] = 'b'\n"
      "item = scalar\n"
      "[ spaced ]\n"
      "key2 = again\n");
  ASSERT_TRUE(file) << file.error().Message();

  const IniSection* unnamed = file->Section("");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->Values.at("early"), "before any section");

  EXPECT_EQ(file->Section("spaced"), nullptr);  // the spaces belong to the name
  const IniSection* spaced = file->Section(" spaced ");
  ASSERT_NE(spaced, nullptr);
  EXPECT_EQ(spaced->Values.at("key name"), "value");
  EXPECT_EQ(spaced->Values.at("key2"), "again");  // the repeated section goes on; last value wins

  const IniSection* lists = file->Section("lists");
  ASSERT_NE(lists, nullptr);
  EXPECT_EQ(lists->Lists.at("item"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lists->Values.at("item"), "scalar");
}

TEST(IniParseTest, FormatErrorsNameTheLineButNoValue) {
  // The last row pins what counts towards the limit: 65534 letters, "=" and the carriage return
  // make 65536 bytes before the line feed, one too many. In "=value" no name precedes the "=".
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[global]\n[Log\n", "line 2: section header without closing \"]\""},
      {"[", "line 1: section header without closing \"]\""},
      {"[global]\nsecret-password\n", "line 2: key line without \"=\" after its name"},
      {"=value\n", "line 1: key line without \"=\" after its name"},
      {std::string(65536, 'k') + "=v\n", "line 1: longer than 65535 bytes"},
      {"a=1\n" + std::string(65534, 'k') + "=\r\n", "line 2: longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    const auto file = IniFile::Parse(c.text);
    ASSERT_FALSE(file) << c.text.substr(0, 40);
    EXPECT_EQ(file.error().Message(), c.error);
  }
}

TEST(IniParseTest, LineOfExactlyTheLimitIsRead) {
  // With "k=" in front, 65533 letters make a line of 65535 bytes. Both endings are tried because a
  // last line may lack its line feed.
  const std::string value(IniFile::kMaxLineBytes - 2, 'v');
  for (const std::string_view ending : {"", "\n"}) {
    const auto file = IniFile::Parse("k=" + value + std::string(ending));
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->Section("")->Values.at("k"), value);
  }
}

TEST(IniParseTest, CommentsOnlyAtLineStart) {
  const auto file = IniFile::Parse("; a comment = x\n  # another = y\n[s]\nk = a ; b # c\n");
  ASSERT_TRUE(file);
  // Both comments hold "=", so either would show up here if taken for a key line.
  EXPECT_TRUE(file->Section("")->Values.empty());
  EXPECT_EQ(file->Section("s")->Values.at("k"), "a ; b # c");
}

TEST(IniValueTest, StringBodies) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"plain /opt/vesk", "plain /opt/vesk"},
      {"", ""},
      {R"(a\tb\nc\\d\"e)", "a\tb\nc\\d\"e"},
      {R"(\a\b\f\r\v)", "\a\b\f\r\v"},
      {R"(\x41\101\u00e9\U0001F600)", "AA\u00e9\U0001F600"},
      {R"(\xff)", std::string(1, '\xff')},  // a byte, not UTF-8
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFutf8", "bad\uFFFDutf8"},
      {R"(\q)", std::nullopt},
      {R"(ends\)", std::nullopt},
      {R"(in"side)", std::nullopt},
      {R"(\')", std::nullopt},
      {R"(\x4)", std::nullopt},
      {R"(\xg1)", std::nullopt},
      {R"(\400)", std::nullopt},
      {R"(\18)", std::nullopt},
      {R"(\uD800)", std::nullopt},
      {R"(\U00110000)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UnquoteStringBody(c.in), c.want) << c.in;
}

TEST(IniValueTest, Booleans) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  for (const char* s : {"yes", "no", "on", "tRUE", "", " true", "2"}) EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

TEST(IniValueTest, IntegerLiterals) {
  // 8888 is written in several bases: 0x22B8 is 8192 + 512 + 176 + 8. The limits are uneven, so
  // 9223372036854775808 is read with a minus sign and refused without. 18446744073709551616 is
  // 2^64, which would wrap to 0 in an unsigned 64-bit sum.
  const struct {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"8888", 8888},
      {"+8888", 8888},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"0x22B8", 8888},
      {"0X22b8", 8888},
      {"0o21270", 8888},
      {"0O21270", 8888},
      {"021270", 8888},
      {"0b10001010111000", 8888},
      {"8_888", 8888},
      {"0x_22_B8", 8888},
      {"0_21270", 8888},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"089", std::nullopt},
      {"0b102", std::nullopt},
      {"8__888", std::nullopt},
      {"_8888", std::nullopt},
      {"8888_", std::nullopt},
      {"+-1", std::nullopt},
      {"12 34", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(IniBindTest, UnreadableValuesKeepTheFieldAndListsNeverBind) {
  const auto file = IniFile::Parse("[s]\nname[] = listed\nflag = yes\nport = 80x\nport2 = 0x10\n");
  ASSERT_TRUE(file);
  const IniSection& s = *file->Section("s");
  // The key name[] fills Lists, where BindText does not look, so name keeps its start value. Of
  // these fields port2 alone changes, from 0 to 16.
  std::string name = "kept";
  bool flag = true;
  int64_t port = 7, port2 = 0, absent = 5;
  BindText(s, "Name", name);
  BindBool(s, "Flag", flag);
  BindInt(s, "Port", port);
  BindInt(s, "PORT2", port2);
  BindInt(s, "Absent", absent);
  EXPECT_EQ(name, "kept");
  EXPECT_TRUE(flag);
  EXPECT_EQ(port, 7);
  EXPECT_EQ(port2, 16);
  EXPECT_EQ(absent, 5);
}

}  // namespace
}  // namespace vesk::config
