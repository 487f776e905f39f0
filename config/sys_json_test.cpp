/*
 * Holds EncodeSystemConfig and DecodeSystemConfig to fixed texts and records. Successful encodings
 * are compared byte for byte, so indentation, member order and escapes are all fixed here. The
 * decoding tests check fields directly, or encode the decoded record again and compare the texts,
 * which makes them depend on the encoder too. A failed call yields an error whose message the
 * failure tests compare.
 */
#include "config/sys_json.hpp"

#include <gtest/gtest.h>

namespace vesk::config {
namespace {

using common::timeutil::Time;

TEST(SysJsonEncodeTest, FullRecordExactBytes) {
  systemConfig cfg;
  cfg.Version = "1.2 <beta> & co";
  cfg.NodeID = "0123456789abcdef0123456789abcdef";
  // The 3600-second offset moves the written clock time: 1781656933 is 00:42:13 UTC and comes out
  // as 01:42:13+01:00. The 120000000 nanoseconds become .12, without trailing zeros.
  cfg.SettingsDB = SettingsDB{
      "pgsqlSettingsDB",
      Time::FromUnix(1781656933, 120000000, 3600),
      std::map<std::string, std::string>{
          {"user", "vesk"}, {"Host", "db\t1"}, {"password", "p\"w\\\x01\u2028\u00e9"}, {"a<b", ""}},
  };
  const auto out = EncodeSystemConfig(cfg);
  ASSERT_TRUE(out) << out.error().Message();
  // Params follow the map's byte order, so Host precedes a<b because capitals sort before small
  // letters. U+2028 is escaped, while U+00E9 stays as raw UTF-8.
  EXPECT_EQ(*out,
            "{\n"
            "\t\"Version\": \"1.2 \\u003cbeta\\u003e \\u0026 co\",\n"
            "\t\"NodeID\": \"0123456789abcdef0123456789abcdef\",\n"
            "\t\"SettingsDB\": {\n"
            "\t\t\"PluginName\": \"pgsqlSettingsDB\",\n"
            "\t\t\"Timestamp\": \"2026-06-17T01:42:13.12+01:00\",\n"
            "\t\t\"Params\": {\n"
            "\t\t\t\"Host\": \"db\\t1\",\n"
            "\t\t\t\"a\\u003cb\": \"\",\n"
            "\t\t\t\"password\": \"p\\\"w\\\\\\u0001\\u2028\u00e9\",\n"
            "\t\t\t\"user\": \"vesk\"\n"
            "\t\t}\n"
            "\t}\n"
            "}");
}

// Absent and empty must stay distinct: no SettingsDB gives null, a default one gives an object
// with null Params, and an empty map gives {}.
TEST(SysJsonEncodeTest, AbsentAndEmptyParts) {
  const struct {
    systemConfig cfg;
    std::string want;
  } cases[] = {
      {{}, "{\n\t\"Version\": \"\",\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": null\n}"},
      {{"", "", SettingsDB{}},
       "{\n\t\"Version\": \"\",\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": {\n"
       "\t\t\"PluginName\": \"\",\n\t\t\"Timestamp\": \"0001-01-01T00:00:00Z\",\n\t\t\"Params\": null\n\t}\n}"},
      {{"", "", SettingsDB{"x", Time::FromUnix(0), std::map<std::string, std::string>{}}},
       "{\n\t\"Version\": \"\",\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": {\n"
       "\t\t\"PluginName\": \"x\",\n\t\t\"Timestamp\": \"1970-01-01T00:00:00Z\",\n\t\t\"Params\": {}\n\t}\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSystemConfig(c.cfg).value(), c.want);
}

TEST(SysJsonEncodeTest, YearBeyondRfc3339Fails) {
  // 253402300800 is the first second of year 10000. Year 0 is still allowed and has 366 days, so
  // the other value goes back 800 days from year 1, into year -2.
  for (const int64_t unix : {int64_t{253402300800}, Time::kZeroUnixSeconds - 800 * 86400}) {
    systemConfig cfg;
    cfg.SettingsDB = SettingsDB{"x", Time::FromUnix(unix), std::nullopt};
    const auto out = EncodeSystemConfig(cfg);
    ASSERT_FALSE(out) << unix;
    EXPECT_NE(out.error().Message().find("year outside of range [0,9999]"), std::string::npos);
  }
}

// A text that is not UTF-8 cannot be stored as it is: it is refused, never shown, never replaced.
TEST(SysJsonEncodeTest, TextsThatAreNotUtf8AreRefused) {
  // Read as UTF-8, E9 opens a three-byte sequence, but the t after it is no continuation byte.
  const std::string latin1 = "\xE9t\xE9";
  const auto record = [](std::map<std::string, std::string> params) {
    systemConfig cfg;
    cfg.SettingsDB = SettingsDB{"pgsqlSettingsDB", Time::FromUnix(0), std::move(params)};
    return cfg;
  };
  systemConfig version;
  version.Version = latin1;
  systemConfig plugin = record({});
  plugin.SettingsDB->PluginName = "pg\xC0\x80";  // an overlong form
  const struct {
    systemConfig cfg;
    std::string error;
  } cases[] = {
      {record({{"Host", "h"}, {"Pass", latin1}}), "cannot encode SettingsDB.Params[\"Pass\"]: not valid UTF-8"},
      {record({{"User", "\xED\xA0\x80"}}), "cannot encode SettingsDB.Params[\"User\"]: not valid UTF-8"},  // a surrogate
      {record({{latin1, "x"}}), "cannot encode a key of SettingsDB.Params: not valid UTF-8"},
      {version, "cannot encode Version: not valid UTF-8"},
      {plugin, "cannot encode SettingsDB.PluginName: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto out = EncodeSystemConfig(c.cfg);
    ASSERT_FALSE(out) << c.error;
    // Full equality, not a search, shows that the message carries none of the refused bytes.
    EXPECT_EQ(out.error().Message(), c.error);
  }
  EXPECT_TRUE(EncodeSystemConfig(record({{"Pass", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\x91"}})));
}

TEST(SysJsonDecodeTest, MatchesMembersRegardlessOfCase) {
  const auto cfg = DecodeSystemConfig(
      R"( {"version": "7", "NODEID": "ab", "Unknown": [1, {"x": null}],
           "settingsdb": {"pluginNAME": "sqliteSettingsDB", "timestamp": "2026-06-17T01:42:13.5+01:00",
                          "PARAMS": {"b": "2", "a": "\u003c1\u003e", "n": null}, "extra": 1}}
         trailing text is not read)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Version, "7");
  EXPECT_EQ(cfg->NodeID, "ab");
  ASSERT_TRUE(cfg->SettingsDB);
  EXPECT_EQ(cfg->SettingsDB->PluginName, "sqliteSettingsDB");
  // Equality compares the instant only: 01:42:13.5+01:00 matches 00:42:13.5 UTC, given here
  // without an offset. The offset therefore needs its own check.
  EXPECT_EQ(cfg->SettingsDB->Timestamp, Time::FromUnix(1781656933, 500000000));
  EXPECT_EQ(cfg->SettingsDB->Timestamp.OffsetSeconds(), 3600);
  EXPECT_EQ(cfg->SettingsDB->Params,
            (std::map<std::string, std::string>{{"a", "<1>"}, {"b", "2"}, {"n", ""}}));
}

// A repeated plain member takes the last value even under another spelling, so nodeid b replaces
// NodeID a. A null SettingsDB clears an object read before it.
TEST(SysJsonDecodeTest, NullsAndRepeatedMembers) {
  const struct {
    std::string json;
    systemConfig want;
  } cases[] = {
      {"null", {}},
      {R"({"Version": null, "SettingsDB": null})", {}},
      {R"({"SettingsDB": {"Params": null, "Timestamp": null}})", {"", "", SettingsDB{}}},
      {R"({"NodeID": "a", "nodeid": "b"})", {"", "b", std::nullopt}},
      {R"({"SettingsDB": {"PluginName": "p"}, "SettingsDB": null})", {}},
      // A repeated object decodes into what the first one made.
      {R"({"SettingsDB": {"PluginName": "p", "Params": {"a": "1"}}, "settingsDB": {"params": {"b": "2"}}})",
       {"", "", SettingsDB{"p", Time(), std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}}}},
  };
  for (const auto& c : cases) {
    const auto cfg = DecodeSystemConfig(c.json);
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error().Message();
    // Comparing encoded texts also tells null Params from an empty map.
    EXPECT_EQ(EncodeSystemConfig(*cfg).value(), EncodeSystemConfig(c.want).value()) << c.json;
  }
}

// Wrong types are reported by the record's own field path, so nodeid appears as NodeID. A tab
// counts as one column: the tab, the quoted Version, the colon and the space fill 12, which puts x
// at 13.
TEST(SysJsonDecodeTest, RejectsWrongTypesAndMalformedText) {
  const struct {
    std::string json;
    std::string error;  // part of the message
  } cases[] = {
      {"", "invalid JSON: unexpected end of input"},
      {"  \n", "invalid JSON: unexpected end of input"},
      {"{", "invalid JSON: unexpected end of input"},
      {"{\n\t\"Version\": x}", "invalid JSON at line 2, column 13"},
      {"[]", "cannot decode JSON array into the system configuration"},
      {"\"text\"", "cannot decode JSON string into the system configuration"},
      {R"({"Version": 1})", "cannot decode JSON number into field Version of type string"},
      {R"({"nodeid": true})", "cannot decode JSON boolean into field NodeID of type string"},
      {R"({"SettingsDB": "x"})", "cannot decode JSON string into field SettingsDB of type object"},
      {R"({"SettingsDB": {"PluginName": {}}})", "field SettingsDB.PluginName of type string"},
      {R"({"SettingsDB": {"Timestamp": 0}})", "field SettingsDB.Timestamp of type time"},
      {R"({"SettingsDB": {"Timestamp": "yesterday"}})", "parsing time \"yesterday\""},
      {R"({"SettingsDB": {"Params": []}})", "field SettingsDB.Params of type object"},
      {R"({"SettingsDB": {"Params": {"port": 5432}}})", "field SettingsDB.Params of type string"},
  };
  for (const auto& c : cases) {
    const auto cfg = DecodeSystemConfig(c.json);
    ASSERT_FALSE(cfg) << c.json;
    EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos)
        << c.json << ": " << cfg.error().Message();
  }
}

TEST(SysJsonDecodeTest, ASyntaxErrorNeverQuotesTheText) {
  // A raw line break inside the password: the reader's own message would quote what it read.
  const std::string json =
      "{\n\t\"SettingsDB\": {\n\t\t\"Params\": {\n\t\t\t\"Pass\": \"pa55-\nw0rd\"\n\t\t}\n\t}\n}";
  const auto cfg = DecodeSystemConfig(json);
  ASSERT_FALSE(cfg);
  // Three tabs, the quoted Pass, a colon, a space, the opening quote and pa55- make 17 characters,
  // so column 18 is the raw line break itself.
  EXPECT_EQ(cfg.error().Message(), "invalid JSON at line 4, column 18");
}

}  // namespace
}  // namespace vesk::config
