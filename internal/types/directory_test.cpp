/*
 * Pins the stored forms of the directory records: the exact JSON text of users, groups and
 * redirects, and the column names used to read records from rows. The JSON tests build a record,
 * hand it with its expected text to ExpectJsonRoundTrip, then change fields and repeat. The column
 * tests walk the RecordColumns tuples, which also cover the task, state and session records of
 * tasks.hpp. Renaming or reordering a field or column makes an expectation here fail.
 */
#include "internal/types/directory.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "internal/common/records/json_util_test.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::types {
namespace {

using common::records::ExpectJsonRoundTrip;
using common::records::RecordColumns;

// Takes one user through the three states of a nullable list: null, [] and filled.
TEST(DirectoryJson, UserListsAbsentEmptyAndFilled) {
  // The values are matched to fields by position, so the order of the fields in User matters here;
  // swapping two string fields would still compile.
  User u{"0f1e", "a@example.com", "ab12", "Ann", std::nullopt, 100};
  ExpectJsonRoundTrip(u, R"({"Uid":"0f1e","Email":"a@example.com","Password":"ab12",)"
                         R"("DisplayName":"Ann","AlternateEmails":null,"Quota":100})");
  u.AlternateEmails = std::vector<std::string>{};
  ExpectJsonRoundTrip(u, R"({"Uid":"0f1e","Email":"a@example.com","Password":"ab12",)"
                         R"("DisplayName":"Ann","AlternateEmails":[],"Quota":100})");
  u.AlternateEmails = std::vector<std::string>{"ann@example.com", "a.b@example.com"};
  // A negative quota must keep its sign in the JSON number.
  u.Quota = -1;
  ExpectJsonRoundTrip(
      u, R"({"Uid":"0f1e","Email":"a@example.com","Password":"ab12",)"
         R"("DisplayName":"Ann","AlternateEmails":["ann@example.com","a.b@example.com"],)"
         R"("Quota":-1})");
}

// The fields are set by name because the inherited ones belong to the Group base.
TEST(DirectoryJson, GroupMembersFollowTheGroupsOwnFields) {
  GroupWithMembers g;
  g.Gid = "g1";
  g.Name = "Staff";
  g.Email = "staff@example.com";
  ExpectJsonRoundTrip(g, R"({"Gid":"g1","Name":"Staff","Email":"staff@example.com",)"
                         R"("AlternateEmails":null,"MemberGroups":null,"MemberUsers":null})");
  g.AlternateEmails = std::vector<std::string>{"team@example.com"};
  // One list is empty while the other is filled, so [] has to appear beside a real list and not
  // turn into null.
  g.MemberGroups = std::vector<std::string>{};
  g.MemberUsers = std::vector<std::string>{"u1", "u2"};
  ExpectJsonRoundTrip(g, R"({"Gid":"g1","Name":"Staff","Email":"staff@example.com",)"
                         R"("AlternateEmails":["team@example.com"],"MemberGroups":[],)"
                         R"("MemberUsers":["u1","u2"]})");
  // A plain group writes its own four members only.
  ExpectJsonRoundTrip(static_cast<const Group&>(g),
                      R"({"Gid":"g1","Name":"Staff","Email":"staff@example.com",)"
                      R"("AlternateEmails":["team@example.com"]})");
}

// Destinations stands before Name in the text, as in the struct. The second case also checks that
// an empty name is written as "" and not left out.
TEST(DirectoryJson, Redirect) {
  ExpectJsonRoundTrip(Redirect{"r1", "old@example.com", std::nullopt, "Old"},
                      R"({"Rid":"r1","Email":"old@example.com","Destinations":null,"Name":"Old"})");
  ExpectJsonRoundTrip(
      Redirect{"r1", "old@example.com", std::vector<std::string>{"new@example.com"}, ""},
      R"({"Rid":"r1","Email":"old@example.com","Destinations":["new@example.com"],"Name":""})");
}

// Collects a record's column names at run time from its compile-time tuple; R needs a
// RecordColumns specialization.
template <typename R>
std::vector<std::string> ColumnNames() {
  std::vector<std::string> out;
  // apply spreads the tuple into arguments, and the comma fold appends their names from left to
  // right, so the result keeps the order of declaration.
  std::apply([&](const auto&... c) { (out.emplace_back(c.name), ...); }, RecordColumns<R>::value);
  return out;
}

// Comparing whole vectors catches a missing, extra or moved column as well as a renamed one.
TEST(Columns, NamesInFieldOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ColumnNames<User>(),
            (V{"id", "email", "password", "display_name", "alternate_emails", "quota"}));
  EXPECT_EQ(ColumnNames<Group>(), (V{"id", "name", "email", "alternate_emails"}));
  EXPECT_EQ(ColumnNames<Redirect>(), (V{"id", "email", "destinations", "name"}));
  EXPECT_EQ(ColumnNames<BGTask>(),
            (V{"id", "method", "module_id", "data", "created_at", "last_error", "updated_at"}));
  EXPECT_EQ(ColumnNames<State>(), (V{"id", "name", "data", "ts", "now_ts"}));
  EXPECT_EQ(ColumnNames<AuthSession>(),
            (V{"id", "email", "refresh_token", "fingerprint", "expires_in", "created_at",
               "password_crypted", "is_admin", "ip"}));
  // The member pointers reach the fields the names stand for.
  BGTask t;
  // Indexes count from zero, so 2 is the third column, module_id. Writing through its pointer and
  // reading ModuleID shows that name and field belong together.
  t.*std::get<2>(RecordColumns<BGTask>::value).member = "mailstorage";
  EXPECT_EQ(t.ModuleID, "mailstorage");
  State s;
  // Index 4 is now_ts, the last column of State; its neighbour ts at index 3 is the one it could
  // be confused with.
  s.*std::get<4>(RecordColumns<State>::value).member = common::timeutil::Time::FromUnix(5);
  EXPECT_EQ(s.Now.Unix(), 5);
}

}  // namespace
}  // namespace vesk::types
