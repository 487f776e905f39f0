/*
 * Checks the source lookups against an in-memory settings store and a registry of fake directory
 * plug-ins. A test lists its sources in the store, calls a lookup, and compares the result or the
 * start of the error text, because a trace follows it. Failures come from faults set on single
 * store reads or from hooks that stand in for a directory's answer. The store, the registry and
 * the answer deadline are process-wide, so the fixture installs its own for a test and puts the
 * deadline back afterwards.
 */
#include "internal/plugins/userdb/lookups.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::userdb {
namespace {

using namespace std::chrono_literals;
namespace trace = common::trace;
using common::errors::ErrPluginsNoSuchPlugin;
using common::errors::ErrUserDBNoSuchProvider;
using testsupport::fakeplugins::JournalCapture;
using testsupport::fakeplugins::ScopedPool;
using testsupport::fakeplugins::UserDB;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using Groups = std::vector<std::string>;

// Members are built in the order they are declared, and that order matters: the store must exist
// before it is made active, and the pool before its registry is taken from it.
class UserDBLookupsTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings::Init();
    // Both fakes are also kept in `directories`, so a test can compare the pointers a lookup
    // returns or set a hook on the registered object.
    for (const auto& name : {"jsonFileUserDB", "pgsqlUserDB"}) {
      auto plugin = std::make_shared<UserDB>(name);
      directories[name] = plugin;
      ASSERT_TRUE(registry->Set(ctx, name, base::PTypeUserDB, plugin));
    }
  }
  // The deadline outlives a test, so one that shortens it would otherwise change the tests that
  // run after it.
  void TearDown() override { SetConnectTimeout(10s); }

  // Lists the source and writes its settings.
  void AddSource(const types::UserDBProvider& p) {
    // Listing the id is what makes a source known. Settings written without it would still give
    // ErrUserDBNoSuchProvider.
    ASSERT_TRUE(store->StrListAppend(ctx, "UserDBProviders", p.SourceID));
    const auto key = [&](const char* field) {
      return "UserDBProviders|" + p.SourceID + "|" + field;
    };
    ASSERT_TRUE(store->SetString(ctx, key("Name"), p.Name));
    ASSERT_TRUE(store->SetString(ctx, key("MailDomain"), p.MailDomain));
    ASSERT_TRUE(store->SetString(ctx, key("PluginName"), p.PluginName));
    ASSERT_TRUE(store->SetString(ctx, key("PluginDesc"), p.PluginDesc));
    ASSERT_TRUE(store->SetBool(ctx, key("UseInGal"), p.UseInGal));
  }
  void AddSource(std::string id, std::string domain, std::string plugin = "jsonFileUserDB") {
    // Braced initialisers run from left to right, so `id` is copied into Name before the last one
    // moves it into SourceID. UseInGal keeps its default.
    AddSource({.Name = "Source " + id,
               .MailDomain = std::move(domain),
               .PluginName = std::move(plugin),
               .PluginDesc = "desc",
               .SourceID = std::move(id)});
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  ScopedPool pool;
  const std::shared_ptr<pool::PluginPool> registry = pool.registry;
  std::map<std::string, std::shared_ptr<UserDB>> directories;
};

TEST_F(UserDBLookupsTest, PluginMetaReadsTheFiveSettingsOfAListedSource) {
  const types::UserDBProvider want{.Name = "Main office",
                                   .MailDomain = "example.com",
                                   .PluginName = "pgsqlUserDB",
                                   .PluginDesc = "PostgreSQL User DB",
                                   .SourceID = "src1",
                                   .UseInGal = true};
  AddSource(want);
  EXPECT_EQ(GetPluginMeta(ctx, "src1").value(), want);

  // Listed, but none of its settings ever written.
  ASSERT_TRUE(store->StrListAppend(ctx, "UserDBProviders", "bare"));
  // Everything but the id stays at its default, which shows that unset settings are read as empty
  // text and false instead of failing.
  types::UserDBProvider bare;
  bare.SourceID = "bare";
  EXPECT_EQ(GetPluginMeta(ctx, "bare").value(), bare);
}

TEST_F(UserDBLookupsTest, PluginMetaFailures) {
  AddSource("src1", "example.com");

  const auto unlisted = GetPluginMeta(ctx, "src2");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), ErrUserDBNoSuchProvider);
  EXPECT_EQ(unlisted.error().Message(), "no userdb provider with this source id");

  const Error down = NewError("store down");
  // The fault hits one read out of five. Name and MailDomain are read before it, so the test also
  // shows that a partly read source is not returned.
  store->SetFault([&](std::string_view op, std::string_view key) {
    return op == "GetString" && key == "UserDBProviders|src1|PluginName" ? down : Error();
  });
  const auto failed = GetPluginMeta(ctx, "src1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), down));
  EXPECT_THAT(failed.error().Message(), StartsWith("store down \n\nTRACE: \n"));

  // Replaces the active store for the rest of the test. The source is still listed in the first
  // store, yet the call ends before any list is read.
  ScopedActive none(nullptr);
  const auto noStore = GetPluginMeta(ctx, "src1");
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Message(), "no settings db");
}

TEST_F(UserDBLookupsTest, PluginsMetasFollowTheListAndFailWhole) {
  EXPECT_THAT(GetPluginsMetas(ctx).value(), IsEmpty());
  // Added as "b" and then "a", so that list order and sorted order differ.
  AddSource("b", "two.org");
  AddSource("a", "one.org");
  const auto metas = GetPluginsMetas(ctx).value();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].SourceID, "b");
  EXPECT_EQ(metas[1].SourceID, "a");
  EXPECT_EQ(metas[1].MailDomain, "one.org");

  // Only the second source fails, after "b" was read in full, and the result is still an error
  // instead of a shorter list.
  store->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetBool" && key == "UserDBProviders|a|UseInGal" ? NewError("bad bool")
                                                                   : Error();
  });
  const auto failed = GetPluginsMetas(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("bad bool \n\nTRACE: \n"));
}

TEST_F(UserDBLookupsTest, PluginsOfADomainBySourceId) {
  AddSource("s1", "example.com", "jsonFileUserDB");
  AddSource("s2", "other.org", "jsonFileUserDB");
  AddSource("s3", "example.com", "pgsqlUserDB");

  // The capitals are in the question here, and the stored domain is in lower case, so the two
  // match.
  const auto found = GetPlugins(ctx, "EXAMPLE.com").value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("s1"), directories["jsonFileUserDB"]);
  EXPECT_EQ(found.at("s3"), directories["pgsqlUserDB"]);
}

TEST_F(UserDBLookupsTest, FiltersRunInOrderAndMayLeaveAnEmptyMap) {
  AddSource("s1", "example.com");
  AddSource("s2", "example.com");
  std::vector<std::string> asked;
  const Filter onlyS2 = [&](const types::UserDBProvider& p) {
    asked.push_back("first " + p.SourceID);
    return p.SourceID == "s2";
  };
  const Filter none = [&](const types::UserDBProvider& p) {
    asked.push_back("second " + p.SourceID);
    return false;
  };
  EXPECT_THAT(GetPlugins(ctx, "example.com", {onlyS2}).value(), ElementsAre(testing::Key("s2")));
  asked.clear();
  EXPECT_THAT(GetPlugins(ctx, "example.com", {onlyS2, none}).value(), IsEmpty());
  // "s1" is refused by the first filter, so the second is asked about "s2" only: three calls, not
  // four.
  EXPECT_EQ(asked, (std::vector<std::string>{"first s1", "first s2", "second s2"}));
}

TEST_F(UserDBLookupsTest, DomainWithoutSourcesNamesTheConfiguredDomains) {
  // Nothing is listed, so the joined domains are empty. Two blanks follow the colon: one from the
  // message and one that starts the trace suffix.
  const auto nothing = GetPlugins(ctx, "example.com");
  ASSERT_FALSE(nothing);
  EXPECT_THAT(nothing.error().Message(),
              StartsWith("no userdb providers for this domain: example.com. existing domains:  "
                         "\n\nTRACE: \n"));

  AddSource("s1", "a.org");
  AddSource("s2", "a.org");
  AddSource("s3", "b.org");
  // The stored domain is compared as stored: capitals there never match.
  AddSource("s4", "Caps.org");
  // "X.org" shows that the message carries the lower-cased domain. Four sources give three names,
  // as "a.org" is held twice.
  for (const auto& [asked, shown] : std::vector<std::pair<std::string, std::string>>{
           {"X.org", "x.org"}, {"caps.org", "caps.org"}, {"", ""}}) {
    const auto got = GetPlugins(ctx, asked);
    ASSERT_FALSE(got) << asked;
    EXPECT_TRUE(trace::IsTracedError(got.error()));
    EXPECT_THAT(got.error().Message(),
                StartsWith("no userdb providers for this domain: " + shown +
                           ". existing domains: a.org, b.org, Caps.org \n\nTRACE: \n"));
  }
}

TEST_F(UserDBLookupsTest, SourceWithAnUnregisteredPluginFailsTheLookup) {
  AddSource("s1", "example.com", "jsonFileUserDB");
  // No plug-in is registered as "ldapUserDB". The plug-in of "s1" is found first, but no partial
  // map comes back.
  AddSource("s2", "example.com", "ldapUserDB");
  const auto got = GetPlugins(ctx, "example.com");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrPluginsNoSuchPlugin));
  EXPECT_TRUE(trace::IsTracedError(got.error()));
}

TEST_F(UserDBLookupsTest, UserGroupsMergeTheSourcesOfTheDomainWithinEachDeadline) {
  JournalCapture journal;
  SetConnectTimeout(50ms);
  // Each name is both a plug-in and, with "src-" before it, a source, so the hook can choose its
  // behaviour by name.
  const std::vector<std::string> names = {"merge1", "merge2", "slow", "late", "failing"};
  std::vector<std::string> asked;
  for (const auto& name : names) {
    auto plugin = std::make_shared<UserDB>(name);
    ASSERT_TRUE(registry->Set(ctx, name, base::PTypeUserDB, plugin));
    AddSource("src-" + name, "example.com", name);
    plugin->SetGroupsHook([&, name](const Context& c, std::string_view sid,
                                    std::string_view address) -> Result<Groups> {
      asked.push_back(std::string(sid) + " " + std::string(address));
      // The test's own context has no deadline, so one seen here was set by GetUserGroups.
      EXPECT_TRUE(c.Deadline().has_value());
      if (name == "merge1") return Groups{"staff", "sales", "staff"};
      if (name == "merge2") return Groups{"sales", "board"};
      if (name == "failing") return Fail(NewError("source down"));
      if (name == "slow") {
        // The 5 seconds are an upper limit that should not be reached, since the 50 ms deadline
        // ends the wait.
        c.WaitFor(5s);  // waits for its deadline
        return Fail(c.Err());
      }
      // Twice the deadline, followed by a successful answer. Only the check of the context's error
      // can leave this one out.
      std::this_thread::sleep_for(100ms);  // ignores its deadline and answers late
      return Groups{"too-late"};
    });
  }
  // Uses a plug-in that is asked anyway, but for another domain. If the domain were ignored,
  // "elsewhere" would show up in `asked`.
  AddSource("elsewhere", "other.org", "merge1");

  const auto start = std::chrono::steady_clock::now();
  const auto groups = GetUserGroups(ctx, "Bob.Smith@Example.COM").value();
  // The slow source takes about 50 ms and the late one 100 ms. A second leaves room for a busy
  // machine, yet is passed if the 5-second wait runs to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  EXPECT_THAT(groups, UnorderedElementsAre("staff", "sales", "board"));
  EXPECT_THAT(asked, UnorderedElementsAre(
                         "src-merge1 bob.smith@example.com", "src-merge2 bob.smith@example.com",
                         "src-slow bob.smith@example.com", "src-late bob.smith@example.com",
                         "src-failing bob.smith@example.com"));
  const auto lines = journal.Lines();
  // One deadline line is the slow source's own error, the other comes from the late source's
  // context. The journal writes line breaks as a backslash and an "n", hence the doubled
  // backslashes.
  EXPECT_THAT(lines, UnorderedElementsAre(StartsWith("[DEBUG] source down \\n\\nTRACE: \\n"),
                                          StartsWith("[DEBUG] context deadline exceeded"),
                                          StartsWith("[DEBUG] context deadline exceeded")));
}

TEST_F(UserDBLookupsTest, UserGroupsKeepTheFirstOccurrenceOfEachName) {
  AddSource("src1", "example.com", "jsonFileUserDB");
  directories["jsonFileUserDB"]->SetGroupsHook(
      [](const Context&, std::string_view, std::string_view) -> Result<Groups> {
        return Groups{"b", "a", "b", "c", "a"};
      });
  // "b" stays before "a", so the names are neither sorted nor grouped, only stripped of repeats.
  EXPECT_EQ(GetUserGroups(ctx, "bob@example.com").value(), (Groups{"b", "a", "c"}));
}

TEST_F(UserDBLookupsTest, UserGroupsFailOnlyWhenTheDomainHasNoSource) {
  AddSource("src1", "example.com");
  // Without an "@" the domain is empty, which no source serves, so the message has nothing between
  // its colon and full stop.
  const auto got = GetUserGroups(ctx, "bob");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith("no userdb providers for this domain: . existing domains: example.com"));
}

}  // namespace
}  // namespace vesk::plugins::userdb
