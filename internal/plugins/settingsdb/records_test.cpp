/*
 * Checks the JSON forms of the stored records from both sides: documents given as text are decoded
 * and compared field by field, and filled records are written and compared with the exact text.
 * Since the comparison is with whole strings, member order, time format and number format all
 * count as part of the stored form. One document is also written and decoded again to show that
 * the two directions agree.
 */
#include "internal/plugins/settingsdb/records.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::plugins::settingsdb {
namespace {

using common::timeutil::Time;

// An empty object, a bare null and null members must all give the same document, so a store with
// nothing recorded yet reads like one whose members were cleared.
TEST(ClusterStatusJSONTest, FreshDocumentDecodesEmpty) {
  for (const char* text : {"{}", "null", R"({"renaming_processes":null,"settingsdb_params":null})"}) {
    auto status = DecodeClusterStatus(std::string_view(text));
    ASSERT_TRUE(status) << text << ": " << status.error().Message();
    EXPECT_TRUE(status->LastRestartTS.IsZero());
    EXPECT_TRUE(status->DomainMultiStorageResetTime.empty());
    EXPECT_TRUE(status->RenamingProcesses.Users.empty());
    EXPECT_TRUE(status->RenamingProcesses.Domains.empty());
    EXPECT_FALSE(status->SettingsDBParams);
  }
}

// Covers the lenient cases together with the plain ones: the null entry for "d.org" still makes a
// map entry, with an empty Error, and the member "unknown" is passed over without failing.
TEST(ClusterStatusJSONTest, DecodesEveryMember) {
  auto status = DecodeClusterStatus(std::string_view(R"({
    "last_restart_ts": "2026-03-01T10:00:00+01:00",
    "domain_multistorage_reset_time": {"a.org": "2026-03-02T00:00:00Z"},
    "renaming_processes": {"users": {"u@a.org": {}},
                           "domains": {"b.org": {"error": ""}, "c.org": {"error": "failed"},
                                       "d.org": null}},
    "settingsdb_params": {"PluginName": "pgsqlSettingsDB", "Timestamp": "2026-01-01T00:00:00Z",
                          "Params": {"Host": "db"}},
    "unknown": 1})"));
  ASSERT_TRUE(status) << status.error().Message();
  // 10:00 at +01:00 is 09:00 UTC, which is 1772355600; midnight UTC at the end of that day is 15
  // hours, or 54000 seconds, later: 1772409600.
  EXPECT_EQ(status->LastRestartTS, Time::FromUnix(1772355600));
  EXPECT_EQ(status->DomainMultiStorageResetTime.at("a.org"), Time::FromUnix(1772409600));
  EXPECT_EQ(status->RenamingProcesses.Users, (std::set<std::string>{"u@a.org"}));
  EXPECT_EQ(status->RenamingProcesses.Domains.at("b.org").Error, "");
  EXPECT_EQ(status->RenamingProcesses.Domains.at("c.org").Error, "failed");
  EXPECT_EQ(status->RenamingProcesses.Domains.at("d.org").Error, "");
  ASSERT_TRUE(status->SettingsDBParams);
  EXPECT_EQ(status->SettingsDBParams->PluginName, "pgsqlSettingsDB");
  EXPECT_EQ(status->SettingsDBParams->Params,
            (std::map<std::string, std::string>{{"Host", "db"}}));
}

// Each text breaks one rule: a number for a time, text that is no time, an array where users must
// be an object, a numeric error, a numeric value in the text-only Params, an array as the
// document, and JSON that is cut off.
TEST(ClusterStatusJSONTest, WrongTypesAndBadTextFail) {
  for (const char* text : {
           R"({"last_restart_ts": 5})",
           R"({"last_restart_ts": "yesterday"})",
           R"({"renaming_processes": {"users": ["a"]}})",
           R"({"renaming_processes": {"domains": {"x": {"error": 1}}}})",
           R"({"settingsdb_params": {"Params": {"Port": 5432}}})",
           R"([])",
           R"({"last_restart_ts": )",
       }) {
    EXPECT_FALSE(DecodeClusterStatus(std::string_view(text))) << text;
  }
}

TEST(ClusterStatusJSONTest, WritesTheStoredForm) {
  ClusterStatusData status;
  // The offset of 3600 seconds changes only how the instant is written: 09:00 UTC comes out as
  // 10:00 with +01:00, and 500'000'000 nanoseconds as ".5".
  status.LastRestartTS = Time::FromUnix(1772355600, 500'000'000, 3600);
  status.DomainMultiStorageResetTime["a.org"] = Time::FromUnix(1772409600);
  status.RenamingProcesses.Users = {"u@a.org"};
  status.RenamingProcesses.Domains["b.org"] = {"boom"};
  // Absent Params must be written as null, not left out.
  status.SettingsDBParams = config::SettingsDB{"sqliteSettingsDB", Time::FromUnix(0), std::nullopt};
  EXPECT_EQ(ToJSON(status).dump(),
            R"({"last_restart_ts":"2026-03-01T10:00:00.5+01:00",)"
            R"("domain_multistorage_reset_time":{"a.org":"2026-03-02T00:00:00Z"},)"
            R"("renaming_processes":{"users":{"u@a.org":{}},"domains":{"b.org":{"error":"boom"}}},)"
            R"("settingsdb_params":{"PluginName":"sqliteSettingsDB",)"
            R"("Timestamp":"1970-01-01T00:00:00Z","Params":null}})");
  // An empty record still writes both rename members as objects.
  EXPECT_EQ(ToJSON(RenamingProcesses{}).dump(), R"({"users":{},"domains":{}})");

  auto back = DecodeClusterStatus(std::string_view(ToJSON(status).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastRestartTS, status.LastRestartTS);
  EXPECT_EQ(back->RenamingProcesses, status.RenamingProcesses);
  EXPECT_EQ(back->DomainMultiStorageResetTime, status.DomainMultiStorageResetTime);
}

TEST(TaskWithProgressInfoJSONTest, WritesMembersInOrderWithWholePercentWithoutFraction) {
  TaskWithProgressInfo info;
  info.Active = true;
  // Percent is a double, which the JSON library would print as 100.0; the expected text has 100,
  // while 99.5 below keeps its fraction.
  info.Percent = 100;
  info.Error = "x";
  info.LastUpdate = Time::FromUnix(1772355600, 120'000'000, 0);
  // Data is a plain nlohmann::json object, which sorts its keys, so "a" is written before "b"
  // although the record around it keeps field order.
  info.Data = nlohmann::json{{"b", 1}, {"a", 2}};
  auto j = ToJSON(info);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"Active":true,"Percent":100,"Error":"x",)"
                       R"("LastUpdate":"2026-03-01T09:00:00.12Z","Data":{"a":2,"b":1}})");
  info.Percent = 99.5;
  info.Data = nullptr;
  EXPECT_EQ(ToJSON(info)->dump(), R"({"Active":true,"Percent":99.5,"Error":"x",)"
                                  R"("LastUpdate":"2026-03-01T09:00:00.12Z","Data":null})");
  // The library would print NaN as null, so the conversion has to fail before the text is made.
  info.Percent = std::nan("");
  EXPECT_FALSE(ToJSON(info));
}

TEST(TaskWithProgressInfoJSONTest, DecodesDataAsPlainJSON) {
  auto info = DecodeTaskWithProgressInfo(nlohmann::json::parse(
      R"({"Active":false,"Percent":40,"Error":"e","LastUpdate":"2026-03-01T09:00:00Z",)"
      R"("Data":[1,"two"]})"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Active);
  EXPECT_EQ(info->Percent, 40);
  EXPECT_EQ(info->Error, "e");
  EXPECT_EQ(info->LastUpdate, Time::FromUnix(1772355600));
  EXPECT_EQ(info->Data, nlohmann::json::parse(R"([1,"two"])"));
  // Numeric text is not converted: "40" in quotes fails where 40 is accepted.
  EXPECT_FALSE(DecodeTaskWithProgressInfo(nlohmann::json::parse(R"({"Percent":"40"})")));
}

}  // namespace
}  // namespace vesk::plugins::settingsdb
