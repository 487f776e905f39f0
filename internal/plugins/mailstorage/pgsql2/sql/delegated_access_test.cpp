/*
 * Runs the grant calls against a database in which the fixture registers one mailbox and migrates
 * its tables before each test. Grants are written through the add call itself; the results of
 * list, check and delete, or the rows a direct select finds, are then compared with literal
 * values. A clock kept by the fixture gives each grant a time of its own, which makes the
 * newest-first order predictable. The last two tests turn to a domain without a database and a
 * mailbox without tables.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/delegated_access.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using common::timeutil::Time;

// The mailbox "owner@example.org", registered with its tables, whose grants the tests make.
class DelegatedAccessTest : public MailboxesTest {
protected:
  // A skip or a fatal failure in the base setup only returns from that function, so it is asked
  // for here before the mailbox is made.
  void SetUp() override {
    MailboxesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registerMbox(kDomain, owner);
    migrateMbox(prefix);
  }
  // Grants in the order given, each one minute after the one before.
  void grant(const std::vector<std::pair<std::string, std::string>>& grants) {
    for (const auto& [to, type] : grants) {
      // The clock moves on before each grant and keeps its value between calls, so the first grant
      // of a test is made at 1'700'000'060 and a later call continues from there.
      auto st = AddMailboxSharedAccess(ctx, *pools, kDomain, prefix, to, type, Time::FromUnix(clock_ += 60));
      ASSERT_TRUE(st) << st.error().Message();
    }
  }
  // Every row "access_to/type", by grantee.
  std::string rows() {
    // string_agg over no rows is null, which coalesce turns into an empty text. The expected texts
    // rely on the order of the database, which has to put "Ann" before "ann" and "50%" before
    // "500".
    return one(fmt::format("select coalesce(string_agg(access_to || '/' || type, ' ' order by access_to), '') from {}",
                           migrate::MboxTable(prefix, "mailbox_shared_access")->Text()));
  }
  // The grantees and total of one list call, "error: ..." on failure.
  std::pair<Strings, int64_t> list(std::string_view type, const types::Pagination& page) {
    auto r = MailboxSharedAccessList(ctx, *pools, kDomain, prefix, type, page);
    // A total of -1 is no possible count, so a failed call cannot equal an expected pair, and the
    // message shows up in the comparison.
    if (!r) return {Strings{"error: " + r.error().Message()}, -1};
    return *r;
  }
  Result<bool> check(const Strings& who) { return CheckMailboxSharedAccess(ctx, *pools, kDomain, prefix, who); }

  const std::string owner = "owner@example.org";
  const std::string prefix = tools::GetPrefix(owner);

private:
  int64_t clock_ = 1'700'000'000;
};

TEST_F(DelegatedAccessTest, AGranteeKeepsItsFirstGrant) {
  grant({{"ann@example.org", "read"}});
  // Taken while the table holds a single row, and as text, so that the later comparison is exact.
  const std::string made = one(fmt::format("select created_at::text from {}",
                                           migrate::MboxTable(prefix, "mailbox_shared_access")->Text()));
  // Both grants are made later than the first one, so overwriting it would show in its type and in
  // its time. "Ann" differs in letter case and gets a row of its own.
  grant({{"ann@example.org", "full"}, {"Ann@example.org", "full"}});
  EXPECT_EQ(rows(), "Ann@example.org/full ann@example.org/read");
  EXPECT_EQ(one(fmt::format("select created_at::text from {} where access_to = 'ann@example.org'",
                            migrate::MboxTable(prefix, "mailbox_shared_access")->Text())),
            made);
}

TEST_F(DelegatedAccessTest, ListsAreNewestFirstOfOneTypeAndPagedOnlyForAPositivePage) {
  grant({{"a@example.org", "read"},
         {"staff", "read"},
         {"b@example.org", "full"},
         {"c@example.org", "read"},
         {"d@example.org", "read"}});
  const Strings all = {"d@example.org", "c@example.org", "staff", "a@example.org"};
  struct Case {
    std::string type;
    types::Pagination page;
    Strings grantees;
    int64_t total;
  };
  // The total counts the matching grants and not those on the page: page 2 by 3 of four grants
  // holds the one left over and still reports 4. Searching "example" finds three, so page 2 by 2
  // holds the oldest. Page 3 by 3 has no rows and therefore the total 0.
  const std::vector<Case> cases = {
      {"read", {}, all, 4},
      {"read", pageOf(0, 2), all, 4},
      {"read", pageOf(-1, 2), all, 4},
      {"read", pageOf(1, 3), {"d@example.org", "c@example.org", "staff"}, 4},
      {"read", pageOf(2, 3), {"a@example.org"}, 4},
      {"read", pageOf(3, 3), {}, 0},
      {"full", {}, {"b@example.org"}, 1},
      {"Read", {}, {}, 0},
      {"read", searchFor("EXAMPLE.ORG"), {"d@example.org", "c@example.org", "a@example.org"}, 3},
      {"read", searchFor("b@"), {}, 0},
      {"read", types::Pagination{.Search = "example", .PageNum = 2, .PageSize = 2}, {"a@example.org"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("type {} search '{}' page {}/{}", c.type, c.page.Search, c.page.PageNum,
                             c.page.PageSize));
    EXPECT_EQ(list(c.type, c.page), (std::pair{c.grantees, c.total}));
  }
}

TEST_F(DelegatedAccessTest, SearchTextsMatchAsTyped) {
  grant({{"a_b", "read"}, {"axb", "read"}, {"A_B_c", "read"}, {"50%", "read"}, {"500", "read"}});
  // With "_" as a wildcard "axb" would be found too, and with "%" as one "0%" would also find
  // "500".
  EXPECT_EQ(list("read", searchFor("a_b")), (std::pair{Strings{"A_B_c", "a_b"}, int64_t{2}}));
  EXPECT_EQ(list("read", searchFor("0%")), (std::pair{Strings{"50%"}, int64_t{1}}));

  ASSERT_TRUE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, prefix, "", "read", "a_b"));
  EXPECT_EQ(rows(), "50%/read 500/read axb/read");
  // Taken as a wildcard, "%" would empty the table; one grantee really contains it.
  ASSERT_TRUE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, prefix, "", "read", "%"));
  EXPECT_EQ(rows(), "500/read axb/read");
}

TEST_F(DelegatedAccessTest, DeletionTakesTheAddressElseTheSearchElseTheWholeType) {
  const std::vector<std::pair<std::string, std::string>> grants = {{"ann@example.org", "read"},
                                                                   {"anna@example.org", "read"},
                                                                   {"bob@example.org", "read"},
                                                                   {"joan@example.org", "full"}};
  struct Case {
    std::string name, accessTo, type, search, left;
  };
  // The text "an" is contained in ann, anna and joan. The first case therefore shows that the
  // search is ignored beside an address, since anna stays, and the search case shows that the type
  // still limits it, since joan stays.
  const std::vector<Case> cases = {
      {"the address over the search", "ann@example.org", "read", "an",
       "anna@example.org/read bob@example.org/read joan@example.org/full"},
      {"an address in other letter case", "ANN@example.org", "read", "",
       "ann@example.org/read anna@example.org/read bob@example.org/read joan@example.org/full"},
      {"the address of another type", "joan@example.org", "read", "",
       "ann@example.org/read anna@example.org/read bob@example.org/read joan@example.org/full"},
      {"a search, letter case aside", "", "read", "AN", "bob@example.org/read joan@example.org/full"},
      {"every grant of the type", "", "read", "", "joan@example.org/full"},
      {"nothing matching", "", "read", "zed", "ann@example.org/read anna@example.org/read bob@example.org/read "
                                              "joan@example.org/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case deletes from the same four grants, so what the case before left over is cleared
    // first.
    exec(fmt::format("delete from {}", migrate::MboxTable(prefix, "mailbox_shared_access")->Text()));
    grant(grants);
    auto st = DeleteMailboxSharedAccess(ctx, *pools, kDomain, prefix, c.accessTo, c.type, c.search);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(rows(), c.left);
  }
}

TEST_F(DelegatedAccessTest, AccessIsHeldByAnyNamedGranteeExactly) {
  grant({{"staff", "read"}, {"ann@example.org", "full"}});
  struct Case {
    Strings who;
    bool held;
  };
  // One matching name is enough, in whatever position and of whatever type. "st%" does not find
  // "staff", because the names are compared for equality.
  const std::vector<Case> cases = {
      {{"bob@example.org", "staff"}, true},
      {{"ann@example.org", "sales"}, true},
      {{"ann@example.org"}, true},
      {{"Ann@example.org", "Staff"}, false},
      {{"bob@example.org", "sales", "st%"}, false},
  };
  for (const auto& c : cases) {
    auto held = check(c.who);
    // The truth of the Result says whether the call succeeded; the answer itself is behind the
    // asterisk.
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(*held, c.held) << fmt::format("{}", fmt::join(c.who, ","));
  }
}

TEST_F(DelegatedAccessTest, NoGranteeAnswersFalseWithoutAStatement) {
  // The domain's database does not exist: any statement would fail.
  auto none = CheckMailboxSharedAccess(ctx, *pools, kBrokenDomain, prefix, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  // One name in the same domain needs the database and fails, which proves that the empty list
  // above was answered without it.
  auto broken = CheckMailboxSharedAccess(ctx, *pools, kBrokenDomain, prefix, Strings{"ann@example.org"});
  EXPECT_FALSE(broken);
}

TEST_F(DelegatedAccessTest, AnUnknownMailboxIsAnError) {
  // The prefix is made in the regular way, but the fixture migrates no tables for it. Each call
  // has to report that as an error and not as false, an empty list or a deletion that matched
  // nothing.
  const std::string stranger = tools::GetPrefix("nobody@example.org");
  EXPECT_FALSE(CheckMailboxSharedAccess(ctx, *pools, kDomain, stranger, Strings{"ann@example.org"}));
  EXPECT_FALSE(MailboxSharedAccessList(ctx, *pools, kDomain, stranger, "read", {}));
  EXPECT_FALSE(AddMailboxSharedAccess(ctx, *pools, kDomain, stranger, "ann@example.org", "read", Time::Now()));
  EXPECT_FALSE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, stranger, "", "read", ""));
  EXPECT_FALSE(CheckMailboxSharedAccess(ctx, *pools, kDomain, "no prefix", Strings{"ann@example.org"}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
