// The global address list against the test slapd, with ldapsearch as the oracle.

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"

namespace vesk::plugins::userdb::ldap::udb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testsupport::ldaptest::ParseLdif;
namespace ldaptest = testsupport::ldaptest;
using types::GALObjectInfo;

// Keeps the order of the records, so a test can check positions in the result as well as its
// contents.
std::vector<std::string> NamesOf(const std::vector<GALObjectInfo>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.DisplayName);
  return names;
}

// Users in the order they were added (nomail has no address and is left out), then groups,
// then the alias.
const std::vector<std::string> kAllNames = {
    "John Smith", "Mary Major", "Paul Plain", "Star User",  "Star Decoy", "Paren User",
    "Juergen User", "Jurgen Decoy", "staff",  "masters", "sales"};

using GALTest = DirectoryTest;

// Returns the first record with that display name, or nullptr if there is none. The pointer leads
// into `records`, so it is valid only while that vector lives unchanged.
const GALObjectInfo* Named(const std::vector<GALObjectInfo>& records, std::string_view name) {
  for (const auto& r : records) {
    if (r.DisplayName == name) return &r;
  }
  return nullptr;
}

// Compares the list in slices of kAllNames: indexes 0 to 7 are users, 8 and 9 groups, 10 the
// alias. Order between the kinds is checked exactly, order within a kind is not.
TEST_F(GALTest, WholeListHoldsUsersThenGroupsThenAliases) {
  auto conn = Open();
  auto all = conn.GetGALAllUsersInfos(ctx);
  ASSERT_TRUE(all) << all.error().Message();
  // Has to be fatal: the iterator arithmetic and the index 10 below would run past the end of a
  // shorter list.
  ASSERT_EQ(all->size(), kAllNames.size());
  // Within a kind the server's order stands.
  const auto names = NamesOf(*all);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 8),
              UnorderedElementsAreArray(kAllNames.begin(), kAllNames.begin() + 8));
  EXPECT_THAT(std::vector(names.begin() + 8, names.begin() + 10), UnorderedElementsAre("staff", "masters"));
  EXPECT_EQ(names[10], "sales");

  // The fields are filled by position. The mail address is expected with the capitals of the
  // directory, and the alternate addresses as two separate texts.
  const GALObjectInfo john{"John Smith", "John.Smith@Vesk.Test", {"john@old.vesk.test", "smith@old.vesk.test"},
                           "+49 30 1234", kJohnsPhoto, "1980-05-17", "Main Street 1$Berlin", "Vesk", "Postmaster"};
  // Named may return nullptr, so this stops the test before the pointer is dereferenced.
  ASSERT_TRUE(Named(*all, "John Smith"));
  EXPECT_EQ(*Named(*all, "John Smith"), john);
  // Without the alternate-address attribute: one empty text; other fields empty.
  EXPECT_EQ(*Named(*all, "Mary Major"),
            (GALObjectInfo{"Mary Major", "mary@vesk.test", {""}, "+49 30 5678", "", "", "", "", ""}));
  EXPECT_EQ(*Named(*all, "staff"), (GALObjectInfo{"staff", "staff@vesk.test", {}, "", "", "", "", "", ""}));
  EXPECT_EQ((*all)[10], (GALObjectInfo{"sales", "sales@vesk.test", {}, "", "", "", "", "", ""}));

  // No address: the first record of the whole list.
  EXPECT_EQ(*conn.GetGALObjectInfo(ctx, ""), all->front());
}

TEST_F(GALTest, SwitchedOffKindsContributeNothing) {
  // Set before Open, so the connection starts with groups off. The later steps change conn.Params
  // on the open connection instead, which works because the lookups read their settings at each
  // call.
  params.EmailGroups = false;
  auto conn = Open();
  std::vector<std::string> withoutGroups(kAllNames.begin(), kAllNames.begin() + 8);
  withoutGroups.push_back("sales");
  auto names = NamesOf(*conn.GetGALAllUsersInfos(ctx));
  // Nine names are left: the eight users and the alias. Only the alias has a fixed place, at the
  // end.
  EXPECT_THAT(names, UnorderedElementsAreArray(withoutGroups));
  EXPECT_EQ(names.back(), "sales");
  // An address of a kind that is switched off is no error: the call succeeds and holds no record.
  EXPECT_EQ(*conn.GetGALObjectInfo(ctx, "staff@vesk.test"), std::nullopt);

  conn.Params.EmailRedirect = false;
  // Groups are on again, so the redirect switch is the setting under test in the next line.
  conn.Params.EmailGroups = true;
  EXPECT_THAT(NamesOf(*conn.GALFindAlias(ctx, "")), IsEmpty());
  conn.Params.EmailRedirect = true;
  // Redirects are on again here. The empty object class alone is enough to find no alias, even for
  // an address that the whole list does contain.
  conn.Params.AliasObjectclass = "";
  EXPECT_THAT(NamesOf(*conn.GALFindAlias(ctx, "sales@vesk.test")), IsEmpty());

  // A field whose attribute setting is empty stays empty; an empty name setting drops all.
  conn.Params.GALUserPhotoAttr = "";
  // With no attribute configured the list of alternate addresses has no element at all. That
  // differs from a configured attribute the user lacks, which gives one empty text, as for Mary
  // Major in the first test.
  conn.Params.GALUserAltEmailAttr = "";
  auto john = conn.GALFindUser(ctx, "john.smith@vesk.test");
  ASSERT_EQ(john->size(), 1u);
  EXPECT_EQ((*john)[0].Photo, "");
  EXPECT_THAT((*john)[0].AltEmails, IsEmpty());
  conn.Params.GALUserNameAttr = "";
  EXPECT_THAT(*conn.GALFindUser(ctx, ""), IsEmpty());
}

TEST_F(GALTest, ObjectsFilterAppliesToEveryKind) {
  // The filter is written without outer parentheses. Only two users have a telephone number, and
  // the groups and the alias have none, so one filter empties those two kinds completely.
  params.GALObjectsFilter = "telephoneNumber=*";
  auto conn = Open();
  EXPECT_THAT(NamesOf(*conn.GetGALAllUsersInfos(ctx)), UnorderedElementsAre("John Smith", "Mary Major"));
  // Now each kind keeps something: two users, the group staff and the alias sales, while masters
  // drops out. With one group and one alias left, the last two places can be compared in exact
  // order.
  conn.Params.GALObjectsFilter = "cn=s*";
  auto names = NamesOf(*conn.GetGALAllUsersInfos(ctx));
  ASSERT_EQ(names.size(), 4u);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 2), UnorderedElementsAre("Star User", "Star Decoy"));
  EXPECT_THAT(std::vector(names.begin() + 2, names.end()), ElementsAre("staff", "sales"));
}

TEST_F(GALTest, ObjectInfoOfOneAddress) {
  // An address that is both a user's and a group's: the user's record.
  ASSERT_TRUE(tree->Add("dn: cn=paul-list,{{base}}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\n"
                        "cn: paul-list\nmail: paul@vesk.test\nmember: uid=paul,{{base}}\n"));
  auto conn = Open();
  struct Case {
    std::string address;
    std::optional<std::string> name;
  } const cases[] = {
      {" Paul@Vesk.Test ", "Paul Plain"},
      {"masters@vesk.test", "masters"},
      {"sales@vesk.test", "sales"},          // matched by AliasMailAttr
      {"js@alt.vesk.test", std::nullopt},    // an alternate address is no GAL address
      {"ghost@vesk.test", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = conn.GetGALObjectInfo(ctx, c.address);
    ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
    // Three outcomes are kept apart: an error, which the assertion above catches, success without
    // a record, and a record. The last two are mapped to an optional name for the comparison.
    EXPECT_EQ(got->has_value() ? std::optional((*got)->DisplayName) : std::nullopt, c.name) << c.address;
  }
  // A text without "@" is an error, not an empty result, and the message quotes it already
  // trimmed.
  auto invalid = conn.GetGALObjectInfo(ctx, " nope ");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(common::trace::UnTrace(invalid.error()).Message(), "invalid email: nope");
}

TEST_F(GALTest, RecordsMatchLdapsearch) {
  auto conn = Open();
  const auto& s = tree->GetServer();
  // ldif-wrap=no keeps long values such as photos on one line, where ldapsearch would otherwise
  // fold them.
  auto out = ldaptest::Run({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", s.url, "-D", s.readerDN, "-w",
                  s.readerPW, "-b", tree->DN(), "(objectClass=inetOrgPerson)"});
  ASSERT_TRUE(out) << out.error().Message();
  std::vector<GALObjectInfo> want;
  for (const auto& e : ParseLdif(*out)) {
    // A missing attribute becomes an empty text, which is what the records hold for it too.
    auto first = [&](const std::string& attr) {
      auto it = e.attributes.find(attr);
      return it == e.attributes.end() ? std::string() : it->second.front();
    };
    GALObjectInfo r{first("cn"), first("mail"), {}, first("telephoneNumber"), first("jpegPhoto"),
                    first("description"), first("postalAddress"), first("o"), first("title")};
    // The list leaves out a user without a name or an address, so the expected side must do the
    // same.
    if (r.DisplayName.empty() || r.Email.empty()) continue;
    // Splits at ";" and runs at least once: "a;b" gives "a" and "b", and a missing attribute gives
    // one empty text.
    for (std::string alt = first("mailRoutingAddress");;) {
      const size_t semi = alt.find(';');
      r.AltEmails.push_back(alt.substr(0, semi));
      if (semi == std::string::npos) break;
      alt.erase(0, semi + 1);
    }
    want.push_back(std::move(r));
  }
  // Guards the oracle itself: a short ldapsearch result could otherwise agree with an equally
  // short list.
  ASSERT_EQ(want.size(), 8u);
  // Both in the server's order, which need not be the same for a paged and an unpaged search.
  auto got = *conn.GALFindUser(ctx, "");
  auto byEmail = [](const GALObjectInfo& a, const GALObjectInfo& b) { return a.Email < b.Email; };
  std::sort(got.begin(), got.end(), byEmail);
  std::sort(want.begin(), want.end(), byEmail);
  ASSERT_EQ(got.size(), want.size());
  // EXPECT_TRUE with the address as message keeps the photo bytes out of the failure output.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << want[i].Email;
}

// The reader may read 500 entries a search unless it pages: the whole list of 1000 users
// comes back only because every search is paged.
TEST_F(GALTest, PagedSearchesGatherMoreThanTheSizeLimit) {
  // The parent entry comes first, because a server refuses an entry whose parent does not exist.
  std::string ldif = "dn: ou=many,{{base}}\nobjectClass: organizationalUnit\nou: many\n";
  for (int i = 0; i < 1000; ++i) {
    // The doubled braces are for fmt: four become two, so the text keeps the same {{base}}
    // placeholder as the line above.
    ldif += fmt::format("\ndn: uid=u{0},ou=many,{{{{base}}}}\nobjectClass: inetOrgPerson\nuid: u{0}\n"
                        "cn: User {0}\nsn: {0}\nmail: u{0}@vesk.test\n", i);
  }
  ASSERT_TRUE(tree->Add(ldif));
  const auto& s = tree->GetServer();
  const std::string base = "ou=many," + tree->DN();
  std::vector<std::string> search = {"ldapsearch", "-x", "-LLL", "-H", s.url, "-D", s.readerDN,
                                     "-w", s.readerPW, "-b", base, "(objectClass=inetOrgPerson)", "dn"};
  // This search has to fail. If it passed, no limit would be in force and the paged result below
  // would prove nothing.
  auto unpaged = ldaptest::Run(search);
  ASSERT_FALSE(unpaged);
  EXPECT_THAT(unpaged.error().Message(), HasSubstr("exited with 4"));  // sizeLimitExceeded
  // Goes in right after the program name, since options must precede the filter. The 1000 entries
  // then arrive as 400, 400 and 200, each page below the limit of 500.
  search.insert(search.begin() + 1, {"-E", "pr=400/noprompt"});
  auto paged = ldaptest::Run(search);
  ASSERT_TRUE(paged) << paged.error().Message();
  EXPECT_EQ(ParseLdif(*paged).size(), 1000u);

  // Searching below the new unit only keeps the other test users, groups and aliases out of the
  // count.
  params.ConnectBaseDN = base;
  auto conn = Open();
  auto all = conn.GetGALAllUsersInfos(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ((*all)[999].Email, "u999@vesk.test");
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::udb
