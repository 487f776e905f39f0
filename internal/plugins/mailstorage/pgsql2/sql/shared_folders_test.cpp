// Shared-folder administration against a real main storage database that serves two domains:
// the listing with its statuses, searches and pages, creation and deletion with the folder rows
// that the domains share by name, grants and their revocation, and the one-folder reads.
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using common::helpers::ToImap4Utf7;

// Checks the two helpers the listing queries are built from, without a database: containsPattern
// makes the LIKE pattern for a search text, and pagedList wraps a select so that a page and the
// full count come back together.
TEST(ListQueryTest, SearchTextsMatchAsTypedAndPagesCountFromOne) {
  EXPECT_EQ(containsPattern("abc"), "%abc%");
  // Percent, underscore and backslash each get a backslash in front, so LIKE reads them as plain
  // characters; the outer percent signs stay wildcards. The C++ literal doubles each backslash
  // once more.
  EXPECT_EQ(containsPattern("50%_x\\y"), "%50\\%\\_x\\\\y%");
  EXPECT_EQ(containsPattern(""), "%%");
  // The count is taken over res, while a limit applies to the outer select, so the rows of a page
  // carry the number of all matches. A default Pagination adds no limit.
  EXPECT_EQ(pagedList("select 1", {}), "with res as (select 1) select (select count(*) from res), * from res");
  // Page 3 of 20 skips the two pages before it: (3 - 1) * 20 = 40.
  EXPECT_EQ(pagedList("select 1", pageOf(3, 20)),
            "with res as (select 1) select (select count(*) from res), * from res limit 20 offset 40");
  // Page number 0 turns paging off even though a size is given. The third argument lands directly
  // after "with", so it must bring its own trailing comma and space.
  EXPECT_EQ(pagedList("select 1", pageOf(0, 20), "x as (select 2), "),
            "with x as (select 2), res as (select 1) select (select count(*) from res), * from res");
}

// Adds shortcuts for looking at the raw tables, so that the tests compare stored rows and not only
// what the functions under test report.
class SharedFoldersTest : public StorageSQLTest {
protected:
  // Rows of shared_folder_access of the folder `name` as "domain creator group email", sorted.
  std::vector<std::string> rowsOf(std::string_view name) {
    auto rows = mainPool->Query(ctx,
                                "select domain || ' ' || creator || ' ' || group_access || ' ' || email_access "
                                "from shared_folder_access where name = $1 order by 1",
                                {name});
    // ASSERT_TRUE would not compile in a function that returns a value, so the failure is only
    // recorded here and the check below keeps the rows from being read.
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
    }
    return out;
  }
  // The name is pasted into the SQL text, so it must not contain a single quote.
  std::string folderRows(std::string_view name) {
    return one("select count(*) from sh_fol_folder where name = '" + std::string(name) + "'");
  }
  // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
  void create(std::string_view domain, std::string_view creator, std::string_view name) {
    auto st = AdmCreateSharedFolder(ctx, *pools, domain, creator, name);
    ASSERT_TRUE(st) << st.error().Message();
  }
};

// Sets up eight folders in one domain and one in the other, then reads the listing by creator, by
// search text and page by page.
TEST_F(SharedFoldersTest, ListingShowsTheDomainsOwnerRowsWithStatusesSearchesAndPages) {
  exec("insert into mailboxes (email, domain, prefix, archived) values "
       "('alice@example.org', 'example.org', 'a', false), ('arch@example.org', 'example.org', 'b', true)");
  const std::string cyrillic = ToImap4Utf7("Отчёты");
  // The three names starting with 50 test the escaping: if percent and underscore worked as
  // wildcards, the search "50%_x" would also find "50ab_x" and "5000x".
  for (auto [creator, name] : std::vector<std::pair<std::string, std::string>>{
           {"alice@example.org", "Reports"}, {"alice@example.org", cyrillic}, {"admin", "Admin stuff"},
           {"gone@example.org", "Old"}, {"arch@example.org", "Arch"}, {"alice@example.org", "50%_x"},
           {"alice@example.org", "50ab_x"}, {"alice@example.org", "5000x"}}) {
    create(kDomain, creator, name);
  }
  // This row sits in the same database, so only the filter on the domain keeps it out of the lists
  // below.
  create(kOtherDomain, "carol@example.net", "Net only");
  // Grants are further rows of the same table and must not add to the listing: the total stays 8.
  // The empty creator is harmless because the folder already has one.
  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Reports", "sales", ""));
  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Reports", "", "bob@example.org"));

  struct Case {
    std::string creator;
    bool isUser;
    types::Pagination page;
    std::vector<std::string> want;  // "name creator status", sorted
    int64_t total;
  };
  // Entries with an empty status end in a space, because name, creator and status are joined with
  // spaces.
  const std::vector<std::string> all = {"50%_x alice@example.org ",     "5000x alice@example.org ",
                                        "50ab_x alice@example.org ",    "Admin stuff admin ",
                                        "Arch arch@example.org archived", "Old gone@example.org deleted",
                                        "Reports alice@example.org ",   cyrillic + " alice@example.org "};
  // Names are stored encoded, so "Отч" has to match in encoded form. It does because three UTF-16
  // units are 6 bytes, exactly 8 base64 characters, which makes its encoded body the start of the
  // full name's body. "GONE" finds a creator despite its letter case, and "port" matches inside
  // "Reports" but finds nothing among admin's folders.
  const std::vector<Case> cases = {
      {"", false, {}, all, 8},
      {"alice@example.org", true, {},
       {"50%_x alice@example.org ", "5000x alice@example.org ", "50ab_x alice@example.org ",
        "Reports alice@example.org ", cyrillic + " alice@example.org "},
       5},
      {"admin", true, {}, {"Admin stuff admin "}, 1},
      {"", false, searchFor("Отч"), {cyrillic + " alice@example.org "}, 1},
      {"", false, searchFor("GONE"), {"Old gone@example.org deleted"}, 1},
      {"", false, searchFor("50%_x"), {"50%_x alice@example.org "}, 1},
      {"alice@example.org", true, searchFor("port"), {"Reports alice@example.org "}, 1},
      {"admin", true, searchFor("port"), {}, 0},
      {"", false, searchFor("nothing"), {}, 0},
      // Only shift characters in modified UTF-7: searched as typed, not as an empty pattern.
      {"", false, searchFor("&"), {cyrillic + " alice@example.org "}, 1},
      {"", false, searchFor("-"), {cyrillic + " alice@example.org "}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.creator + "|" + c.page.Search);
    auto got = AdmGetSharedFoldersNamesWithOwners(ctx, *pools, kDomain, c.creator, c.isUser, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const auto& f : got->first) {
      EXPECT_EQ(f.Domain, kDomain);
      EXPECT_EQ(f.CName, common::helpers::FromImap4Utf7(f.Name));
      // The listing leaves the grants out, even for "Reports", which has two.
      EXPECT_TRUE(f.Groups.empty() && f.Emails.empty());
      names.push_back(f.Name + " " + f.Creator + " " + f.CreatorStatus);
    }
    std::sort(names.begin(), names.end());
    auto want = c.want;
    // The expected rows need sorting as well: the encoded Cyrillic name starts with an ampersand,
    // which sorts before the digits although it is written last.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_EQ(got->second, c.total);
  }

  // Pages of 5: the second holds the remaining 3, and every folder is on exactly one page. A page
  // past the end has no row to carry the total, so it reads 0.
  std::vector<std::string> paged;
  // With 8 folders and pages of 5 the offsets are 0, 5 and 10, which leaves 5, 3 and 0 rows.
  for (int64_t n : {1, 2, 3}) {
    auto got = AdmGetSharedFoldersNamesWithOwners(ctx, *pools, kDomain, "", false, pageOf(n, 5));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, n < 3 ? 8 : 0);
    EXPECT_EQ(got->first.size(), n == 1 ? 5u : n == 2 ? 3u : 0u);
    for (const auto& f : got->first) paged.push_back(f.Name);
  }
  // std::unique compares neighbours only, so the names must be sorted first; it returns the end
  // when no name came twice.
  std::sort(paged.begin(), paged.end());
  EXPECT_EQ(paged.size(), 8u);
  EXPECT_EQ(std::unique(paged.begin(), paged.end()), paged.end());

  // The same database read for the other domain gives just its own folder, whose creator has no
  // mailbox row.
  auto other = AdmGetSharedFoldersNamesWithOwners(ctx, *pools, kOtherDomain, "", false, {});
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_EQ(other->first.size(), 1u);
  EXPECT_EQ(other->first[0].Name, "Net only");
  EXPECT_EQ(other->first[0].CreatorStatus, "deleted");
}

// Covers the refusal of a name that another domain holds, and what deletion removes when one
// domain or two have rows for a name.
TEST_F(SharedFoldersTest, AFolderNameBelongsToOneDomain) {
  create(kDomain, "alice@example.org", "Team");
  create(kDomain, "bob@example.org", "Team");  // joins: nothing is added
  EXPECT_EQ(rowsOf("Team"), (std::vector<std::string>{"example.org alice@example.org  "}));
  EXPECT_EQ(folderRows("Team"), "1");

  auto st = AdmCreateSharedFolder(ctx, *pools, kOtherDomain, "carol@example.net", "Team");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSharedFolderNameUsed)) << st.error().Message();
  // Granting on a folder without rows in the domain would create it, so this path has to refuse a
  // taken name as well.
  st = AdmAddSharedFolderAccess(ctx, *pools, kOtherDomain, "carol@example.net", "Team", "staff", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSharedFolderNameUsed)) << st.error().Message();
  // Neither refused call left a row behind for the other domain.
  EXPECT_EQ(rowsOf("Team"), (std::vector<std::string>{"example.org alice@example.org  "}));

  // Deleting takes the folder's messages along.
  exec("insert into sh_fol_message (folder_id, date, size, uid, num) "
       "select id, 1, 1, 1, 1 from sh_fol_folder where name = 'Team'");
  ASSERT_TRUE(AdmDeleteSharedFolder(ctx, *pools, kDomain, "Team"));
  EXPECT_TRUE(rowsOf("Team").empty());
  EXPECT_EQ(folderRows("Team"), "0");
  // Counting the whole table is enough, since the fixture gives each test a new database.
  EXPECT_EQ(one("select count(*) from sh_fol_message"), "0");

  // Rows that two domains already hold for one name: each delete removes its own domain's rows,
  // and the folder with its messages goes with the last of them.
  exec("insert into shared_folder_access (domain, creator, name) values "
       "('example.org', 'alice@example.org', 'Legacy'), ('example.net', 'carol@example.net', 'Legacy')");
  // Direct inserts get around the name check of AdmCreateSharedFolder and produce the state it
  // refuses: two owner rows that share one folder row.
  exec("insert into sh_fol_folder (name) values ('Legacy')");
  exec("insert into sh_fol_message (folder_id, date, size, uid, num) "
       "select id, 1, 1, 1, 1 from sh_fol_folder where name = 'Legacy'");
  // The example.net row still names the folder, so this call may take only the example.org row and
  // must leave the folder and its message.
  ASSERT_TRUE(AdmDeleteSharedFolder(ctx, *pools, kDomain, "Legacy"));
  EXPECT_EQ(rowsOf("Legacy"), (std::vector<std::string>{"example.net carol@example.net  "}));
  EXPECT_EQ(folderRows("Legacy"), "1");
  EXPECT_EQ(one("select count(*) from sh_fol_message"), "1");
  ASSERT_TRUE(AdmDeleteSharedFolder(ctx, *pools, kOtherDomain, "Legacy"));
  EXPECT_TRUE(rowsOf("Legacy").empty());
  EXPECT_EQ(folderRows("Legacy"), "0");
  EXPECT_EQ(one("select count(*) from sh_fol_message"), "0");
}

// Follows one folder through repeated grants, single revocations and the removal of all grants,
// checking after the changes that its owner row is still there.
TEST_F(SharedFoldersTest, GrantsAreAddedOnceAndRevokedWithoutTouchingTheOwnerRow) {
  // A grant on a folder without rows creates it with the given creator.
  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "bob@example.org", "New", "sales", ""));
  // Repeating the grant succeeds and adds nothing, so "New" ends up with three rows: owner, group
  // and address.
  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "bob@example.org", "New", "sales", ""));
  // On an existing folder the folder's creator is kept, whoever grants.
  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "eve@example.org", "New", "", "dan@example.org"));
  // The gaps show the kind of row: an address grant has two spaces before the address because its
  // group is empty, a group grant ends in one space.
  EXPECT_EQ(rowsOf("New"), (std::vector<std::string>{"example.org bob@example.org  ",
                                                     "example.org bob@example.org  dan@example.org",
                                                     "example.org bob@example.org sales "}));
  EXPECT_EQ(folderRows("New"), "1");
  EXPECT_TRUE(AdmSharedFolderExists(ctx, *pools, kDomain, "New"));
  // Both domains use one database, yet existence is decided by the domain's own rows.
  EXPECT_FALSE(AdmSharedFolderExists(ctx, *pools, kOtherDomain, "New"));

  // With neither a group nor an address the owner row would be named: refused.
  auto st = AdmDeleteSharedFolderAccess(ctx, *pools, kDomain, "New", "", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoGrantee)) << st.error().Message();
  EXPECT_EQ(rowsOf("New").size(), 3u);

  // Revoking on a folder that has no rows succeeds without doing anything.
  ASSERT_TRUE(AdmDeleteSharedFolderAccess(ctx, *pools, kDomain, "Nothing", "sales", ""));
  ASSERT_TRUE(AdmDeleteSharedFolderAccess(ctx, *pools, kDomain, "New", "sales", ""));
  EXPECT_EQ(rowsOf("New"), (std::vector<std::string>{"example.org bob@example.org  ",
                                                     "example.org bob@example.org  dan@example.org"}));

  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "New", "hr", ""));
  ASSERT_TRUE(AdmDeleteAllSharedFolderAccesses(ctx, *pools, kDomain, "New"));
  EXPECT_EQ(rowsOf("New"), (std::vector<std::string>{"example.org bob@example.org  "}));
  EXPECT_TRUE(AdmSharedFolderExists(ctx, *pools, kDomain, "New"));
  EXPECT_EQ(AdmGetSharedFolderOwner(ctx, *pools, kDomain, "New").value(), "bob@example.org");
  // A missing folder gives an empty owner and not an error, so a caller has to compare with "" to
  // notice it.
  EXPECT_EQ(AdmGetSharedFolderOwner(ctx, *pools, kDomain, "Nothing").value(), "");
  EXPECT_FALSE(AdmSharedFolderExists(ctx, *pools, kDomain, "Nothing"));
}

// The settings of kBrokenDomain name a database that does not exist, so the lookup fails and has
// to turn into false plus a debug line.
TEST_F(SharedFoldersTest, ExistenceOfAFolderOfAnUnreachableDomainIsFalseAndLogged) {
  // The journal settings outlive this test, so they are kept here and put back after the call.
  const auto saved = common::journal::Current();
  std::vector<std::string> logged;
  common::journal::Configure({.targetType = 0, .debug = true});
  // The writer refers to the local vector, so it must be taken off before the test returns. That
  // is why the removal comes before the assertions, where an ASSERT could leave early.
  common::journal::SetJournalWriter([&](int, const std::string& msg) { logged.push_back(msg); });
  const bool exists = AdmSharedFolderExists(ctx, *pools, kBrokenDomain, "New");
  common::journal::SetJournalWriter(nullptr);
  common::journal::Configure(saved);
  EXPECT_FALSE(exists);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().starts_with("[DEBUG] ")) << logged.back();
}

// Reads one folder with two group grants and two address grants, asking for one kind at a time.
TEST_F(SharedFoldersTest, OneFolderComesWithOneKindOfGrantForItsCreatorOnly) {
  create(kDomain, "alice@example.org", "Reports");
  for (auto [group, email] : {std::pair{"sales", ""}, std::pair{"hr", ""}, std::pair{"", "bob@example.org"},
                              std::pair{"", "eve@example.org"}}) {
    ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Reports", group, email));
  }
  struct Case {
    std::string name, creator;
    bool isUser, groups;
    types::Pagination page;
    bool found;
    std::vector<std::string> want;  // sorted
    int64_t total;
  };
  // bob holds a grant but is not the creator, so as a user he gets no folder. "BO" finds bob
  // whatever the letter case. The search "_" is literal: the folder is found with no grants and
  // total 0, where a wildcard would match both groups. Page 2 of size 1 returns one group but
  // still the total 2.
  const std::vector<Case> cases = {
      {"Reports", "", false, true, {}, true, {"hr", "sales"}, 2},
      {"Reports", "alice@example.org", true, false, {}, true, {"bob@example.org", "eve@example.org"}, 2},
      {"Reports", "bob@example.org", true, true, {}, false, {}, 0},
      {"Missing", "", false, true, {}, false, {}, 0},
      {"Reports", "", false, false, searchFor("BO"), true, {"bob@example.org"}, 1},
      {"Reports", "", false, true, searchFor("_"), true, {}, 0},
      {"Reports", "", false, true, pageOf(2, 1), true, {"?"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.creator + "|" + c.page.Search);
    auto got = AdmGetSharedFolder(ctx, *pools, kDomain, c.name, c.creator, c.isUser, c.groups, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, c.total);
    ASSERT_EQ(got->first.has_value(), c.found);
    // Without a folder the optional is empty and must not be dereferenced below.
    if (!c.found) continue;
    EXPECT_EQ(got->first->Domain, kDomain);
    EXPECT_EQ(got->first->Creator, "alice@example.org");
    EXPECT_EQ(got->first->Name, "Reports");
    // Only the requested kind is filled in; the other list has to stay empty although the folder
    // has grants of both kinds.
    auto grantees = c.groups ? got->first->Groups : got->first->Emails;
    EXPECT_TRUE((c.groups ? got->first->Emails : got->first->Groups).empty());
    std::sort(grantees.begin(), grantees.end());
    // "?" is a marker for a page whose row cannot be predicted, so only the number of grantees is
    // checked.
    if (c.want == std::vector<std::string>{"?"}) {
      EXPECT_EQ(grantees.size(), 1u);  // one of the two, the database's order deciding which
    } else {
      EXPECT_EQ(grantees, c.want);
    }
  }
}

// What a user reaches of the shared folders: as creator every grant, otherwise the grants that
// let the user in; exact comparisons; one record per name.
TEST_F(SharedFoldersTest, AUserReachesFoldersAsCreatorByAddressOrByGroup) {
  create(kDomain, "alice@example.org", "Team");
  create(kDomain, "alice@example.org", "Board");
  create(kDomain, "carol@example.org", "Carol");
  create(kOtherDomain, "bob@example.org", "Elsewhere");
  for (auto [name, group, email] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Team", "sales", ""}, {"Team", "dev", ""}, {"Team", "", "bob@example.org"},
           {"Board", "", "Bob@example.org"}, {"Carol", "Sales", ""}}) {
    ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", name, group, email));
  }
  // bob is creator and grantee here, but in the other domain, so neither may give him anything in
  // kDomain.
  ASSERT_TRUE(AdmAddSharedFolderAccess(ctx, *pools, kOtherDomain, "", "Elsewhere", "", "bob@example.org"));

  struct Case {
    std::string name;
    std::string email;
    std::vector<std::string> groups;
    std::vector<std::string> want;  // "name creator groups emails", sorted
  };
  // bob with the group "dev" matches two rows of "Team", which merge into one record; the "sales"
  // grant stays hidden from him because he is not the creator. dan matches through both groups and
  // sees no address grant.
  const std::vector<Case> cases = {
      {"the creator sees every grant", "alice@example.org", {},
       {"Board alice@example.org [] [Bob@example.org]", "Team alice@example.org [sales,dev] [bob@example.org]"}},
      {"two groups list a folder once with both", "dan@example.org", {"dev", "sales", "other"},
       {"Team alice@example.org [sales,dev] []"}},
      {"address and group list it once", "bob@example.org", {"dev"},
       {"Team alice@example.org [dev] [bob@example.org]"}},
      {"other letter case never matches", "BOB@example.org", {"SALES"}, {}},
      {"neither creator nor named", "eve@example.org", {"staff"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetSharedFoldersACL(ctx, *pools, kDomain, c.email, c.groups);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> rows;
    // Taken by value because the groups are sorted in place below.
    for (auto f : *got) {
      EXPECT_EQ(f.Domain, kDomain);
      EXPECT_EQ(f.CName, f.Name);
      // The order is descending to fit the expected texts, which put "sales" before "dev".
      std::sort(f.Groups.begin(), f.Groups.end(), std::greater<>());
      rows.push_back(fmt::format("{} {} [{}] [{}]", f.Name, f.Creator, fmt::join(f.Groups, ","),
                                 fmt::join(f.Emails, ",")));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.want);
    // The single-folder check must agree with the list, so its expected answer is derived from the
    // same rows. The space after the name stops a match on a longer name with the same beginning.
    // "Elsewhere" is in no expected list and must be refused to everyone here.
    for (const std::string name : {"Team", "Board", "Carol", "Elsewhere"}) {
      auto has = HasSharedFolderAccess(ctx, *pools, kDomain, c.email, name, c.groups);
      ASSERT_TRUE(has) << has.error().Message();
      EXPECT_EQ(*has, std::any_of(c.want.begin(), c.want.end(),
                                  [&](const std::string& r) { return r.starts_with(name + " "); }))
          << name;
    }
  }
  // The names so far read the same in both encodings, so a Cyrillic one is needed to show that
  // CName is really decoded while Name stays encoded.
  const std::string cyrillic = ToImap4Utf7("Отдел");
  create(kDomain, "alice@example.org", cyrillic);
  auto named = GetSharedFoldersACL(ctx, *pools, kDomain, "alice@example.org", {});
  ASSERT_TRUE(named) << named.error().Message();
  auto it = std::find_if(named->begin(), named->end(), [&](const auto& f) { return f.Name == cyrillic; });
  ASSERT_NE(it, named->end());
  EXPECT_EQ(it->CName, "Отдел");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
