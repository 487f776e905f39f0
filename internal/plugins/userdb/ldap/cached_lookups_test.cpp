// The LDAP directory's operations against slapd: answers kept by the caches while the server is
// stopped, what is never cached, the manual clock past the cache times, and a search that stalls.

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"
#include "lapsekeep/manual_clock.hpp"

namespace vesk::plugins::userdb::ldap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::ldaptest::PrivateServer;
using types::GALObjectInfo;

constexpr std::string_view kSource = "src";
constexpr std::string_view kDirectoryLdif = "internal/plugins/userdb/ldap/udb/testdata/directory.ldif";
constexpr std::string_view kGroupsLdif = "internal/plugins/userdb/ldap/udb/testdata/groups.ldif";

bool NotConnected(const Error& err) { return Is(err, plugin_errors::ErrNotConnected); }

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A slapd of the test's own, filled from the connection layer's test directory, and a plug-in
// whose caches follow a manual clock.
class CachedLookupsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testsupport::ldaptest::RequireServer()) return;
    auto started = PrivateServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
    ASSERT_TRUE(server->AddFile(kDirectoryLdif));
    ASSERT_TRUE(server->AddFile(kGroupsLdif));
    ASSERT_TRUE(db.SetSettings(ctx, kSource, udb::DirectoryParams(server->GetServer(), server->GetServer().baseDN)));
    ASSERT_TRUE(db.Init(initCtx));
  }
  void TearDown() override { cancel(); }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store = std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  std::shared_ptr<lapsekeep::ManualClock> clock = std::make_shared<lapsekeep::ManualClock>();
  ldapUserDB db{clock};
  // The context of the caches' expiry loops.
  const std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  const Context& initCtx = life.first;
  const CancelFunc& cancel = life.second;
  std::unique_ptr<PrivateServer> server;
};

TEST_F(CachedLookupsTest, CachedAnswersOutliveTheServerUntilTheirTimeIsUp) {
  const AuthResult yes{true, false}, no{false, false}, master{true, true};
  // Warm-up: every cached operation once, while the server answers.
  EXPECT_EQ(*db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", false), yes);
  EXPECT_EQ(*db.Auth(ctx, kSource, "mary@vesk.test", "wrong", false), no);
  EXPECT_EQ(*db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", false), yes);
  // Asked with the master test, john's entry made without it does not answer: it is replaced.
  EXPECT_EQ(*db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", true), master);
  EXPECT_EQ(*db.UserByEmail(ctx, kSource, "john.smith@vesk.test"), "John.Smith@Vesk.Test");
  EXPECT_EQ(*db.NormalEmail(ctx, kSource, "John.Smith@Vesk.Test"), "John.Smith@Vesk.Test");
  EXPECT_EQ(*db.UserQuotaMB(ctx, kSource, "john.smith@vesk.test"), 2048);
  EXPECT_EQ(*db.UserQuotaMB(ctx, kSource, "paul@vesk.test"), -1);
  EXPECT_EQ(AsSet(*db.ExpandAlias(ctx, kSource, "outer@vesk.test")),
            (std::set<std::string>{"ann@vesk.test", "Bob@vesk.test", "cat@vesk.test"}));
  EXPECT_THAT(*db.ExpandAlias(ctx, kSource, "ann@vesk.test"), IsEmpty());
  const auto names = *db.GetGroupNameList(ctx, kSource);
  EXPECT_THAT(names, UnorderedElementsAre("staff", "masters", "Deepest", "Inner", "Outer", "Ping", "Pong", "WithAlias"));
  const auto emails = *db.GetGroupEmailList(ctx, kSource);
  EXPECT_EQ(emails.size(), names.size());
  EXPECT_THAT(*db.GetUserGroups(ctx, kSource, "bob@vesk.test"), UnorderedElementsAre("Inner", "Outer", "Pong"));
  EXPECT_TRUE(*db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "inner"));
  EXPECT_FALSE(*db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "Inner"));  // compared lower-cased
  const auto gal = *db.GetGALAllObjectsInfos(ctx, kSource);
  ASSERT_FALSE(gal.empty());
  const auto mary = *db.GetGALObjectInfo(ctx, kSource, "mary@vesk.test");
  ASSERT_TRUE(mary);
  EXPECT_EQ(mary->DisplayName, "Mary Major");
  EXPECT_EQ(*db.GetGALObjectInfo(ctx, kSource, "ghost@vesk.test"), std::nullopt);
  // The first record of a fresh search; the whole list's entry is neither read nor replaced.
  EXPECT_EQ(*db.GetGALObjectInfo(ctx, kSource, ""), gal.front());
  EXPECT_THAT(*db.GetGroupMembers(ctx, kSource, "ping"), UnorderedElementsAre("ann@vesk.test", "Bob@vesk.test"));
  EXPECT_TRUE(db.Check(ctx, kSource, "john.smith@vesk.test"));
  auto unknown = db.UserByEmail(ctx, kSource, "ghost@vesk.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(common::trace::UnTrace(unknown.error()).Message(), "no user with this email");

  server->Stop();

  // Every cached answer comes back unchanged, the wrong password's included.
  EXPECT_EQ(*db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", false), yes);
  EXPECT_EQ(*db.Auth(ctx, kSource, "mary@vesk.test", "wrong", false), no);
  EXPECT_EQ(*db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", true), master);
  EXPECT_EQ(*db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", false), master);
  EXPECT_EQ(*db.UserByEmail(ctx, kSource, "john.smith@vesk.test"), "John.Smith@Vesk.Test");
  EXPECT_EQ(*db.NormalEmail(ctx, kSource, "John.Smith@Vesk.Test"), "John.Smith@Vesk.Test");
  EXPECT_EQ(*db.UserQuotaMB(ctx, kSource, "john.smith@vesk.test"), 2048);
  EXPECT_EQ(*db.UserQuotaMB(ctx, kSource, "paul@vesk.test"), -1);
  EXPECT_EQ(AsSet(*db.ExpandAlias(ctx, kSource, "outer@vesk.test")),
            (std::set<std::string>{"ann@vesk.test", "Bob@vesk.test", "cat@vesk.test"}));
  EXPECT_THAT(*db.ExpandAlias(ctx, kSource, "ann@vesk.test"), IsEmpty());
  EXPECT_EQ(*db.GetGroupNameList(ctx, kSource), names);
  EXPECT_EQ(*db.GetGroupEmailList(ctx, kSource), emails);
  EXPECT_THAT(*db.GetUserGroups(ctx, kSource, "bob@vesk.test"), UnorderedElementsAre("Inner", "Outer", "Pong"));
  EXPECT_TRUE(*db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "inner"));
  EXPECT_FALSE(*db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "Inner"));
  EXPECT_EQ(*db.GetGALAllObjectsInfos(ctx, kSource), gal);
  EXPECT_EQ(*db.GetGALObjectInfo(ctx, kSource, "mary@vesk.test"), mary);
  EXPECT_EQ(*db.GetGALObjectInfo(ctx, kSource, "ghost@vesk.test"), std::nullopt);

  // What is never cached needs the server.
  EXPECT_TRUE(NotConnected(db.GetGroupMembers(ctx, kSource, "ping").error()));
  EXPECT_TRUE(NotConnected(db.Check(ctx, kSource, "john.smith@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.UserByEmail(ctx, kSource, "ghost@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.GetGALObjectInfo(ctx, kSource, "").error()));
  // An entry made without the master test does not answer a call that asks for it.
  EXPECT_TRUE(NotConnected(db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", true).error()));
  // Keys are taken as passed: another spelling is another entry.
  EXPECT_TRUE(NotConnected(db.UserByEmail(ctx, kSource, "John.Smith@vesk.test").error()));

  // Past the cache time (the GAL's is a day) nothing answers any more.
  clock->Advance(24h + 1min);
  EXPECT_TRUE(NotConnected(db.Auth(ctx, kSource, "mary@vesk.test", "wrong", false).error()));
  EXPECT_TRUE(NotConnected(db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", false).error()));
  EXPECT_TRUE(NotConnected(db.UserByEmail(ctx, kSource, "john.smith@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.NormalEmail(ctx, kSource, "John.Smith@Vesk.Test").error()));
  EXPECT_TRUE(NotConnected(db.UserQuotaMB(ctx, kSource, "john.smith@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.ExpandAlias(ctx, kSource, "ann@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.GetGroupNameList(ctx, kSource).error()));
  EXPECT_TRUE(NotConnected(db.GetGroupEmailList(ctx, kSource).error()));
  EXPECT_TRUE(NotConnected(db.GetUserGroups(ctx, kSource, "bob@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "inner").error()));
  EXPECT_TRUE(NotConnected(db.GetGALAllObjectsInfos(ctx, kSource).error()));
  EXPECT_TRUE(NotConnected(db.GetGALObjectInfo(ctx, kSource, "mary@vesk.test").error()));
}

TEST_F(CachedLookupsTest, MembershipFromTheUserGroupsCacheAndLifetimesReadAtEachStore) {
  // A longer cache time read from the settings when the entry is stored.
  ASSERT_TRUE(store->SetInt(ctx, "plugins|1|ldapUserDB|src|CacheTTL", 60));
  EXPECT_THAT(*db.GetUserGroups(ctx, kSource, "cat@vesk.test"), UnorderedElementsAre("Deepest", "WithAlias"));
  server->Stop();
  // The membership test is answered from the user's cached groups.
  EXPECT_TRUE(*db.UserIsMemberOfGroup(ctx, kSource, "cat@vesk.test", "withalias"));
  EXPECT_FALSE(*db.UserIsMemberOfGroup(ctx, kSource, "cat@vesk.test", "outer"));
  clock->Advance(30s);
  EXPECT_THAT(*db.GetUserGroups(ctx, kSource, "cat@vesk.test"), UnorderedElementsAre("Deepest", "WithAlias"));
  clock->Advance(31s);
  EXPECT_TRUE(NotConnected(db.GetUserGroups(ctx, kSource, "cat@vesk.test").error()));
}

// The shared test server behind a forwarder whose connections can stop answering after the bind.
class StalledSearchTest : public udb::DirectoryTest {
protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto [host, port] = testsupport::ldaptest::HostPort(tree->GetServer().url);
    proxy = std::make_unique<testsupport::tcpproxy::TestProxy>(host, port);
    ASSERT_TRUE(proxy->Ok());
    params.ConnectURIs = {fmt::format("ldap://127.0.0.1:{}", proxy->Port())};
    Save();
    ASSERT_TRUE(db.Init(initCtx));
    udb::SetDefaultTimeout(500ms);  // Init set 10 s
  }
  void TearDown() override {
    udb::SetDefaultTimeout(10s);
    cancel();
  }

  std::unique_ptr<testsupport::tcpproxy::TestProxy> proxy;
  ldapUserDB db;
  const std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  const Context& initCtx = life.first;
  const CancelFunc& cancel = life.second;
};

TEST_F(StalledSearchTest, AnswerOfAStalledSearchIsEmptyAndNotKept) {
  proxy->SetStallAfterFirstReply(true);
  const auto start = std::chrono::steady_clock::now();
  auto stalled = db.GetGroupNameList(ctx, kSource);
  ASSERT_TRUE(stalled) << stalled.error().Message();
  EXPECT_THAT(*stalled, IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto stalledAlias = db.ExpandAlias(ctx, kSource, "js@alt.vesk.test");
  ASSERT_TRUE(stalledAlias);
  EXPECT_THAT(*stalledAlias, IsEmpty());

  proxy->SetStallAfterFirstReply(false);
  EXPECT_THAT(*db.GetGroupNameList(ctx, kSource), UnorderedElementsAre("staff", "masters"));
  EXPECT_THAT(*db.ExpandAlias(ctx, kSource, "js@alt.vesk.test"),
              UnorderedElementsAre("john.smith@vesk.test", "mary@vesk.test"));
}

}  // namespace
}  // namespace vesk::plugins::userdb::ldap
