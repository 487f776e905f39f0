// IP access pools and policies against a real main storage database: upsert by name, paging and
// search, atomic replacement of a group's pools, the map of all addresses, and two domains of one
// database kept apart.
#include "internal/plugins/mailstorage/pgsql2/sql/cidr_access.hpp"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using Strings = std::vector<std::string>;

// Domain stays empty because the calls under test take the domain as their own argument. An id of
// 0 is enough for adding, which goes by name; updates and bindings must pass the real id.
types::CIDRAccessPool poolOf(std::string name, Strings ips, int64_t id = 0) {
  return types::CIDRAccessPool{.ID = id, .Name = std::move(name), .Domain = "", .IPs = std::move(ips)};
}

class CIDRAccessTest : public StorageSQLTest {
protected:
  // Adds (or replaces the list of) the pool; its id.
  int64_t addPool(const std::string& name, const Strings& ips, std::string_view domain = kDomain) {
    auto st = AddCIDRAccessPool(ctx, *pools, domain, poolOf(name, ips));
    EXPECT_TRUE(st) << st.error().Message();
    // AddCIDRAccessPool returns only a status, so the id is looked up afterwards. The domain is
    // part of the lookup because two domains may each hold a pool of the same name. Both texts are
    // pasted into the statement, so test names must hold no single quote.
    return std::stoll(one("select id from cidr_access_pools where name = '" + name + "' and domain = '" +
                          std::string(domain) + "'"));
  }
  Status bind(const std::string& group, const std::vector<int64_t>& ids, std::string_view domain = kDomain) {
    types::CIDRAccessPolicy p{.GroupName = group, .Pools = {}};
    // The name and address are deliberate junk: a binding has to go by the pool's id alone, and
    // boundPools then shows the real names.
    for (int64_t id : ids) p.Pools.push_back(poolOf("ignored", {"ignored"}, id));
    return AddCIDRAccessPolicy(ctx, *pools, domain, p);
  }
  Strings boundPools(const std::string& group) {
    // Sorted by pool name, so expectations don't depend on the order of binding. The query isn't
    // limited to one domain, so a group name used in two domains would give the pools of both.
    return column("select pl.name from cidr_access_policy p join cidr_access_pools pl on pl.id = p.pool_id "
                  "where p.group_name = $1 order by 1",
                  {group});
  }
  Strings names(const std::vector<types::CIDRAccessPool>& list) {
    Strings out;
    for (const auto& p : list) out.push_back(p.Name);
    return out;
  }
};

TEST_F(CIDRAccessTest, AddingUnderAUsedNameReplacesTheListAndKeepsIdAndPlace) {
  const int64_t a = addPool("Office", {"10.0.0.0/8"});
  const std::string created = one("select created_at from cidr_access_pools where id = " + std::to_string(a));
  addPool("vpn", {"192.168.1.1"});
  // The second add under the same name must land on the existing row, so it returns the first id
  // and, as checked next, leaves created_at alone.
  EXPECT_EQ(addPool("Office", {"172.16.0.0/12", "10.0.0.1"}), a);
  EXPECT_EQ(one("select created_at from cidr_access_pools where id = " + std::to_string(a)), created);
  EXPECT_EQ(one("select ips::text from cidr_access_pools where id = " + std::to_string(a)),
            R"(["172.16.0.0/12", "10.0.0.1"])");

  auto list = GetCIDRAccessPools(ctx, *pools, kDomain, {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->second, 2);
  ASSERT_EQ(list->first.size(), 2u);
  // "Office" stays in second place although it was written last, because the order follows
  // creation and replacing the list is not a new creation.
  EXPECT_EQ(list->first[1], (types::CIDRAccessPool{.ID = a, .Name = "Office", .Domain = std::string(kDomain),
                                                   .IPs = {"172.16.0.0/12", "10.0.0.1"}}));
  EXPECT_EQ(names(list->first), (Strings{"vpn", "Office"}));  // newest first

  auto found = GetCIDRAccessPools(ctx, *pools, kDomain, searchFor("OFF"));
  ASSERT_TRUE(found);
  EXPECT_EQ(names(found->first), Strings{"Office"});
}

TEST_F(CIDRAccessTest, SearchTextsMatchAsTyped) {
  // The names expose an unescaped LIKE pattern: as a wildcard search "a_b" would also find "AXB"
  // and "a%b", and "a%b" would find all four. The searches in other letter case check that case is
  // ignored.
  for (const char* n : {"a_b", "AXB", "a%b", "aZZb"}) addPool(n, {});
  for (const auto& [search, want] : std::vector<std::pair<std::string, Strings>>{
           {"a_b", {"a_b"}}, {"A%B", {"a%b"}}, {"x", {"AXB"}}, {"zz", {"aZZb"}}}) {
    // The trailing underscore keeps the result from hiding the fixture's `pools`, which its own
    // initialiser uses.
    auto pools_ = GetCIDRAccessPools(ctx, *pools, kDomain, searchFor(search));
    ASSERT_TRUE(pools_);
    EXPECT_EQ(names(pools_->first), want) << search;
  }
  ASSERT_TRUE(bind("g_1", {addPool("p", {})}));
  // "gX1" would match "g_1" too if the underscore worked as a wildcard, giving two groups instead
  // of one.
  ASSERT_TRUE(bind("gX1", {addPool("q", {})}));
  auto groups = GetCIDRAccessPolicyList(ctx, *pools, kDomain, searchFor("g_1"));
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->first.size(), 1u);
  EXPECT_EQ(groups->first[0].GroupName, "g_1");
}

TEST_F(CIDRAccessTest, PagesOfPoolsAndGroupsNeverOverlap) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(addPool(fmt::format("pool{:02}", i), {}));
  // Each group gets its own pool and the next one, wrapping at the end: group24 is bound to
  // ids[24] and ids[0]. With two policy rows per group, a page limit counting rows instead of
  // groups would return five groups, not ten.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(bind(fmt::format("group{:02}", i), {ids[i], ids[(i + 1) % 25]}));

  std::set<std::string> seenPools, seenGroups;
  for (int page = 1; page <= 3; ++page) {
    auto p = GetCIDRAccessPools(ctx, *pools, kDomain, pageOf(page, 10));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->second, 25);
    EXPECT_EQ(p->first.size(), page < 3 ? 10u : 5u);
    // insert().second is false for a name already seen, so a pool that turns up on two pages fails
    // here; the set sizes after the loop prove that none was skipped.
    for (const auto& pool : p->first) EXPECT_TRUE(seenPools.insert(pool.Name).second) << pool.Name;
    auto g = GetCIDRAccessPolicyList(ctx, *pools, kDomain, pageOf(page, 10));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->second, 25);
    ASSERT_EQ(g->first.size(), page < 3 ? 10u : 5u);
    // Two-digit names make name order equal number order, so page 2 must begin with group10 and
    // page 3 with group20.
    EXPECT_EQ(g->first[0].GroupName, fmt::format("group{:02}", (page - 1) * 10));
    for (const auto& group : g->first) {
      EXPECT_TRUE(seenGroups.insert(group.GroupName).second);
      ASSERT_EQ(group.Pools.size(), 2u);
      for (const auto& pool : group.Pools) {
        EXPECT_NE(pool.ID, 0);
        EXPECT_EQ(pool.Domain, "");  // only id and name
        EXPECT_TRUE(pool.IPs.empty());
      }
    }
  }
  EXPECT_EQ(seenPools.size(), 25u);
  EXPECT_EQ(seenGroups.size(), 25u);

  struct Case {
    types::Pagination page;
    size_t rows;
    int64_t total;
  };
  // Page 0 turns paging off and returns all 25 rows. A page past the end and a page size of 0
  // return no rows, and their total is 0 as well, so the total of an empty page doesn't tell how
  // many matches exist.
  for (const auto& c : {Case{pageOf(0, 10), 25, 25}, Case{pageOf(4, 10), 0, 0}, Case{pageOf(1, 0), 0, 0}}) {
    auto p = GetCIDRAccessPools(ctx, *pools, kDomain, c.page);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first.size(), c.rows) << c.page.PageNum << "/" << c.page.PageSize;
    EXPECT_EQ(p->second, c.total);
    auto g = GetCIDRAccessPolicyList(ctx, *pools, kDomain, c.page);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->first.size(), c.rows);
    EXPECT_EQ(g->second, c.total);
  }
}

TEST_F(CIDRAccessTest, APolicyIsReplacedWholeOrNotAtAll) {
  const int64_t a = addPool("A", {"10.0.0.1"}), b = addPool("B", {"10.0.0.2"}), c = addPool("C", {"10.0.0.3"});
  const int64_t foreign = addPool("F", {"10.9.9.9"}, kOtherDomain);
  ASSERT_TRUE(bind("staff", {a, b}));
  // The new list overlaps the old one in B, so the replacement has to cope with a pool that is
  // already bound: A goes, B stays, C comes.
  ASSERT_TRUE(bind("staff", {b, c}));
  EXPECT_EQ(boundPools("staff"), (Strings{"B", "C"}));

  auto empty = bind("staff", {});
  ASSERT_FALSE(empty);
  // Only the first 43 characters, the length of the expected text, are compared, so the message
  // may go on after them.
  EXPECT_EQ(empty.error().Message().substr(0, 43), "an IP access policy needs at least one pool");
  // Each failing list starts with the valid pool A. If rows were kept up to the failing one, A
  // would show up in the check after these three calls.
  EXPECT_FALSE(bind("staff", {a, 999999}));  // unknown pool
  EXPECT_FALSE(bind("staff", {a, a}));       // repeated pool
  EXPECT_FALSE(bind("staff", {a, foreign}));  // another domain's pool
  EXPECT_EQ(boundPools("staff"), (Strings{"B", "C"}));

  auto used = GetCIDRUsedGroups(ctx, *pools, kDomain);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, Strings{"staff"});
  ASSERT_TRUE(DeleteCIDRAccessPolicy(ctx, *pools, kDomain, "staff"));
  EXPECT_EQ(boundPools("staff"), Strings{});
}

TEST_F(CIDRAccessTest, AllAddressesKeepEachTextOnceAndFollowPoolDeletion) {
  const int64_t a = addPool("A", {"10.0.0.1", "10.0.0.0/8"}), b = addPool("B", {"10.0.0.1", "::1", "10.0.0.1/32"});
  const int64_t c = addPool("C", {"192.168.0.0/16"});
  ASSERT_TRUE(bind("staff", {a, b}));
  ASSERT_TRUE(bind("guests", {c}));
  auto all = GetCIDRAccessAllIPs(ctx, *pools, kDomain);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::map<std::string, Strings>{{"guests", {"192.168.0.0/16"}},
                                                  {"staff", {"10.0.0.1", "10.0.0.0/8", "::1", "10.0.0.1/32"}}}));

  // "guests" has no other pool, so deleting this one must remove the group from the map altogether
  // and not leave it with an empty list.
  ASSERT_TRUE(DeleteCIDRAccessPool(ctx, *pools, kDomain, c));
  all = GetCIDRAccessAllIPs(ctx, *pools, kDomain);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count("guests"), 0u);
  auto used = GetCIDRUsedGroups(ctx, *pools, kDomain);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, Strings{"staff"});
  auto list = GetCIDRAccessPolicyList(ctx, *pools, kDomain, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->first.size(), 1u);
  EXPECT_EQ(list->first[0].GroupName, "staff");
}

TEST_F(CIDRAccessTest, ADomainCannotReachAnotherDomainsPoolsById) {
  const int64_t mine = addPool("A", {"10.0.0.1"});
  const int64_t theirs = addPool("A", {"10.0.0.2"}, kOtherDomain);
  ASSERT_TRUE(bind("staff", {theirs}, kOtherDomain));
  // Both calls name the other domain's id under kDomain. They report success but must change
  // nothing, so the proof is the stored list read afterwards and not the status.
  ASSERT_TRUE(UpdateCIDRAccessPool(ctx, *pools, kDomain, poolOf("A", {"6.6.6.6"}, theirs)));
  ASSERT_TRUE(DeleteCIDRAccessPool(ctx, *pools, kDomain, theirs));
  EXPECT_EQ(one("select ips::text from cidr_access_pools where id = " + std::to_string(theirs)), R"(["10.0.0.2"])");
  ASSERT_TRUE(UpdateCIDRAccessPool(ctx, *pools, kDomain, poolOf("ignored", {"6.6.6.6"}, mine)));
  // The row bound to kOtherDomain is expected first, so the check relies on that name sorting
  // before kDomain. The second row has the new list but still the name "A", not "ignored".
  EXPECT_EQ(column("select name || ' ' || ips::text from cidr_access_pools order by domain"),
            (Strings{"A [\"10.0.0.2\"]", "A [\"6.6.6.6\"]"}));
  auto all = GetCIDRAccessAllIPs(ctx, *pools, kDomain);
  ASSERT_TRUE(all);
  // The only binding was made in the other domain, so this domain's map has no group at all.
  EXPECT_TRUE(all->empty());
  auto theirsAll = GetCIDRAccessAllIPs(ctx, *pools, kOtherDomain);
  ASSERT_TRUE(theirsAll);
  EXPECT_EQ(*theirsAll, (std::map<std::string, Strings>{{"staff", {"10.0.0.2"}}}));
}

TEST_F(CIDRAccessTest, AReaderDuringReplacementsSeesTheOldOrTheNewSet) {
  const int64_t a = addPool("A", {"1.1.1.1"}), b = addPool("B", {"2.2.2.2"});
  const int64_t c = addPool("C", {"3.3.3.3"}), d = addPool("D", {"4.4.4.4"});
  ASSERT_TRUE(bind("staff", {a, b}));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      // Even rounds bind C and D, odd rounds A and B. The sets share no pool, so every round
      // changes the whole group and a mixture can't pass for either one.
      auto st = bind("staff", i % 2 == 0 ? std::vector<int64_t>{c, d} : std::vector<int64_t>{a, b});
      EXPECT_TRUE(st) << st.error().Message();
    }
    done = true;
  });
  // These are lists in a fixed order, so a read must also return the addresses in the order in
  // which the pools were bound.
  const std::set<Strings> allowed = {{"1.1.1.1", "2.2.2.2"}, {"3.3.3.3", "4.4.4.4"}};
  int reads = 0;
  while (!done) {
    auto all = GetCIDRAccessAllIPs(ctx, *pools, kDomain);
    ASSERT_TRUE(all) << all.error().Message();
    // If the old rows were removed in a transaction of their own, a read between the two steps
    // would find no "staff" at all.
    ASSERT_EQ(all->count("staff"), 1u);
    EXPECT_TRUE(allowed.count(all->at("staff"))) << fmt::format("{}", fmt::join(all->at("staff"), ","));
    ++reads;
  }
  writer.join();
  // Without at least one read during the writer's run the test would pass without having checked
  // anything.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
