/*
 * Runs LoadPlugins with fake plug-ins and inspects the registry it leaves in plugins::Pool. A
 * helper class supplies the factories and keeps the fakes it made, so a test can give a fake its
 * faults before the load and count Init runs afterwards. Because Pool is shared by the whole
 * process, the fixture puts the former registry back after each test. The cases cover a full load,
 * missing kinds, plug-ins that cannot be registered and a repeated load.
 */
#include "internal/loader/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::loader {
namespace {

namespace errs = common::errors;
using testsupport::fakeplugins::JournalCapture;
using testsupport::fakeplugins::MailStorage;
using testsupport::fakeplugins::ScopedPool;
using testsupport::fakeplugins::SmtpQueue;
using testsupport::fakeplugins::UserDB;
using testsupport::memsettings::Store;
using ::testing::StartsWith;

using NamesDesc = std::vector<std::array<std::string, 2>>;

// Factories of the fakes, keeping every object made so that a test can look at it afterwards.
class Plugins {
public:
  // Returns the fake under its own type, so the test can set errors or a hook on the very object
  // that LoadPlugins will register.
  template <typename T>
  std::shared_ptr<T> Add(std::string name, std::string desc = "") {
    auto plugin = std::make_shared<T>(std::move(name), std::move(desc));
    // The lambda hands out this same object on every call, so loading the list twice would
    // register the same fakes again.
    factories_.push_back([plugin] { return plugin; });
    made_.push_back(plugin);
    return plugin;
  }
  // Objects from factories added here are not in made_, so InitRuns does not count them.
  void AddFactory(PluginFactory f) { factories_.push_back(std::move(f)); }
  const std::vector<PluginFactory>& Factories() const { return factories_; }

  // How many of the fakes made so far had their Init run.
  int InitRuns() const {
    int n = 0;
    for (const auto& p : made_) n += InitCount(*p);
    return n;
  }

private:
  // The Plugin interface has no Init counter, so each fake type is tried in turn; an object of
  // another type adds 0.
  static int InitCount(const plugins::base::Plugin& p) {
    if (const auto* u = dynamic_cast<const UserDB*>(&p)) return u->InitCount();
    if (const auto* m = dynamic_cast<const MailStorage*>(&p)) return m->InitCount();
    if (const auto* q = dynamic_cast<const SmtpQueue*>(&p)) return q->InitCount();
    return 0;
  }

  std::vector<PluginFactory> factories_;
  std::vector<std::shared_ptr<plugins::base::Plugin>> made_;
};

class LoadPluginsTest : public ::testing::Test {
protected:
  const Context ctx = Context::Background();
  ScopedPool restored;  // LoadPlugins replaces Pool; the registry before comes back afterwards
};

TEST_F(LoadPluginsTest, RegistersEveryPluginUnderItsNameAndKindThenPreparesIt) {
  Plugins p;
  auto json = p.Add<UserDB>("jsonFileUserDB", "JSON File User DB");
  p.Add<UserDB>("ldapUserDB", "LDAP User DB");
  p.Add<UserDB>("pgsqlUserDB", "PostgreSQL User DB");
  // Kept in a variable so that the test can compare the registered pointer and read the store's
  // calls; InitRuns leaves it out.
  auto sqlite = std::make_shared<Store>("sqliteSettingsDB");
  p.AddFactory([sqlite] { return sqlite; });
  p.AddFactory([] { return std::make_shared<Store>("pgsqlSettingsDB"); });
  p.Add<SmtpQueue>("pgsqlSmtpQueue", "PostgreSQL smtp queue");
  p.Add<SmtpQueue>("sqliteFilesSmtpQueue", "Sqlite metadata and message files");
  p.Add<MailStorage>("maildirStorage", "Maildir mail storage");
  p.Add<MailStorage>("pgStorage", "PostgreSQL mail storage v2");
  std::string initCtxValue;
  // Copies the value found under "k" while Init runs, which shows that plug-ins receive the
  // caller's context and not a new one. The string is captured by reference and has to outlive the
  // load.
  json->OnInit([&](const Context& c) { initCtxValue = std::any_cast<std::string>(*c.Value("k")); });

  ASSERT_TRUE(LoadPlugins(WithValue(ctx, "k", std::string("root")), p.Factories()));

  const auto pool = plugins::Pool.Get();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->UserDBPluginCount(ctx), 3);
  EXPECT_EQ(pool->MailstoragePluginCount(ctx), 2);
  EXPECT_EQ(pool->SmtpQueuePluginCount(ctx), 2);
  EXPECT_EQ(pool->SettingsDbPluginCount(ctx), 2);
  EXPECT_EQ(pool->MiscPluginCount(ctx), 0);
  // The second argument is the kind: 1 user directory, 2 mail storage, 3 SMTP queue. The names
  // were added in alphabetical order, so these lists do not tell registration order from sorted
  // order.
  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 1).value(),
            (NamesDesc{{"jsonFileUserDB", "JSON File User DB"},
                       {"ldapUserDB", "LDAP User DB"},
                       {"pgsqlUserDB", "PostgreSQL User DB"}}));
  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 2).value(),
            (NamesDesc{{"maildirStorage", "Maildir mail storage"},
                       {"pgStorage", "PostgreSQL mail storage v2"}}));
  EXPECT_EQ(pool->GetPluginNamesDesc(ctx, 3).value(),
            (NamesDesc{{"pgsqlSmtpQueue", "PostgreSQL smtp queue"},
                       {"sqliteFilesSmtpQueue", "Sqlite metadata and message files"}}));
  EXPECT_EQ(pool->Get(ctx, "sqliteSettingsDB", 4).value(), sqlite);
  EXPECT_EQ(pool->Get(ctx, "jsonFileUserDB", 1).value(), json);

  // Three user directories, two queues and two mail storages came through Add: 3 + 2 + 2 = 7. The
  // two settings stores are outside this count.
  EXPECT_EQ(p.InitRuns(), 7);
  EXPECT_EQ(sqlite->Calls().back().Op, "Init");
  EXPECT_EQ(initCtxValue, "root");
}

TEST_F(LoadPluginsTest, FirstKindWithoutPluginsFailsInFixedOrderAndNothingIsPrepared) {
  struct Case {
    bool userdb, mailstorage, queue, settings;
    Error want;
  };
  // Rows that lack several kinds fix the order of the checks: the first lacks a user directory and
  // a settings store, and the user directory error must win.
  const std::vector<Case> cases = {
      {false, true, true, false, errs::ErrPluginsUserDBNotLoadedAny},
      {false, false, false, false, errs::ErrPluginsUserDBNotLoadedAny},
      {true, false, false, true, errs::ErrPluginsMailstorageNotLoadedAny},
      {true, true, false, false, errs::ErrPluginsSmtpQueueNotLoadedAny},
      {true, true, true, false, errs::ErrPluginsSettingsDbNotLoadedAny},
  };
  for (const auto& c : cases) {
    Plugins p;
    if (c.userdb) p.Add<UserDB>("u");
    if (c.mailstorage) p.Add<MailStorage>("m");
    if (c.queue) p.Add<SmtpQueue>("q");
    // Made in every row, even when it is not added, so the check of its calls below needs no
    // branch.
    auto store = std::make_shared<Store>("s");
    if (c.settings) p.AddFactory([store] { return store; });

    // Each row gets a new registry in place of the one the row before left in Pool, so the counts
    // do not add up across rows.
    const auto st = LoadPlugins(ctx, p.Factories());
    ASSERT_FALSE(st) << c.want.Message();
    // The shared value itself, with no trace line.
    EXPECT_EQ(st.error(), c.want);
    EXPECT_EQ(p.InitRuns(), 0) << c.want.Message();
    for (const auto& call : store->Calls()) EXPECT_NE(call.Op, "Init");
    // The registry stays set with what was registered.
    ASSERT_TRUE(plugins::Pool.Get());
    EXPECT_EQ(plugins::Pool.Get()->UserDBPluginCount(ctx), c.userdb ? 1 : 0);
  }
  EXPECT_EQ(errs::ErrPluginsUserDBNotLoadedAny.Message(), "no userdb plugins loaded");
  EXPECT_EQ(errs::ErrPluginsMailstorageNotLoadedAny.Message(), "no mailstorage plugins loaded");
  EXPECT_EQ(errs::ErrPluginsSmtpQueueNotLoadedAny.Message(), "no smtp queue plugins loaded");
  EXPECT_EQ(errs::ErrPluginsSettingsDbNotLoadedAny.Message(), "no settings db plugins loaded");
}

TEST_F(LoadPluginsTest, PluginsThatCannotBeRegisteredAreLeftOutWithADebugLine) {
  JournalCapture journal;
  Plugins p;
  p.Add<UserDB>("u");
  p.Add<UserDB>("nameless")->SetNameError(NewError("no name"));
  p.Add<UserDB>("kindless")->SetPTypeError(NewError("no kind"));
  // The number 7 lies outside the four kinds, while GetPType itself succeeds, so this plug-in gets
  // as far as the registry.
  p.Add<UserDB>("kind7")->SetReportedPType(7);
  // Reports kind 2 but is a user directory: the registry refuses it.
  p.Add<UserDB>("liar")->SetReportedPType(2);
  p.AddFactory([] { return nullptr; });
  p.Add<MailStorage>("m");
  p.Add<SmtpQueue>("q");
  p.AddFactory([] { return std::make_shared<Store>("s"); });

  ASSERT_TRUE(LoadPlugins(ctx, p.Factories()));
  const auto pool = plugins::Pool.Get();
  EXPECT_EQ(pool->UserDBPluginCount(ctx), 1);
  EXPECT_EQ(pool->MailstoragePluginCount(ctx), 1);
  EXPECT_FALSE(pool->Get(ctx, "liar", 2));
  EXPECT_FALSE(pool->Get(ctx, "kind7", 7));

  const auto lines = journal.Lines();
  // Five entries are left out but four lines are expected: "kind7" and "liar" together account for
  // one, the unsupported interface.
  ASSERT_EQ(lines.size(), 4u);
  // The doubled backslash matches a literal backslash and n, as the journal line holds the error's
  // line breaks in escaped form. The prefix match leaves the rest of the trace open.
  EXPECT_THAT(lines[0], StartsWith("[DEBUG] no name \\n\\nTRACE: \\n"));
  EXPECT_THAT(lines[1], StartsWith("[DEBUG] no kind \\n\\nTRACE: \\n"));
  EXPECT_THAT(lines[2], StartsWith("[DEBUG] unsupported plugin interface \\n\\nTRACE: \\n"));
  EXPECT_THAT(lines[3], StartsWith("[DEBUG] plugin factory made no object \\n\\nTRACE: \\n"));
  // Left-out plug-ins are not prepared; the registered ones are.
  EXPECT_EQ(p.InitRuns(), 3);
}

TEST_F(LoadPluginsTest, ASecondLoadReplacesTheRegistryWithNewObjects) {
  Plugins p;
  // These factories make a new object per call, unlike those of Add, so the two loads can be told
  // apart by pointer.
  p.AddFactory([] { return std::make_shared<UserDB>("u"); });
  p.AddFactory([] { return std::make_shared<MailStorage>("m"); });
  p.AddFactory([] { return std::make_shared<SmtpQueue>("q"); });
  p.AddFactory([] { return std::make_shared<Store>("s"); });
  ASSERT_TRUE(LoadPlugins(ctx, p.Factories()));
  // Holding the first registry and its plug-in keeps both alive, so the second load cannot reuse
  // their addresses and the pointer comparisons stay meaningful.
  const auto first = plugins::Pool.Get();
  const auto firstU = first->Get(ctx, "u", 1).value();
  ASSERT_TRUE(LoadPlugins(ctx, p.Factories()));
  const auto second = plugins::Pool.Get();
  EXPECT_NE(first, second);
  EXPECT_NE(second->Get(ctx, "u", 1).value(), firstU);
  // One and not two: the second registry started empty.
  EXPECT_EQ(second->UserDBPluginCount(ctx), 1);
}

}  // namespace
}  // namespace vesk::loader
