// The plug-in object's IP access map with its 30-second keeping on a manual clock (and its
// prefixes compared with PostgreSQL's own containment), and the pass-through of the event,
// resource and free-time operations.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/util/cidr.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

using sql::kDomain;
using Strings = std::vector<std::string>;
using IPMap = std::map<std::string, Strings>;

// Tests reach the storage through its public methods and use raw SQL to change or check rows
// behind its back, which is how cached answers are told from fresh ones.
class PgStorageGroupwareTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    // Without a database from the base fixture, Init is skipped, so the setup adds no failure of
    // its own.
    if (!db) return;
    ASSERT_TRUE(storage.Init(ctx));
  }
  // A new pool of the texts bound alone to `group`; the pool's id.
  int64_t poolFor(const std::string& group, Strings ips) {
    // ID 0 takes the insert branch.
    auto st = storage.AddUpdateCIDRAccessPool(
        ctx, kDomain, types::CIDRAccessPool{.ID = 0, .Name = group + "-pool", .Domain = "", .IPs = std::move(ips)});
    EXPECT_TRUE(st) << st.error().Message();
    // The call does not return the new id, so it is read as the highest one. That holds because
    // ids grow and nothing else adds pools meanwhile.
    const int64_t id = std::stoll(one("select max(id) from cidr_access_pools"));
    // The id alone ties the policy to the pool; name and addresses stay empty to show they are not
    // needed.
    types::CIDRAccessPolicy p{.GroupName = group, .Pools = {types::CIDRAccessPool{.ID = id, .Name = "", .Domain = "", .IPs = {}}}};
    st = storage.AddCIDRAccessPolicy(ctx, kDomain, p);
    EXPECT_TRUE(st) << st.error().Message();
    return id;
  }
  IPMap all() {
    auto m = storage.GetCIDRAccessAllIPs(ctx, kDomain);
    EXPECT_TRUE(m) << m.error().Message();
    // A failed read yields a map that no test expects, so the comparison fails as well and the
    // empty result is never dereferenced.
    return m ? *m : IPMap{{"error", {}}};
  }

  // Must be declared before storage: members are built in order of declaration, and storage takes
  // this pointer in its initialiser. The test keeps its share to move the time.
  std::shared_ptr<testsupport::manualclock::ManualClock> clock =
      std::make_shared<testsupport::manualclock::ManualClock>();
  pgStorage storage{clock};
};

TEST_F(PgStorageGroupwareTest, TheAddressMapIsKeptThirtySecondsAndDroppedByOwnChanges) {
  const int64_t pool = poolFor("staff", {"10.0.0.1", "10.0.0.0/8", "10.0.0.1", "2001:db8::1"});
  // This read also fills the cache, without which the next step would not prove that an update
  // drops the kept map.
  EXPECT_EQ(all(), (IPMap{{"staff", {"10.0.0.1/32", "10.0.0.0/8", "2001:db8::1/128"}}}));

  // A change through the object is seen at once.
  ASSERT_TRUE(storage.AddUpdateCIDRAccessPool(
      ctx, kDomain, types::CIDRAccessPool{.ID = pool, .Name = "renamed?", .Domain = "", .IPs = {"192.168.0.0/16"}}));
  // Updating a pool replaces its addresses but leaves its name, so the new name given above is not
  // stored.
  EXPECT_EQ(one("select name from cidr_access_pools"), "staff-pool");
  // The map loaded here starts the 30 seconds that the following steps measure.
  EXPECT_EQ(all(), (IPMap{{"staff", {"192.168.0.0/16"}}}));

  // One made behind its back shows after 30 seconds, not before.
  exec(R"(update cidr_access_pools set ips = '["172.16.0.1"]')");
  // At 29 seconds the entry has one second left, so the direct change to the table must not show
  // yet.
  clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(all(), (IPMap{{"staff", {"192.168.0.0/16"}}}));
  // 29 and 2 make 31 seconds, just past the limit, and the next read goes to the database.
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(all(), (IPMap{{"staff", {"172.16.0.1/32"}}}));

  // A text that is no address fails the call and nothing is kept.
  exec(R"(update cidr_access_pools set ips = '["10.0.0.1", "10.0.0.256", "bad"]')");
  // The clock has not moved since the last load, so without this the good map would be answered
  // and the bad texts not even read.
  ASSERT_TRUE(storage.DeleteCIDRAccessPolicy(ctx, kDomain, "nobody"));  // drops the kept map
  auto failed = storage.GetCIDRAccessAllIPs(ctx, kDomain);
  ASSERT_FALSE(failed);
  // The message must name the first bad text, which lets an administrator find it in the pool.
  EXPECT_NE(failed.error().Message().find("10.0.0.256"), std::string::npos) << failed.error().Message();
  exec(R"(update cidr_access_pools set ips = '["10.0.0.2"]')");
  // Again the clock stands still, so seeing the corrected address proves that the failed load left
  // nothing in the cache.
  EXPECT_EQ(all(), (IPMap{{"staff", {"10.0.0.2/32"}}}));

  ASSERT_TRUE(storage.DeleteCIDRAccessPool(ctx, kDomain, pool));
  // The group's policy was not deleted, yet without its pool the group is gone from the map, not
  // listed with no addresses.
  EXPECT_EQ(all(), IPMap{});
}

TEST_F(PgStorageGroupwareTest, AnsweredPrefixesContainWhatPostgreSQLsInetContains) {
  const Strings texts = {"10.0.0.0/8",          "192.168.1.7",        "2001:db8::/32", "2001:db8::1",
                         "::ffff:10.0.0.0/104", "::ffff:192.168.1.7", "0.0.0.0/0",     "10.1.2.3/16"};
  const Strings clients = {"10.1.2.3",    "10.2.0.1",        "192.168.1.7",        "192.168.1.8", "2001:db8::1",
                           "2001:db9::1", "::ffff:10.1.2.3", "::ffff:192.168.1.7", "11.0.0.1",    "::1"};
  poolFor("g", texts);
  const IPMap m = all();
  ASSERT_EQ(m.count("g"), 1u);
  const Strings& answered = m.at("g");
  // Texts and answers are paired by index below, so a dropped or merged prefix must stop the test
  // here.
  ASSERT_EQ(answered.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto prefix = common::util::ParsePrefix(answered[i]);
    ASSERT_TRUE(prefix) << answered[i];
    for (const auto& client : clients) {
      auto addr = common::util::ParseAddr(client);
      ASSERT_TRUE(addr) << client;
      // PostgreSQL gets the text as entered, not the rewritten prefix, so the check covers the
      // rewriting too. Eight texts and ten clients make 80 comparisons.
      const auto pg = column("select ($1::inet <<= $2::inet)::text", {client, texts[i]});
      ASSERT_EQ(pg.size(), 1u);
      EXPECT_EQ(prefix->Contains(*addr) ? "true" : "false", pg[0]) << client << " in " << texts[i];
    }
  }
}

TEST_F(PgStorageGroupwareTest, EventResourceAndFreeTimeOperationsPassThrough) {
  // Init is left out on purpose, to see that an operation reports this as an error.
  pgStorage fresh;
  auto early = fresh.GetEvent(ctx, kDomain, 1);
  ASSERT_FALSE(early);
  // A result of 0 from rfind with start 0 means the message begins with this text; what follows is
  // left open.
  EXPECT_EQ(early.error().Message().rfind("pgStorage is not initialised", 0), 0u);

  types::Event e;
  e.Domain = std::string(kDomain);
  e.Creator = "alice@example.org";
  e.Subject = "Plan";
  e.CalObjectUid = "mine";
  ASSERT_TRUE(storage.CreateEvent(ctx, kDomain, e));
  EXPECT_EQ(e.Id, 0);  // the object works on a copy
  const int64_t id = std::stoll(one("select id from events_events"));
  auto read = storage.GetEvent(ctx, kDomain, id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Subject, "Plan");
  // The uid given by the caller is not the one stored.
  EXPECT_NE(read->CalObjectUid, "mine");
  // One past the single existing id is sure to be unknown, and the answer is a success with Id 0.
  auto unknown = storage.GetEvent(ctx, kDomain, id + 1);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Id, 0);
  auto page = storage.GetEvents(ctx, kDomain, "alice@example.org", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, 1);

  ASSERT_TRUE(storage.CreateEventsExternalApprovalData(
      ctx, kDomain, types::EventExternalApprovalData{.Token = "t", .Domain = std::string(kDomain), .EventId = id,
                                                     .Email = "x@example.com", .Timezone = "", .FtData = {},
                                                     .Decline = false}));
  // Only the token identifies the row; the empty event id and address must not overwrite the
  // stored ones, which the lookup by address confirms below.
  ASSERT_TRUE(storage.UpdateEventsExternalApproval(
      ctx, kDomain, types::EventExternalApprovalData{.Token = "t", .Domain = "", .EventId = 0, .Email = "",
                                                     .Timezone = "+03", .FtData = {"slot"}, .Decline = false}));
  EXPECT_EQ(storage.GetEventsExternalApprovalDataByToken(ctx, kDomain, "t")->Timezone, "+03");
  EXPECT_EQ(storage.GetEventsExternalApprovalDataByEmail(ctx, kDomain, id, "x@example.com")->Token, "t");
  EXPECT_EQ(storage.GetEventsExternalApprovalDataByToken(ctx, kDomain, "none")->Token, "");
  EXPECT_EQ(storage.GetEventsExternalApprovalDataByEventId(ctx, kDomain, id)->size(), 1u);
  // Set directly in the table, since the steps above have not given the event this time, before
  // the list of ready events is read.
  exec("update events_events set approval_created_at = now()");
  auto ready = storage.GetReadyApprovalEvents(ctx, kDomain);
  ASSERT_TRUE(ready) << ready.error().Message();
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ((*ready)[0].ExternalParticipantsList, (std::map<std::string, bool>{{"x@example.com", true}}));
  auto booked = storage.GetEventsResourcesCalsObjectsIds(ctx, kDomain, id);
  ASSERT_TRUE(booked);
  // Nothing was booked for the event, so both lists are empty and the call still succeeds.
  EXPECT_EQ(*booked, EventCalsObjectsIds{});
  ASSERT_TRUE(storage.DeleteAllEventsExternalApprovalData(ctx, kDomain, id));
  ASSERT_TRUE(storage.DeleteEvent(ctx, kDomain, id));
  EXPECT_EQ(one("select count(*) from events_events"), "0");

  ASSERT_TRUE(storage.CreateResourcesCategory(
      ctx, kDomain, types::Category{.Id = 0, .Domain = std::string(kDomain), .Name = "Rooms", .OfficeBind = false,
                                    .Script = false}));
  // Creating a category returns no id, so it is taken from the list, which holds just this one.
  const int64_t cat = storage.GetResourcesCategories(ctx, kDomain, {})->first.at(0).Id;
  types::Resource r{.Id = 0, .Domain = std::string(kDomain), .Name = "R1", .CategoryId = cat, .OfficeId = std::nullopt,
                    .Script = std::nullopt, .TransparentCalObjects = false};
  ASSERT_TRUE(storage.CreateResourcesResource(ctx, kDomain, r));
  // An empty list of ids, to show that it does not restrict the search.
  const std::vector<int64_t> none;
  EXPECT_EQ(storage.GetResourcesResources(ctx, kDomain, cat, std::nullopt, none, {})->second, 1);
  auto office = storage.GetResourcesOffice(ctx, kDomain, 12345);
  // A missing office is an error, unlike the missing event above.
  EXPECT_FALSE(office);
  ASSERT_TRUE(storage.DeleteResourcesCategory(ctx, kDomain, cat));
  // The resource was not deleted by itself; it went with its category.
  EXPECT_EQ(one("select count(*) from resources_resources"), "0");

  // Nothing is stored for this address yet, so the result is a success holding a default record.
  EXPECT_EQ(storage.GetShareFreeTimeData(ctx, kDomain, "alice@example.org").value(), types::ShareFreeTimeData{});
  const types::ShareFreeTimeData ft{.Domain = std::string(kDomain), .Email = "alice@example.org", .Token = "tok",
                                    .Timezone = "+03", .WorkDays = {}, .WorkTime = {}, .TimeBetweenEventsMins = 0,
                                    .TwoMonthRestriction = false};
  ASSERT_TRUE(storage.UpdateShareFreeTimeData(ctx, kDomain, ft));
  // Comparing whole records checks that each field survives the round trip, first by address and
  // then by token.
  EXPECT_EQ(storage.GetShareFreeTimeData(ctx, kDomain, "alice@example.org").value(), ft);
  EXPECT_EQ(storage.GetShareFreeTimeDataByToken(ctx, kDomain, "tok").value(), ft);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
