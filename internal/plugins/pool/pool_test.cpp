/*
 * Checks the registry through its public operations, using fake plug-ins and an in-memory settings
 * store in place of real ones. Each test gets its own empty pool from the fixture, fills it with
 * Set and then looks at counts, lookups, listings or the order of Init. Refused and ignored calls
 * are checked twice, by their result and by counts that must not have moved. Failures are compared
 * by message prefix, since a trace follows the text. One test also captures the journal to see the
 * DEBUG lines of skipped plug-ins.
 */
#include "internal/plugins/pool/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::pool {
namespace {

namespace trace = common::trace;
using common::errors::ErrPluginsNoSuchPlugin;
using testsupport::fakeplugins::JournalCapture;
using testsupport::fakeplugins::MailStorage;
using testsupport::fakeplugins::SmtpQueue;
using testsupport::fakeplugins::UserDB;
using testsupport::memsettings::Store;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using NamesDesc = std::vector<std::array<std::string, 2>>;

// Checks the three properties callers may rely on: the error carries a trace, Is still finds the
// sentinel through it, and the message starts with the sentinel's text. Only the prefix is
// compared because the rest of the trace varies.
void ExpectNotFound(const Error& err) {
  EXPECT_TRUE(trace::IsTracedError(err));
  EXPECT_TRUE(Is(err, ErrPluginsNoSuchPlugin));
  EXPECT_THAT(err.Message(), StartsWith("plugin not found \n\nTRACE: \n"));
}

class PluginPoolTest : public ::testing::Test {
protected:
  const Context ctx = Context::Background();
  // GoogleTest builds a new fixture object for each test, so no registration carries over from one
  // test to the next.
  std::shared_ptr<PluginPool> pool = NewPluginPool();

  // Counts in kind order 1, 2, 3, 4, with the miscellaneous count last. Comparing the whole array
  // also shows that a call left the other kinds alone.
  std::array<int, 5> Counts() {
    return {pool->UserDBPluginCount(ctx), pool->MailstoragePluginCount(ctx),
            pool->SmtpQueuePluginCount(ctx), pool->SettingsDbPluginCount(ctx),
            pool->MiscPluginCount(ctx)};
  }
};

TEST_F(PluginPoolTest, NewPoolIsEmpty) {
  EXPECT_EQ(Counts(), (std::array<int, 5>{0, 0, 0, 0, 0}));
  // A known kind without plug-ins must succeed with an empty list, unlike kind 7 in
  // GetAllOfAnUnknownKindIsNotFound.
  for (int kind = 1; kind <= 4; kind++) {
    const auto all = pool->GetAll(ctx, kind);
    ASSERT_TRUE(all) << kind;
    EXPECT_TRUE(all->empty());
  }
}

// Uses a different number of plug-ins for most kinds, three, one, two and one, so that a count
// read from the wrong map is likely to show.
TEST_F(PluginPoolTest, SetRegistersByKindAndCountsEachKind) {
  ASSERT_TRUE(pool->Set(ctx, "u1", 1, std::make_shared<UserDB>("u1")));
  ASSERT_TRUE(pool->Set(ctx, "u2", 1, std::make_shared<UserDB>("u2")));
  ASSERT_TRUE(pool->Set(ctx, "u3", 1, std::make_shared<UserDB>("u3")));
  ASSERT_TRUE(pool->Set(ctx, "m1", 2, std::make_shared<MailStorage>("m1")));
  ASSERT_TRUE(pool->Set(ctx, "q1", 3, std::make_shared<SmtpQueue>("q1")));
  ASSERT_TRUE(pool->Set(ctx, "q2", 3, std::make_shared<SmtpQueue>("q2")));
  ASSERT_TRUE(pool->Set(ctx, "s1", 4, std::make_shared<Store>("s1")));
  EXPECT_EQ(Counts(), (std::array<int, 5>{3, 1, 2, 1, 0}));
  EXPECT_EQ(pool->UserDB.size(), 3u);
  EXPECT_EQ(pool->GetAll(ctx, 3)->size(), 2u);
}

TEST_F(PluginPoolTest, SameNameAndKindKeepsTheSecondObject) {
  auto first = std::make_shared<MailStorage>("m");
  auto second = std::make_shared<MailStorage>("m");
  ASSERT_TRUE(pool->Set(ctx, "m", 2, first));
  ASSERT_TRUE(pool->Set(ctx, "m", 2, second));
  EXPECT_EQ(pool->MailstoragePluginCount(ctx), 1);
  // Shared pointers compare by address, so this proves that the second object itself is returned
  // and not merely one with an equal name.
  EXPECT_EQ(pool->Get(ctx, "m", 2).value(), second);
}

TEST_F(PluginPoolTest, OneNameMayStandInTwoKinds) {
  auto storage = std::make_shared<MailStorage>("same");
  auto queue = std::make_shared<SmtpQueue>("same");
  ASSERT_TRUE(pool->Set(ctx, "same", 2, storage));
  ASSERT_TRUE(pool->Set(ctx, "same", 3, queue));
  EXPECT_EQ(pool->Get(ctx, "same", 2).value(), storage);
  EXPECT_EQ(pool->Get(ctx, "same", 3).value(), queue);
}

// The object is a valid user database plug-in, so only the kind can keep it out. The values lie
// just outside the range 1 to 4 on both sides, plus a negative and a larger one.
TEST_F(PluginPoolTest, OtherKindsStoreNothingWithoutError) {
  for (const int kind : {0, 5, -1, 7}) {
    EXPECT_TRUE(pool->Set(ctx, "u", kind, std::make_shared<UserDB>("u"))) << kind;
  }
  EXPECT_EQ(Counts(), (std::array<int, 5>{0, 0, 0, 0, 0}));
}

// Each kind gets an object that implements a different kind's interface, and kind 1 also gets a
// null pointer. The final count shows that no refused object was stored.
TEST_F(PluginPoolTest, SetRefusesAMissingObjectOrOneOfAnotherKind) {
  for (const auto& [kind, plugin] :
       std::vector<std::pair<int, std::shared_ptr<base::Plugin>>>{
           {1, nullptr},
           {1, std::make_shared<MailStorage>("x")},
           {2, std::make_shared<SmtpQueue>("x")},
           {3, std::make_shared<Store>("x")},
           {4, std::make_shared<UserDB>("x")},
       }) {
    const auto st = pool->Set(ctx, "x", kind, plugin);
    // ASSERT ends the test here if Set succeeded, so error() is not called on a success.
    ASSERT_FALSE(st) << kind;
    EXPECT_THAT(st.error().Message(), StartsWith("unsupported plugin interface \n\nTRACE: \n"));
  }
  EXPECT_EQ(Counts(), (std::array<int, 5>{0, 0, 0, 0, 0}));
}

TEST_F(PluginPoolTest, GetFindsOnlyTheExactNameInItsKind) {
  auto settingsStore = std::make_shared<Store>("pgsqlSettingsDB");
  ASSERT_TRUE(pool->Set(ctx, "pgsqlSettingsDB", 4, settingsStore));
  // One object on every call: the command's source and target store may be that one object.
  EXPECT_EQ(pool->Get(ctx, "pgsqlSettingsDB", 4).value(), settingsStore);
  EXPECT_EQ(pool->Get(ctx, "pgsqlSettingsDB", 4).value(), settingsStore);

  // Each row misses for one reason: the wrong kind, different case, a trailing blank, a name never
  // registered, and a kind below or above the valid range.
  for (const auto& [name, kind] : std::vector<std::pair<std::string, int>>{
           {"pgsqlSettingsDB", 1},
           {"pgsqlsettingsdb", 4},
           {"pgsqlSettingsDB ", 4},
           {"unknown", 4},
           {"pgsqlSettingsDB", 0},
           {"pgsqlSettingsDB", 5},
       }) {
    const auto got = pool->Get(ctx, name, kind);
    ASSERT_FALSE(got) << name << " " << kind;
    ExpectNotFound(got.error());
  }
}

TEST_F(PluginPoolTest, GetAllOfAnUnknownKindIsNotFound) {
  const auto all = pool->GetAll(ctx, 7);
  ASSERT_FALSE(all);
  ExpectNotFound(all.error());
}

TEST_F(PluginPoolTest, UnsetRemovesTheNameAndIgnoresTheRest) {
  ASSERT_TRUE(pool->Set(ctx, "u", 1, std::make_shared<UserDB>("u")));
  ASSERT_TRUE(pool->Set(ctx, "q", 3, std::make_shared<SmtpQueue>("q")));
  // "u" is registered in kind 1 only, so removing it from kind 3 must leave both entries. The next
  // two calls try an unknown name and an unknown kind; the counts stay at one user database and
  // one queue.
  pool->Unset("u", 3);
  pool->Unset("nobody", 1);
  pool->Unset("u", 9);
  EXPECT_EQ(Counts(), (std::array<int, 5>{1, 0, 1, 0, 0}));
  pool->Unset("u", 1);
  EXPECT_EQ(Counts(), (std::array<int, 5>{0, 0, 1, 0, 0}));
  EXPECT_FALSE(pool->Get(ctx, "u", 1));
}

// Registered out of order on purpose. 'Z' is byte 0x5A and 'j' is 0x6A, so "Zeta" comes before
// "jsonFileUserDB", where a sort that ignored case would put it last.
TEST_F(PluginPoolTest, NamesAndDescriptionsSortedByteByByte) {
  ASSERT_TRUE(pool->Set(ctx, "ldapUserDB", 1, std::make_shared<UserDB>("ldapUserDB", "LDAP")));
  ASSERT_TRUE(pool->Set(ctx, "jsonFileUserDB", 1,
                        std::make_shared<UserDB>("jsonFileUserDB", "JSON File User DB")));
  ASSERT_TRUE(pool->Set(ctx, "Zeta", 1, std::make_shared<UserDB>("Zeta", "upper case first")));
  ASSERT_TRUE(pool->Set(ctx, "pgsqlUserDB", 1, std::make_shared<UserDB>("pgsqlUserDB", "PG")));
  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 1).value(), (NamesDesc{
                                                          {"Zeta", "upper case first"},
                                                          {"jsonFileUserDB", "JSON File User DB"},
                                                          {"ldapUserDB", "LDAP"},
                                                          {"pgsqlUserDB", "PG"},
                                                      }));
  // A valid kind without plug-ins and an unknown kind look the same to the caller: success with an
  // empty list.
  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 2).value(), NamesDesc{});
  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 7).value(), NamesDesc{});
}

// One plug-in fails at its name, another at its description, and the third works. Only the third
// is listed, which shows that a failure does not end the loop.
TEST_F(PluginPoolTest, NamesAndDescriptionsSkipPluginsThatFailWithADebugLine) {
  JournalCapture journal;
  auto noName = std::make_shared<SmtpQueue>("a");
  noName->SetNameError(NewError("name broken"));
  auto noDesc = std::make_shared<SmtpQueue>("b");
  noDesc->SetDescError(NewError("desc broken"));
  ASSERT_TRUE(pool->Set(ctx, "a", 3, noName));
  ASSERT_TRUE(pool->Set(ctx, "b", 3, noDesc));
  ASSERT_TRUE(pool->Set(ctx, "c", 3, std::make_shared<SmtpQueue>("c", "works")));

  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 3).value(), (NamesDesc{{"c", "works"}}));
  const auto lines = journal.Lines();
  // The size is asserted first because the next lines index into the vector. "a" is logged before
  // "b" because the map is walked in key order.
  ASSERT_EQ(lines.size(), 2u);
  // The doubled backslashes match a literal backslash and n: the captured journal line holds the
  // line breaks of the message in escaped form.
  EXPECT_THAT(lines[0], StartsWith("[DEBUG] name broken \\n\\nTRACE: \\n"));
  EXPECT_THAT(lines[1], StartsWith("[DEBUG] desc broken \\n\\nTRACE: \\n"));
}

TEST_F(PluginPoolTest, InitPreparesEveryPluginKindByKindWithTheGivenContext) {
  std::vector<std::string> order;
  // Builds a hook that records the plug-in's name and, if the context carries "who", its value, as
  // in "u@loader". `name` is captured by value because the hook outlives the call to `keep`;
  // `order` lives until the end of the test.
  auto keep = [&](const std::string& name) {
    return [&order, name](const Context& c) {
      const auto* v = c.Value("who");
      order.push_back(name + (v ? "@" + std::any_cast<std::string>(*v) : ""));
    };
  };
  auto settingsStore = std::make_shared<Store>("s");
  auto queue = std::make_shared<SmtpQueue>("q");
  auto storage = std::make_shared<MailStorage>("m");
  auto directory = std::make_shared<UserDB>("u");
  queue->OnInit(keep("q"));
  storage->OnInit(keep("m"));
  directory->OnInit(keep("u"));
  // Registered in the reverse of the order Init visits the kinds.
  ASSERT_TRUE(pool->Set(ctx, "s", 4, settingsStore));
  ASSERT_TRUE(pool->Set(ctx, "q", 3, queue));
  ASSERT_TRUE(pool->Set(ctx, "m", 2, storage));
  ASSERT_TRUE(pool->Set(ctx, "u", 1, directory));

  // The value exists only in this derived context, so "@loader" in the records proves that Init
  // passed its own argument on to the plug-ins.
  pool->Init(WithValue(ctx, "who", std::string("loader")));
  EXPECT_EQ(order, (std::vector<std::string>{"u@loader", "m@loader", "q@loader"}));
  // The settings store has no hook here and so is missing from `order`; its own call record shows
  // that Init reached kind 4 as well.
  EXPECT_EQ(settingsStore->Calls().back().Op, "Init");
  EXPECT_EQ(directory->InitCount(), 1);
}

}  // namespace
}  // namespace vesk::plugins::pool
