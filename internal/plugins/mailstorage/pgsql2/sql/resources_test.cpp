// Bookable resources and free-time sharing against a real main storage database: the three lists
// with their filters and pages, cascades, ids filled or not, the free-time upsert, and two
// domains of one database kept apart.
#include "internal/plugins/mailstorage/pgsql2/sql/resources.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/pgdb/errors.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using Strings = std::vector<std::string>;

// The add helpers pass "unused" as the domain argument, so each insert also shows that the
// record's own Domain decides where it goes. They use EXPECT and not ASSERT because gtest's ASSERT
// macros return without a value and do not compile in functions that return one.
class ResourcesTest : public StorageSQLTest {
protected:
  // The create call gives no id back, so the helper asks for the largest one. That is the new row
  // as long as ids grow and nothing else inserts in between.
  int64_t addCategory(std::string name, std::string_view domain = kDomain) {
    types::Category c{.Id = 0, .Domain = std::string(domain), .Name = std::move(name), .OfficeBind = true,
                      .Script = false};
    auto st = CreateResourcesCategory(ctx, *pools, "unused", c);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(c.Id, 0);
    return std::stoll(one("select max(id) from resources_categories"));
  }
  // The fixed time zone, days and hours are what the tests later compare with, "HQ+05" for
  // instance, so changing them here breaks those expectations.
  int64_t addOffice(std::string name, std::string_view domain = kDomain) {
    types::Office o{.Id = 0, .Domain = std::string(domain), .Name = std::move(name), .Timezone = "+05",
                    .WorkDays = {"mon", "tue"}, .WorkTime = {"09:00", "18:00"}};
    auto st = CreateResourcesOffice(ctx, *pools, "unused", o);
    EXPECT_TRUE(st) << st.error().Message();
    return std::stoll(one("select max(id) from resources_offices"));
  }
  // Here the id comes from the record itself, which the create call fills.
  int64_t addResource(std::string name, int64_t category, std::optional<int64_t> office,
                      std::string_view domain = kDomain) {
    types::Resource r{.Id = 0, .Domain = std::string(domain), .Name = std::move(name), .CategoryId = category,
                      .OfficeId = office, .Script = std::nullopt, .TransparentCalObjects = false};
    auto st = CreateResourcesResource(ctx, *pools, "unused", r);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_GT(r.Id, 0);
    return r.Id;
  }
  // Gives names in the order the list returned them, so comparing with a vector checks the sorting
  // along with the filters. It always asks for `kDomain`.
  Strings resources(std::optional<int64_t> category, std::optional<int64_t> office, std::vector<int64_t> ids,
                    types::Pagination page = {}, int64_t* total = nullptr) {
    auto list = GetResourcesResources(ctx, *pools, kDomain, category, office, ids, page);
    EXPECT_TRUE(list) << list.error().Message();
    Strings out;
    // A failed EXPECT does not stop the function, so a failed result has to be left before it is
    // dereferenced; `total` then keeps the caller's value.
    if (!list) return out;
    for (const auto& r : list->first) out.push_back(r.Name);
    if (total) *total = list->second;
    return out;
  }
};

// Covers one record of each kind through create, read and update, then the two failures for ids
// that do not exist.
TEST_F(ResourcesTest, RecordsReadBackAsWritten) {
  const int64_t cat = addCategory("Rooms");
  const int64_t office = addOffice("HQ");
  types::Resource r{.Id = 0, .Domain = std::string(kDomain), .Name = "Room 1", .CategoryId = cat, .OfficeId = office,
                    .Script = "return true", .TransparentCalObjects = true};
  // The argument names the other domain while the record says `kDomain`; the list for `kDomain`
  // below still finds the row.
  ASSERT_TRUE(CreateResourcesResource(ctx, *pools, kOtherDomain, r));
  EXPECT_GT(r.Id, 0);
  auto list = GetResourcesResources(ctx, *pools, kDomain, std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->first.size(), 1u);
  EXPECT_EQ(list->first[0], r);

  auto o = GetResourcesOffice(ctx, *pools, kDomain, office);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(*o, (types::Office{.Id = office, .Domain = std::string(kDomain), .Name = "HQ", .Timezone = "+05",
                               .WorkDays = {"mon", "tue"}, .WorkTime = {"09:00", "18:00"}}));
  auto cats = GetResourcesCategories(ctx, *pools, kDomain, {});
  ASSERT_TRUE(cats);
  ASSERT_EQ(cats->first.size(), 1u);
  EXPECT_EQ(cats->first[0], (types::Category{.Id = cat, .Domain = std::string(kDomain), .Name = "Rooms",
                                             .OfficeBind = true, .Script = false}));

  // The updates pass records with an empty Domain to show that it is ignored: the office check
  // below still finds `kDomain` in the column.
  ASSERT_TRUE(UpdateResourcesCategory(ctx, *pools, kDomain,
                                      types::Category{.Id = cat, .Domain = "", .Name = "Halls", .OfficeBind = false,
                                                      .Script = true}));
  ASSERT_TRUE(UpdateResourcesOffice(ctx, *pools, kDomain,
                                    types::Office{.Id = office, .Domain = "", .Name = "Branch", .Timezone = "Z",
                                                  .WorkDays = {}, .WorkTime = {"10:00"}}));
  r.Name = "Room 2";
  r.OfficeId = std::nullopt;
  r.Script = std::nullopt;
  ASSERT_TRUE(UpdateResourcesResource(ctx, *pools, kDomain, r));
  EXPECT_EQ(one("select name || office_bind || script from resources_categories"), "Hallsfalsetrue");
  // The expected text is the columns joined: the domain, "Branch", "Z", then `[]` for the empty
  // days and `["10:00"]` for the hours. An empty list is thus stored as an empty JSON array, not
  // as NULL.
  EXPECT_EQ(one("select domain || name || timezone || work_days::text || work_time::text from resources_offices"),
            std::string(kDomain) + R"(BranchZ[]["10:00"])");
  // Joining with NULL gives NULL in SQL, so `coalesce` puts "-" in its place; "Room 2--" means
  // that both the office and the script were cleared.
  EXPECT_EQ(one("select name || coalesce(office_id::text, '-') || coalesce(script, '-') from resources_resources"),
            "Room 2--");

  // One office exists, so its id plus 100 is free. The check is for the specific no-rows error,
  // which tells a missing office from a failed query.
  auto unknown = GetResourcesOffice(ctx, *pools, kDomain, office + 100);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), common::pgdb::ErrNoRows));
  r.CategoryId = cat + 100;
  EXPECT_FALSE(CreateResourcesResource(ctx, *pools, kDomain, r));  // no such category
}

// Four resources cross two categories with two offices and one missing office, so each deletion
// has both something to take and something to leave.
TEST_F(ResourcesTest, DeletingACategoryOrAnOfficeTakesItsResources) {
  const int64_t rooms = addCategory("Rooms"), cars = addCategory("Cars");
  const int64_t hq = addOffice("HQ"), branch = addOffice("Branch");
  addResource("r-hq", rooms, hq);
  addResource("r-none", rooms, std::nullopt);
  addResource("c-hq", cars, hq);
  addResource("c-branch", cars, branch);
  // Takes "r-hq" and "c-hq" although they are in different categories; "r-none" has no office and
  // stays.
  ASSERT_TRUE(DeleteResourcesOffice(ctx, *pools, kDomain, hq));
  EXPECT_EQ(column("select name from resources_resources order by name"), (Strings{"c-branch", "r-none"}));
  // Only "c-branch" is left in this category by now, so "r-none" from the other one must survive.
  ASSERT_TRUE(DeleteResourcesCategory(ctx, *pools, kDomain, cars));
  EXPECT_EQ(column("select name from resources_resources order by name"), (Strings{"r-none"}));
}

TEST_F(ResourcesTest, ResourceFiltersNumberTheirParametersInOrder) {
  const int64_t rooms = addCategory("Rooms"), cars = addCategory("Cars");
  const int64_t hq = addOffice("HQ");
  const int64_t a = addResource("a_b", rooms, hq);
  // Differs from "a_b" only where the underscore is, and an unescaped underscore matches any
  // character in `ilike`. A search for "a_b" that also returned "AXB" would show that the pattern
  // is not escaped.
  const int64_t b = addResource("AXB", rooms, std::nullopt);
  const int64_t c = addResource("a_b car", cars, hq);
  addResource("other", cars, std::nullopt);
  // Search $2 and category $3: a swap would compare the name with a number and fail.
  EXPECT_EQ(resources(rooms, std::nullopt, {}, searchFor("a_b")), Strings{"a_b"});
  // All three parameters are in use: pattern $2, category $3, office $4. The capitals also check
  // that case is ignored.
  EXPECT_EQ(resources(cars, hq, {}, searchFor("A_B")), Strings{"a_b car"});
  // Without a search the category moves up to $2, and in the next line the office does.
  EXPECT_EQ(resources(rooms, std::nullopt, {}), (Strings{"AXB", "a_b"}));
  EXPECT_EQ(resources(std::nullopt, hq, {}), (Strings{"a_b car", "a_b"}));
  int64_t total = -1;
  // The ids are given oldest first but the result is newest first, so their order in the filter
  // has no effect on the list.
  EXPECT_EQ(resources(std::nullopt, std::nullopt, {b, c}, {}, &total), (Strings{"a_b car", "AXB"}));
  EXPECT_EQ(total, 2);
  EXPECT_EQ(resources(std::nullopt, std::nullopt, {}).size(), 4u);
  // The third record is in the other category, so only the first meets both conditions; an "or"
  // between filters would return more.
  EXPECT_EQ(resources(rooms, std::nullopt, {a, c}), Strings{"a_b"});
}

// With 25 rows and a page size of 10 the pages hold 10, 10 and 5 rows, so the last one is partly
// filled.
TEST_F(ResourcesTest, ListsPageWithoutOverlap) {
  for (int i = 0; i < 25; ++i) {
    addCategory(fmt::format("c{:02}", i));
    addOffice(fmt::format("o{:02}", i));
  }
  const int64_t cat = std::stoll(one("select min(id) from resources_categories"));
  for (int i = 0; i < 25; ++i) addResource(fmt::format("r{:02}", i), cat, std::nullopt);
  std::set<std::string> cats, offices, res;
  for (int page = 1; page <= 3; ++page) {
    auto c = GetResourcesCategories(ctx, *pools, kDomain, pageOf(page, 10));
    auto o = GetResourcesOffices(ctx, *pools, kDomain, pageOf(page, 10));
    ASSERT_TRUE(c && o);
    EXPECT_EQ(c->second, 25);
    EXPECT_EQ(o->second, 25);
    // The first name on pages 1, 2 and 3 is "c24", "c14" and "c04".
    EXPECT_EQ(c->first.front().Name, fmt::format("c{:02}", 24 - (page - 1) * 10));  // newest first
    // `insert` reports false for a name already in the set, so a row that shows up on two pages
    // fails here; the set sizes after the loop show that none was skipped.
    for (const auto& x : c->first) EXPECT_TRUE(cats.insert(x.Name).second);
    for (const auto& x : o->first) EXPECT_TRUE(offices.insert(x.Name).second);
    int64_t total = 0;
    for (const auto& x : resources(std::nullopt, std::nullopt, {}, pageOf(page, 10), &total)) {
      EXPECT_TRUE(res.insert(x).second);
    }
    EXPECT_EQ(total, 25);
  }
  EXPECT_EQ(cats.size(), 25u);
  EXPECT_EQ(offices.size(), 25u);
  EXPECT_EQ(res.size(), 25u);
  // Page 0 returns everything, while a page past the end and a page size of 0 return nothing. In
  // the last two cases the total is 0 as well, although 25 rows exist, so it can only be relied on
  // when the page has rows.
  for (const auto& [page, rows, total] : std::vector<std::tuple<types::Pagination, size_t, int64_t>>{
           {pageOf(0, 10), 25, 25}, {pageOf(4, 10), 0, 0}, {pageOf(1, 0), 0, 0}}) {
    auto c = GetResourcesCategories(ctx, *pools, kDomain, page);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first.size(), rows);
    EXPECT_EQ(c->second, total);
  }
}

// All rows belong to the other domain and every call below uses `kDomain` with their real ids, so
// only the domain condition protects them.
TEST_F(ResourcesTest, ADomainCannotReachAnotherDomainsResourcesById) {
  const int64_t cat = addCategory("Rooms", kOtherDomain);
  const int64_t office = addOffice("HQ", kOtherDomain);
  const int64_t res = addResource("Room", cat, office, kOtherDomain);
  // Updates and deletions that match no row still succeed, hence ASSERT_TRUE; the proof is in the
  // table contents read at the end.
  ASSERT_TRUE(UpdateResourcesCategory(ctx, *pools, kDomain, types::Category{.Id = cat, .Domain = "", .Name = "X",
                                                                            .OfficeBind = false, .Script = false}));
  ASSERT_TRUE(UpdateResourcesOffice(ctx, *pools, kDomain, types::Office{.Id = office, .Domain = "", .Name = "X",
                                                                        .Timezone = "", .WorkDays = {}, .WorkTime = {}}));
  ASSERT_TRUE(UpdateResourcesResource(ctx, *pools, kDomain,
                                      types::Resource{.Id = res, .Domain = "", .Name = "X", .CategoryId = cat,
                                                      .OfficeId = std::nullopt, .Script = std::nullopt,
                                                      .TransparentCalObjects = false}));
  // Reading is the exception among these calls: without a matching row it returns an error.
  EXPECT_FALSE(GetResourcesOffice(ctx, *pools, kDomain, office));
  ASSERT_TRUE(DeleteResourcesResource(ctx, *pools, kDomain, res));
  ASSERT_TRUE(DeleteResourcesOffice(ctx, *pools, kDomain, office));
  ASSERT_TRUE(DeleteResourcesCategory(ctx, *pools, kDomain, cat));
  EXPECT_EQ(one("select name from resources_categories"), "Rooms");
  EXPECT_EQ(one("select name || timezone from resources_offices"), "HQ+05");
  // Checks the resource last on purpose: it would also be gone if the deletion of its office or
  // category had gone through.
  EXPECT_EQ(one("select name || coalesce(office_id::text, '-') from resources_resources"),
            "Room" + std::to_string(office));
  auto list = GetResourcesResources(ctx, *pools, kDomain, std::nullopt, std::nullopt, {}, {});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->first.empty());
}

// Follows one address through insert, replacement, lookup by either key and deletion.
TEST_F(ResourcesTest, FreeTimeSharingKeepsOneRowPerAddress) {
  types::ShareFreeTimeData d{.Domain = std::string(kDomain), .Email = "alice@example.org", .Token = "tok1",
                             .Timezone = "+03", .WorkDays = {"mon"}, .WorkTime = {"09:00-18:00"},
                             .TimeBetweenEventsMins = 15, .TwoMonthRestriction = true};
  ASSERT_TRUE(UpdateShareFreeTimeData(ctx, *pools, kDomain, d));
  // The changed record keeps domain and address, so the second call must update the row;
  // `WorkTime` is left as it was and has to come back unchanged.
  d.Token = "tok2";
  d.Timezone = "+01";
  d.WorkDays = {"tue", "wed"};
  d.TimeBetweenEventsMins = 5;
  d.TwoMonthRestriction = false;
  ASSERT_TRUE(UpdateShareFreeTimeData(ctx, *pools, kDomain, d));
  EXPECT_EQ(one("select count(*) from share_free_time_data"), "1");
  EXPECT_EQ(GetShareFreeTimeData(ctx, *pools, kDomain, "alice@example.org", std::nullopt).value(), d);
  EXPECT_EQ(GetShareFreeTimeData(ctx, *pools, kDomain, std::nullopt, "tok2").value(), d);
  // The replaced token finds nothing any more. `.value()` requires the lookup itself to succeed,
  // so this tells "no record" from an error, which the two calls with both keys and with no key
  // expect.
  EXPECT_FALSE(GetShareFreeTimeData(ctx, *pools, kDomain, std::nullopt, "tok1").value().has_value());
  EXPECT_FALSE(GetShareFreeTimeData(ctx, *pools, kOtherDomain, std::nullopt, "tok2").value().has_value());
  EXPECT_FALSE(GetShareFreeTimeData(ctx, *pools, kDomain, "bob@example.org", std::nullopt).value().has_value());
  EXPECT_FALSE(GetShareFreeTimeData(ctx, *pools, kDomain, "a", "b"));
  EXPECT_FALSE(GetShareFreeTimeData(ctx, *pools, kDomain, std::nullopt, std::nullopt));

  // The copy still carries "tok2", so the new address clashes on the token and not on the address,
  // and the upsert does not absorb it.
  types::ShareFreeTimeData bob = d;
  bob.Email = "bob@example.org";
  EXPECT_FALSE(UpdateShareFreeTimeData(ctx, *pools, kDomain, bob));  // tok2 is alice's
  ASSERT_TRUE(DeleteShareFreeTime(ctx, *pools, kDomain, "alice@example.org"));
  // The repeat finds no row and must still succeed.
  ASSERT_TRUE(DeleteShareFreeTime(ctx, *pools, kDomain, "alice@example.org"));
  EXPECT_EQ(one("select count(*) from share_free_time_data"), "0");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
