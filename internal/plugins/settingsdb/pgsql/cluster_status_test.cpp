// The cluster-status document and the node keep-alive against the test server.
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

namespace pgdb = common::pgdb;
using common::timeutil::Time;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The base fixture supplies ctx, the database and the wall and timer clocks, so this class adds
// only a way to read the raw stored document.
class ClusterStatusTest : public StoreTest {
protected:
  // at(0) throws when the row is gone, so a test that deletes the row must not call this.
  std::string document() { return Column("select data::text from cluster_status").at(0); }
};

TEST_F(ClusterStatusTest, NewDatabaseHoldsTheEmptyDocument) {
  // Opening the store creates the row, so the read succeeds at once with every member at its zero
  // value instead of failing with a missing row.
  auto store = OpenStore();
  auto status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->LastRestartTS.IsZero());
  EXPECT_TRUE(status->DomainMultiStorageResetTime.empty());
  EXPECT_EQ(status->RenamingProcesses, RenamingProcesses{});
  EXPECT_FALSE(status->SettingsDBParams);
}

TEST_F(ClusterStatusTest, SettersChangeOneMemberEachAndKeepTheOthers) {
  auto store = OpenStore();
  SetWall(1'714'979'289, 3600);  // 2024-05-06T07:08:09Z
  ASSERT_TRUE(store->SetLastRestartTS(ctx));
  // Eleven seconds after the restart time and without an offset, so the text expected below is
  // 07:08:20 with a Z.
  SetWall(1'714'979'300, 0);
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "a.example"));
  // Quotes in a domain are data, not statement text.
  const std::string odd = "o'dd\"name}.example";
  // 1714979400 is 07:10:00 UTC; two hours west of it the document must read 05:10:00-02:00.
  SetWall(1'714'979'400, -7200);
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, odd));
  // b.example has an empty error and c.example a real one, which shows that a rename without an
  // error is still written with its error member.
  ASSERT_TRUE(store->SetRenamingProcesses(
      ctx, RenamingProcesses{{"old@a.example"}, {{"b.example", RenameDomainProcess{""}}, {"c.example", {"failed"}}}}));
  config::SettingsDB params{"pgsqlSettingsDB", Time::FromUnix(1'714'979'500, 500'000'000), {{{"Host", "db"}}}};
  ASSERT_TRUE(store->SetSettingsDBParams(ctx, params));

  // The raw text is compared before the decoded form, because decoding would hide a wrong offset
  // or fraction.
  EXPECT_EQ(Column("select data->>'last_restart_ts' from cluster_status"), Strings{"2024-05-06T08:08:09+01:00"});
  EXPECT_EQ(Column("select data->'domain_multistorage_reset_time'->>$1 from cluster_status", {"a.example"}),
            Strings{"2024-05-06T07:08:20Z"});
  EXPECT_EQ(Column("select data->'domain_multistorage_reset_time'->>$1 from cluster_status", {odd}),
            Strings{"2024-05-06T05:10:00-02:00"});
  EXPECT_EQ(Column("select (data->'renaming_processes')::text from cluster_status"),
            Strings{R"({"users": {"old@a.example": {}}, "domains": {"b.example": {"error": ""}, "c.example": {"error": "failed"}}})"});
  // jsonb orders members by key length first, so Params (6) comes before Timestamp (9) and
  // PluginName (10), whatever order the store wrote them in.
  EXPECT_EQ(Column("select (data->'settingsdb_params')::text from cluster_status"),
            Strings{R"({"Params": {"Host": "db"}, "Timestamp": "2024-05-06T07:11:40.5Z", "PluginName": "pgsqlSettingsDB"})"});

  auto status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->LastRestartTS, Time::FromUnix(1'714'979'289));
  // The second time was stored with a -02:00 offset and is expected here without one, so the
  // comparison is about the instant and not the zone.
  EXPECT_EQ(status->DomainMultiStorageResetTime,
            (std::map<std::string, Time>{{"a.example", Time::FromUnix(1'714'979'300)},
                                         {odd, Time::FromUnix(1'714'979'400)}}));
  EXPECT_EQ(status->RenamingProcesses.Users, std::set<std::string>{"old@a.example"});
  EXPECT_EQ(status->RenamingProcesses.Domains.at("c.example").Error, "failed");
  // Asserted and not just expected, because the next lines dereference the optional.
  ASSERT_TRUE(status->SettingsDBParams);
  EXPECT_EQ(status->SettingsDBParams->Timestamp, params.Timestamp);
  EXPECT_EQ(status->SettingsDBParams->Params, params.Params);

  // Emptying the renames keeps the rest.
  ASSERT_TRUE(store->SetRenamingProcesses(ctx, RenamingProcesses{}));
  status = store->GetClusterStatus(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->RenamingProcesses, RenamingProcesses{});
  EXPECT_EQ(status->DomainMultiStorageResetTime.size(), 2u);
  EXPECT_EQ(status->LastRestartTS, Time::FromUnix(1'714'979'289));
}

TEST_F(ClusterStatusTest, ResetTimeMemberThatIsNoObjectStartsOver) {
  auto store = OpenStore();
  // A JSON null is present but is no object, so the statement's case expression falls to the empty
  // object; jsonb_set into the null itself would fail.
  Exec(R"(update cluster_status set data = '{"domain_multistorage_reset_time": null, "last_restart_ts": "2024-01-01T00:00:00Z"}')");
  SetWall(1'714'979'300);
  ASSERT_TRUE(store->SetMultiStorageResetTime(ctx, "a.example"));
  // The shorter key last_restart_ts is printed first, and its value shows that starting over
  // touches just the one member.
  EXPECT_EQ(document(),
            R"({"last_restart_ts": "2024-01-01T00:00:00Z", "domain_multistorage_reset_time": {"a.example": "2024-05-06T07:08:20Z"}})");
}

TEST_F(ClusterStatusTest, MissingRowAndBadDocumentAreErrors) {
  auto store = OpenStore();
  // A number where a time text belongs is valid jsonb, so the failure comes from decoding and not
  // from the query.
  Exec(R"(update cluster_status set data = '{"last_restart_ts": 5}')");
  EXPECT_FALSE(store->GetClusterStatus(ctx));
  Exec("delete from cluster_status");
  auto missing = store->GetClusterStatus(ctx);
  ASSERT_FALSE(missing);
  // The store wraps the error with trace data, so it is matched with Is.
  EXPECT_TRUE(Is(missing.error(), pgdb::ErrNoRows));
  // Without the row the setters change nothing and succeed.
  EXPECT_TRUE(store->SetLastRestartTS(ctx));
  EXPECT_TRUE(store->SetMultiStorageResetTime(ctx, "a.example"));
  EXPECT_EQ(Column("select count(*)::text from cluster_status"), Strings{"0"});
}

// Gives the node a fixed ID, since the name of the keep-alive row is built from it, and puts the
// global configuration back afterwards.
class KeepAliveTest : public StoreTest {
protected:
  void SetUp() override {
    saved = config::Cfg.NodeID;
    config::Cfg.NodeID = "00112233445566778899aabbccddeeff";
    StoreTest::SetUp();
  }
  void TearDown() override {
    // The base is torn down first, so the ID changes back only after the fixture has finished with
    // its stores.
    StoreTest::TearDown();
    config::Cfg.NodeID = saved;
  }
  Strings lastSeen() {
    // int_value is an array column, so a single time reads as text in braces, such as
    // {1800000000}.
    return Column("select int_value::text from settings where name = 'node|lastSeen|00112233445566778899aabbccddeeff'");
  }
  std::string saved;
};

TEST_F(KeepAliveTest, AnnouncesAtOpenThenEvery180SecondsUntilTheContextEnds) {
  SetWall(1'800'000'000);
  // Open gets a context of its own, so the test can end it while ctx stays usable for Close.
  auto [openCtx, endOpen] = WithCancel(ctx);
  auto store = NewStore();
  ASSERT_TRUE(store->Open(openCtx, Params()));
  EXPECT_TRUE(Eventually([&] { return lastSeen() == Strings{"{1800000000}"}; }));

  // The wall time is what gets written, while clock drives the timers; setting the first alone
  // triggers nothing.
  SetWall(1'800'000'180);
  clock->Advance(179s);
  // Absence can't be polled for, so a wrong early write gets some real time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lastSeen(), Strings{"{1800000000}"});
  clock->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return lastSeen() == Strings{"{1800000180}"}; }));

  SetWall(1'800'000'360);
  endOpen();
  // A full further period passes; a loop that was still alive would write 1800000360.
  clock->Advance(180s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lastSeen(), Strings{"{1800000180}"});
  EXPECT_TRUE(store->Close(ctx));
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql
