// The LDAP directory's operations against slapd: answers kept by the caches while the server is
// stopped, what is never cached, the manual clock past the cache times, and a search that stalls.

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/plugins/userdb/ldap/udb/directory_fixture_test.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"

namespace vesk::plugins::userdb::ldap {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::ldaptest::PrivateServer;
using types::GALObjectInfo;

constexpr std::string_view kSource = "src";
constexpr std::string_view kDirectoryLdif = "internal/plugins/userdb/ldap/udb/testdata/directory.ldif";
constexpr std::string_view kGroupsLdif = "internal/plugins/userdb/ldap/udb/testdata/groups.ldif";

bool NotConnected(const Error& err) { return Is(err, plugin_errors::ErrNotConnected); }

// Answers as text, so that one table can hold operations of every result type; lists are
// sorted, as their order is not fixed.
std::string Text(const std::string& s) { return s; }
std::string Text(int64_t v) { return std::to_string(v); }
std::string Text(bool v) { return v ? "true" : "false"; }
std::string Text(const AuthResult& a) { return fmt::format("ok={} master={}", a.Ok, a.IsMaster); }
std::string Text(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("[{}]", fmt::join(v, " "));
}
std::string Text(const GALObjectInfo& g) { return fmt::format("{} <{}>", g.DisplayName, g.Email); }
std::string Text(const std::optional<GALObjectInfo>& g) { return g ? Text(*g) : "none"; }
std::string Text(const std::vector<GALObjectInfo>& v) {
  std::vector<std::string> records;
  for (const auto& g : v) records.push_back(Text(g));
  return Text(records);
}
template <typename T>
std::string Text(const Result<T>& r) {
  return r ? Text(*r) : "error: " + common::trace::UnTrace(r.error()).Message();
}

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
  std::shared_ptr<testsupport::manualclock::ManualClock> clock = std::make_shared<testsupport::manualclock::ManualClock>();
  ldapUserDB db{clock};
  // The context of the caches' expiry loops.
  const std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  const Context& initCtx = life.first;
  const CancelFunc& cancel = life.second;
  std::unique_ptr<PrivateServer> server;
};

TEST_F(CachedLookupsTest, CachedAnswersOutliveTheServerUntilTheirTimeIsUp) {
  struct Probe {
    std::string name;
    std::function<std::string()> ask;
    std::string want;
  };
  const std::string gal = Text(db.GetGALAllObjectsInfos(ctx, kSource));
  const Probe cached[] = {
      {"Auth", [&] { return Text(db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", false)); },
       "ok=true master=false"},
      {"Auth, wrong password", [&] { return Text(db.Auth(ctx, kSource, "mary@vesk.test", "wrong", false)); },
       "ok=false master=false"},
      {"UserByEmail", [&] { return Text(db.UserByEmail(ctx, kSource, "john.smith@vesk.test")); },
       "John.Smith@Vesk.Test"},
      {"NormalEmail", [&] { return Text(db.NormalEmail(ctx, kSource, "John.Smith@Vesk.Test")); },
       "John.Smith@Vesk.Test"},
      {"UserQuotaMB", [&] { return Text(db.UserQuotaMB(ctx, kSource, "john.smith@vesk.test")); }, "2048"},
      {"UserQuotaMB, none", [&] { return Text(db.UserQuotaMB(ctx, kSource, "paul@vesk.test")); }, "-1"},
      {"ExpandAlias", [&] { return Text(db.ExpandAlias(ctx, kSource, "outer@vesk.test")); },
       "[Bob@vesk.test ann@vesk.test cat@vesk.test]"},
      {"ExpandAlias, main address", [&] { return Text(db.ExpandAlias(ctx, kSource, "ann@vesk.test")); }, "[]"},
      {"GetGroupNameList", [&] { return Text(db.GetGroupNameList(ctx, kSource)); },
       "[Deepest Inner Outer Ping Pong WithAlias masters staff]"},
      {"GetGroupEmailList", [&] { return Text(db.GetGroupEmailList(ctx, kSource)); },
       "[Deepest@Vesk.Test Inner@Vesk.Test Outer@Vesk.Test Ping@Vesk.Test Pong@Vesk.Test "
       "WithAlias@Vesk.Test masters@vesk.test staff@vesk.test]"},
      {"GetUserGroups", [&] { return Text(db.GetUserGroups(ctx, kSource, "bob@vesk.test")); }, "[Inner Outer Pong]"},
      {"UserIsMemberOfGroup", [&] { return Text(db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "inner")); },
       "true"},
      // The group as passed is compared with the names lower-cased.
      {"UserIsMemberOfGroup, capitals",
       [&] { return Text(db.UserIsMemberOfGroup(ctx, kSource, "bob@vesk.test", "Inner")); }, "false"},
      {"GetGALAllObjectsInfos", [&] { return Text(db.GetGALAllObjectsInfos(ctx, kSource)); }, gal},
      {"GetGALObjectInfo", [&] { return Text(db.GetGALObjectInfo(ctx, kSource, "mary@vesk.test")); },
       "Mary Major <mary@vesk.test>"},
      {"GetGALObjectInfo, none", [&] { return Text(db.GetGALObjectInfo(ctx, kSource, "ghost@vesk.test")); }, "none"},
  };
  // Warm-up, while the server answers.
  for (const auto& p : cached) EXPECT_EQ(p.ask(), p.want) << p.name;
  EXPECT_THAT(gal, ::testing::HasSubstr("Mary Major <mary@vesk.test>"));
  // An entry made without the master test does not answer a call that asks for it: the server
  // is asked and the entry replaced.
  EXPECT_EQ(Text(db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", false)), "ok=true master=false");
  EXPECT_EQ(Text(db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", true)), "ok=true master=true");
  // The first record of a fresh search; the whole list's entry is neither read nor replaced.
  EXPECT_EQ(Text(db.GetGALObjectInfo(ctx, kSource, "")), Text(db.GetGALAllObjectsInfos(ctx, kSource)->front()));
  EXPECT_EQ(Text(db.GetGroupMembers(ctx, kSource, "ping")), "[Bob@vesk.test ann@vesk.test]");
  EXPECT_TRUE(db.Check(ctx, kSource, "john.smith@vesk.test"));
  EXPECT_EQ(Text(db.UserByEmail(ctx, kSource, "ghost@vesk.test")), "error: no user with this email");

  server->Stop();

  // Every cached answer comes back unchanged, the wrong password's included.
  for (const auto& p : cached) EXPECT_EQ(p.ask(), p.want) << p.name;
  EXPECT_EQ(Text(db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", false)), "ok=true master=true");
  // What is never cached needs the server.
  EXPECT_TRUE(NotConnected(db.GetGroupMembers(ctx, kSource, "ping").error()));
  EXPECT_TRUE(NotConnected(db.Check(ctx, kSource, "john.smith@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.UserByEmail(ctx, kSource, "ghost@vesk.test").error()));
  EXPECT_TRUE(NotConnected(db.GetGALObjectInfo(ctx, kSource, "").error()));
  EXPECT_TRUE(NotConnected(db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", true).error()));
  // Keys are taken as passed: another spelling is another entry.
  EXPECT_TRUE(NotConnected(db.UserByEmail(ctx, kSource, "John.Smith@vesk.test").error()));

  // Past the cache time (the GAL's is a day) nothing answers any more.
  clock->Advance(24h + 1min);
  for (const auto& p : cached) EXPECT_EQ(p.ask(), "error: not connected") << p.name;
  EXPECT_TRUE(NotConnected(db.Auth(ctx, kSource, "john.smith@vesk.test", "john-secret", false).error()));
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

// With a second URI where nothing listens, a refused password is no verdict (that server might
// have accepted it) and is not kept; an accepted one is. A server that refuses the password
// alone gives a verdict, kept as the previous test shows.
TEST_F(CachedLookupsTest, NotAuthenticatedIsNotKeptWhenAServerGaveNoAnswer) {
  auto params = udb::DirectoryParams(server->GetServer(), server->GetServer().baseDN);
  params.ConnectURIs.push_back("ldap://127.0.0.1:1");
  ASSERT_TRUE(db.SetSettings(ctx, kSource, params));
  EXPECT_EQ(Text(db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", false)), "ok=true master=false");
  EXPECT_EQ(Text(db.Auth(ctx, kSource, "mary@vesk.test", "wrong", false)), "ok=false master=false");

  server->Stop();

  EXPECT_EQ(Text(db.Auth(ctx, kSource, "mary@vesk.test", "mary-secret", false)), "ok=true master=false");
  EXPECT_TRUE(NotConnected(db.Auth(ctx, kSource, "mary@vesk.test", "wrong", false).error()));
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
