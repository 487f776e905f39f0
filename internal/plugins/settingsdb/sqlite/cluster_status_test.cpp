// The cluster-status document: each setter changes its member in place, times in whole seconds.
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/plugins/settingsdb/sqlite/store_fixture_test.hpp"

namespace vesk::plugins::settingsdb::sqlite {
namespace {

using nlohmann::json;

// Opens the store before each test and reads the cluster_status table with plain SQL, so that a
// test can compare the stored text with what the store's own getter makes of it.
class SQLiteClusterStatusTest : public SQLiteStoreTest {
protected:
  void SetUp() override {
    SQLiteStoreTest::SetUp();
    openStore();
  }
  // Any count but one gives a text such as "<0 rows>", so a missing or doubled row shows up in the
  // failed comparison instead of as an index past the vector's end.
  std::string stored() {
    const auto r = rows("SELECT data FROM cluster_status");
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
  }
  // json::parse throws on text that is not JSON, so the test of a malformed row compares stored()
  // instead.
  json document() { return json::parse(stored()); }
};

// The row of a new database holds "{}", so each member is absent and has to read as its empty
// value, not as an error.
TEST_F(SQLiteClusterStatusTest, NewDatabaseHasTheEmptyDocument) {
  auto status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->LastRestartTS.IsZero());
  EXPECT_TRUE(status->DomainMultiStorageResetTime.empty());
  EXPECT_EQ(status->RenamingProcesses, RenamingProcesses{});
  EXPECT_FALSE(status->SettingsDBParams);
}

// The setters run one after another on the same row, with the clock and the offset moved in
// between: a setter that rewrote the whole document would lose or restamp what an earlier one
// stored.
TEST_F(SQLiteClusterStatusTest, SettersChangeOnlyTheirMember) {
  now = 1700000000;  // 2023-11-14T22:13:20Z
  ASSERT_TRUE(store->SetLastRestartTS(ctx));
  now += 60;
  offset = 3600;  // local time is written with its offset
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "a.example"));
  now += 60;
  // Dots and brackets are path syntax in SQLite's JSON functions; here they must stay part of one
  // plain key, as the expected document shows.
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "b.example[0].x"));
  RenamingProcesses rp;
  rp.Users = {"u@a.example"};
  rp.Domains["old.example"] = RenameDomainProcess{"failed"};
  ASSERT_TRUE(store->SetRenamingProcesses(ctx, rp));
  config::SettingsDB db{"pgsqlSettingsDB", Time::FromUnix(1600000000), std::map<std::string, std::string>{{"Host", "h"}}};
  ASSERT_TRUE(store->SetSettingsDBParams(ctx, db));

  // 1700000000 is 22:13:20Z; 60 seconds later at offset 3600 it is 22:14:20Z, written as
  // 23:14:20+01:00. Comparing parsed documents leaves member order and white space out of it.
  EXPECT_EQ(document(), json::parse(R"({
    "last_restart_ts": "2023-11-14T22:13:20Z",
    "domain_multistorage_reset_time": {"a.example": "2023-11-14T23:14:20+01:00",
                                       "b.example[0].x": "2023-11-14T23:15:20+01:00"},
    "renaming_processes": {"users": {"u@a.example": {}}, "domains": {"old.example": {"error": "failed"}}},
    "settingsdb_params": {"PluginName": "pgsqlSettingsDB", "Timestamp": "2020-09-13T12:26:40Z", "Params": {"Host": "h"}}
  })"));

  // The reset times were stored with +01:00, yet come back equal to times built from Unix seconds
  // alone.
  auto status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->LastRestartTS, Time::FromUnix(1700000000));
  EXPECT_EQ(status->DomainMultiStorageResetTime,
            (std::map<std::string, Time>{{"a.example", Time::FromUnix(1700000060)},
                                         {"b.example[0].x", Time::FromUnix(1700000120)}}));
  EXPECT_EQ(status->RenamingProcesses, rp);
  ASSERT_TRUE(status->SettingsDBParams);
  EXPECT_EQ(status->SettingsDBParams->PluginName, "pgsqlSettingsDB");

  // An empty record replaces the whole member.
  ASSERT_TRUE(store->SetRenamingProcesses(ctx, RenamingProcesses{}));
  // The earlier user and domain are gone, both maps are still written as empty objects, and the
  // restart time of the first setter is untouched.
  EXPECT_EQ(document()["renaming_processes"], json::parse(R"({"users": {}, "domains": {}})"));
  EXPECT_EQ(store->GetClusterStatus(ctx)->RenamingProcesses, RenamingProcesses{});
  EXPECT_EQ(document()["last_restart_ts"], "2023-11-14T22:13:20Z");
}

TEST_F(SQLiteClusterStatusTest, TimesAreWrittenInWholeSeconds) {
  ASSERT_TRUE(store->Close(ctx));
  // The clock stands 987654321 nanoseconds past the second at offset -7200: 22:13:20Z becomes
  // 20:13:20-02:00, and the fraction is cut off, not rounded up to 21.
  store = std::make_shared<sqliteSetingsDb>(Options{[] { return Time::FromUnix(1700000000, 987654321, -7200); }});
  openStore();
  ASSERT_TRUE(store->SetLastRestartTS(ctx));
  EXPECT_EQ(document()["last_restart_ts"], "2023-11-14T20:13:20-02:00");
}

TEST_F(SQLiteClusterStatusTest, DomainWithADoubleQuoteIsRefusedAndTheDocumentStays) {
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "a.example"));
  const std::string before = stored();
  // The quote is tried in the middle of a name and as the whole name. The raw text is compared
  // after each call, so even a rewrite to an equal document would show.
  for (const char* domain : {"x\".y", "b\"c", "\""}) {
    SCOPED_TRACE(domain);
    auto st = store->SetMultiStorageResetTime(ctx, domain);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("invalid domain name"), std::string::npos) << st.error().Message();
    EXPECT_EQ(stored(), before);
  }
}

// A setter edits the document it finds, so it must fail on text it cannot parse and must not put a
// new document in its place.
TEST_F(SQLiteClusterStatusTest, MalformedDocumentFailsAndIsLeftAlone) {
  exec("UPDATE cluster_status SET data = 'not json'");
  EXPECT_FALSE(store->GetClusterStatus(ctx));
  EXPECT_FALSE(store->SetLastRestartTS(ctx));
  EXPECT_FALSE(store->SetRenamingProcesses(ctx, RenamingProcesses{}));
  EXPECT_EQ(stored(), "not json");
}

// Setters update the row and never insert one: without it they still succeed, the getter gives
// empty values, and the count stays 0.
TEST_F(SQLiteClusterStatusTest, TableWithoutARowReadsEmptyAndSettersChangeNothing) {
  exec("DELETE FROM cluster_status");
  EXPECT_TRUE(store->SetLastRestartTS(ctx));
  EXPECT_TRUE(store->SetMultiStorageResetTime(ctx, "a.example"));
  auto status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->LastRestartTS.IsZero());
  EXPECT_EQ(rows("SELECT count(*) FROM cluster_status"), std::vector<std::string>{"0"});
}

// All the threads change the same row, so a read and write that were not one step would drop
// another thread's key.
TEST_F(SQLiteClusterStatusTest, ConcurrentSettersKeepEveryChange) {
  constexpr int kThreads = 5;
  {
    // The block's end joins the jthreads, so every write is done before the document is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < 10; ++r) {
          EXPECT_TRUE(store->SetMultiStorageResetTime(ctx, fmt::format("d{}-{}.example", t, r)));
        }
        if (t == 0) {
          EXPECT_TRUE(store->SetLastRestartTS(ctx));
        }
      });
    }
  }
  const json doc = document();
  // Each thread and round has a domain of its own, 5 * 10 = 50 keys.
  EXPECT_EQ(doc["domain_multistorage_reset_time"].size(), size_t{kThreads * 10});
  EXPECT_TRUE(doc.contains("last_restart_ts"));
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::sqlite
