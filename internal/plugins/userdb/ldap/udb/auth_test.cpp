// Authentication by bind, the master-user test and bounded waits, against the test slapd.

#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk::plugins::userdb::ldap::udb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::fakeplugins::JournalCapture;
using testsupport::ldaptest::HostPort;
using testsupport::tcpproxy::TestProxy;

// The fixture's server behind a forwarder that counts dials.
class AuthTest : public DirectoryTest {
protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // test the code below would go on with a fixture that may not be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto [host, port] = HostPort(tree->GetServer().url);
    proxy = std::make_unique<TestProxy>(host, port);
    ASSERT_TRUE(proxy->Ok());
    proxyURL = fmt::format("ldap://127.0.0.1:{}", proxy->Port());
    // Routing the source through the forwarder makes every connection to the server countable with
    // Accepted().
    params.ConnectURIs = {proxyURL};
  }

  std::unique_ptr<TestProxy> proxy;
  std::string proxyURL;
};

TEST_F(AuthTest, BindsOnEveryURIAndAuthenticatesWhenOneSucceeds) {
  // The first URI opens the service connection; the user is then bound on the two that answer.
  params.ConnectURIs = {proxyURL, "ldap://127.0.0.1:1", proxyURL};
  auto conn = Open();
  ASSERT_EQ(proxy->Accepted(), 1);
  // The blanks around the address must not prevent the match.
  auto ok = conn.CheckAuth(ctx, " john.smith@vesk.test ", "john-secret", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (AuthResult{true, false}));
  // One service connection plus two user binds make 3; the middle URI bypasses the forwarder and
  // adds nothing.
  EXPECT_EQ(proxy->Accepted(), 3);

  EXPECT_EQ(*conn.CheckAuth(ctx, "john.smith@vesk.test", "wrong", false), (AuthResult{false, false}));
  // A wrong password is again tried on both answering URIs, taking the count from 3 to 5.
  EXPECT_EQ(proxy->Accepted(), 5);
}

TEST_F(AuthTest, EmptyPasswordAndUnknownUserAreNotAuthenticated) {
  auto conn = Open();
  ASSERT_EQ(proxy->Accepted(), 1);
  // libldap would send a named bind without password as an unauthenticated bind: nothing is
  // dialled for it.
  EXPECT_EQ(*conn.CheckAuth(ctx, "john.smith@vesk.test", "", true), (AuthResult{false, false}));
  // The user is looked up over the service connection already open; with nobody found there is no
  // DN to bind, so the count stays at 1.
  EXPECT_EQ(*conn.CheckAuth(ctx, "ghost@vesk.test", "john-secret", true), (AuthResult{false, false}));
  EXPECT_EQ(proxy->Accepted(), 1);
  // An address without a domain is an error, unlike an unknown user, who simply is not
  // authenticated.
  auto invalid = conn.CheckAuth(ctx, "john.smith", "john-secret", false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(common::trace::UnTrace(invalid.error()).Message(), "invalid email");
}

TEST_F(AuthTest, MasterUsers) {
  struct Case {
    std::string name;
    std::function<void(structs::LdapConnectionParams&)> configure;
  } const cases[] = {
      {"by the member filter", [](auto&) {}},
      {"by the member name of the DN",
       [](auto& p) {
         // In a posixGroup, memberUid holds plain names and not DNs, so GroupMemberDn has to be
         // false for the member to match.
         p.GroupObjectclass = "posixGroup";
         p.GroupMemberAttr = "memberUid";
         p.GroupMemberDn = false;
         p.MasterUserGroup = "devs";
       }},
      {"by memberOf",
       [](auto& p) {
         p.GroupMemberAttr = "uniqueMember";  // the member filter finds nothing
         p.MemberofAttr = "memberOf";
       }},
      {"by memberOf within the user filter",
       [](auto& p) {
         // The extra user filter must combine with the memberOf condition and still find the user.
         p.GroupMemberAttr = "uniqueMember";
         p.MemberofAttr = "memberOf";
         p.UserAddSearchFilter = "(objectClass=person)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the defaults, so one case's changes do not leak into the next.
    params = DefaultParams();
    c.configure(params);
    auto conn = Open();
    // The four checks separate the two flags: the second is true only for a member who asked for
    // the master test. Mary logs in but is not a member, and a wrong password gives no master
    // rights even to a member.
    EXPECT_EQ(*conn.CheckAuth(ctx, "john.smith@vesk.test", "john-secret", true), (AuthResult{true, true}));
    EXPECT_EQ(*conn.CheckAuth(ctx, "john.smith@vesk.test", "john-secret", false), (AuthResult{true, false}));
    EXPECT_EQ(*conn.CheckAuth(ctx, "mary@vesk.test", "mary-secret", true), (AuthResult{true, false}));
    EXPECT_EQ(*conn.CheckAuth(ctx, "john.smith@vesk.test", "mary-secret", true), (AuthResult{false, false}));
  }
  params = DefaultParams();
  params.MasterUserGroup = "";
  // With no group named, even the user who passed every case above is not a master user.
  EXPECT_EQ(*Open().CheckAuth(ctx, "john.smith@vesk.test", "john-secret", true), (AuthResult{true, false}));
}

// A server that stops answering ends a bind or a search after the time-out, as a failure.
class StallTest : public AuthTest {
protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Shortened only after the base SetUp, so preparing the fixture still has the normal time-out.
    SetDefaultTimeout(500ms);
  }
  // The time-out outlives the test object, so it is put back for the tests that follow.
  void TearDown() override { SetDefaultTimeout(10s); }
};

TEST_F(StallTest, StalledBindEndsWithinTheTimeout) {
  JournalCapture journal;
  // Stalled before the connection is opened, so the service bind is the first thing to wait.
  proxy->SetStalled(true);
  Save();
  const auto start = std::chrono::steady_clock::now();
  auto conn = OpenConnection(ctx, kRoot, kSource);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), plugin_errors::ErrNotConnected));
  // The lower bound shows that the call really waited instead of failing at once, with some slack
  // below 500 ms; the upper one stays well under the normal 10 s.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  ASSERT_EQ(journal.Lines().size(), 1u);
  EXPECT_THAT(journal.Lines()[0], HasSubstr("no answer within 500 ms"));
}

TEST_F(StallTest, StalledSearchEndsWithinTheTimeoutAndFindsNothing) {
  // Opened before the stall, so the bind succeeds and only the search meets the silence.
  auto conn = Open();
  JournalCapture journal;
  proxy->SetStalled(true);
  const auto start = std::chrono::steady_clock::now();
  auto found = conn.UserByEmail(ctx, "john.smith@vesk.test");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(found);
  // The caller sees the same error as for an unknown address; here only the journal line tells a
  // time-out from a missing user.
  EXPECT_EQ(common::trace::UnTrace(found.error()).Message(), "no user with this email");
  EXPECT_LT(took, 3s);
  ASSERT_EQ(journal.Lines().size(), 1u);
  EXPECT_THAT(journal.Lines()[0], HasSubstr("no answer within 500 ms"));
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap::udb
