/*
 * Runs the domain lookups and the mailbox forwarders against an in-memory settings store and a
 * fake storage plug-in. The fixture makes the store active and registers the fake under one name;
 * a test then binds domains to plug-in names and calls the lookups, which find both through the
 * process-wide settings and pool. What reached the store or the fake is read back from their
 * recorded calls. Errors are compared by identity, by message and by whether they carry a trace,
 * since the lookups differ in the last.
 */
#include "internal/plugins/mailstorage/lookups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage {
namespace {

namespace trace = common::trace;
using common::errors::ErrPluginsNoSuchPlugin;
using testsupport::fakeplugins::MailboxCall;
using testsupport::fakeplugins::MailStorage;
using testsupport::fakeplugins::ScopedPool;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Strings = std::vector<std::string>;

// The order of the members matters: active is initialized from store, so store has to be declared
// before it.
class MailStorageLookupsTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings::Init();
    // The name and the plug-in type together are the key under which GetPlugin looks, so a domain
    // has to be bound to exactly this name to reach the fake.
    ASSERT_TRUE(pool.registry->Set(ctx, "maildirStorage", base::PTypeMailStorage, storage));
  }

  // Binds the domain to a storage plug-in as the settings pages do.
  void Bind(const std::string& domain, const std::string& plugin) {
    // Listing the domain makes it local; the two strings complete the binding that GetPluginMeta
    // reads. The domain is stored as given, so tests pass it in lower case, the form the lookups
    // search for.
    ASSERT_TRUE(store->StrListAppend(ctx, "MailStorages", domain));
    ASSERT_TRUE(store->SetString(ctx, "MailStorages|" + domain + "|PluginName", plugin));
    ASSERT_TRUE(store->SetString(ctx, "MailStorages|" + domain + "|PluginDesc", plugin + " desc"));
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  ScopedPool pool;
  std::shared_ptr<MailStorage> storage = std::make_shared<MailStorage>("maildirStorage");
};

TEST_F(MailStorageLookupsTest, DomainIsLocalWhenItsLowerCaseFormIsListed) {
  Bind("example.com", "maildirStorage");
  EXPECT_TRUE(DomainIsLocal(ctx, "example.com"));
  EXPECT_TRUE(DomainIsLocal(ctx, "Example.COM"));
  EXPECT_FALSE(DomainIsLocal(ctx, "other.org"));
  EXPECT_FALSE(DomainIsLocal(ctx, ""));
  // From here to the end of the test no store is active, though the binding is still in `store`.
  ScopedActive none(nullptr);
  EXPECT_FALSE(DomainIsLocal(ctx, "example.com"));
}

TEST_F(MailStorageLookupsTest, PluginMetaReadsTheBindingUnderTheLowerCasedDomain) {
  Bind("example.com", "maildirStorage");
  // Drops what Bind did to the store, so that the list below holds the lookup's own reads.
  store->ClearCalls();
  EXPECT_EQ(GetPluginMeta(ctx, "EXAMPLE.com").value(),
            (types::MailStorage{"example.com", "maildirStorage", "maildirStorage desc"}));
  // The exact list also shows that a lookup that succeeds does not fetch the list of domains,
  // which is needed for the failure message alone.
  EXPECT_EQ(store->Calls(), (std::vector<Call>{
                                {"StrListContains", "MailStorages"},
                                {"GetString", "MailStorages|example.com|PluginName"},
                                {"GetString", "MailStorages|example.com|PluginDesc"},
                            }));

  // Listed without its two settings.
  ASSERT_TRUE(store->StrListAppend(ctx, "MailStorages", "bare.org"));
  // Being listed is enough for GetPluginMeta. The empty name causes a failure one step later, when
  // GetPlugin asks the registry for it.
  EXPECT_EQ(GetPluginMeta(ctx, "bare.org").value(), (types::MailStorage{"bare.org", "", ""}));
  const auto plugin = GetPlugin(ctx, "bare.org");
  ASSERT_FALSE(plugin);
  EXPECT_TRUE(Is(plugin.error(), ErrPluginsNoSuchPlugin));
  EXPECT_TRUE(trace::IsTracedError(plugin.error()));
}

TEST_F(MailStorageLookupsTest, UnboundDomainNamesTheListedDomainsOnce) {
  // With nothing listed the join gives no text, so the message ends right after the colon and its
  // space.
  const auto none = GetPluginMeta(ctx, "X.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "No mailstorage for this domain `x.org`. Existing domains: ");

  const Strings listed = {"a.org", "b.org", "a.org"};
  ASSERT_TRUE(store->SetStringList(ctx, "MailStorages", listed));
  // Confirms that the store keeps the duplicate, so the single "a.org" in the message is the
  // lookup's doing.
  ASSERT_EQ(store->GetStringList(ctx, "MailStorages").value(), listed);
  const auto meta = GetPluginMeta(ctx, "X.org");
  ASSERT_FALSE(meta);
  EXPECT_FALSE(trace::IsTracedError(meta.error()));
  EXPECT_EQ(meta.error().Message(),
            "No mailstorage for this domain `x.org`. Existing domains: a.org, b.org");

  // The same failure through GetPlugin gains a trace after the message, so just the start of the
  // text is compared.
  const auto plugin = GetPlugin(ctx, "X.org");
  ASSERT_FALSE(plugin);
  EXPECT_THAT(plugin.error().Message(),
              StartsWith("No mailstorage for this domain `x.org`. Existing domains: a.org, b.org "
                         "\n\nTRACE: \n"));
}

TEST_F(MailStorageLookupsTest, PluginMetaFailures) {
  Bind("example.com", "maildirStorage");
  const Error down = NewError("store down");
  // The fault hits the second of the two reads, so the name has been read by then; an empty Error
  // lets the other calls through.
  store->SetFault([&](std::string_view op, std::string_view key) {
    return op == "GetString" && key == "MailStorages|example.com|PluginDesc" ? down : Error();
  });
  const auto failed = GetPluginMeta(ctx, "example.com");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), down));
  EXPECT_THAT(failed.error().Message(), StartsWith("store down \n\nTRACE: \n"));

  ScopedActive none(nullptr);
  // One of these errors is traced and the other is not, hence the comparison by identity and by
  // the start of the message.
  for (const auto& err : {GetPluginMeta(ctx, "example.com").error(),
                          GetPlugin(ctx, "example.com").error()}) {
    EXPECT_TRUE(Is(err, settingsdb::ErrNoSettingsDB));
    EXPECT_THAT(err.Message(), StartsWith("no settings db"));
  }
}

TEST_F(MailStorageLookupsTest, GetPluginGivesTheRegisteredStorage) {
  Bind("example.com", "maildirStorage");
  // This domain is bound to a name that was never registered: the settings lookup succeeds and the
  // registry lookup fails.
  Bind("other.org", "pgStorage");
  // Compares pointers: the caller gets the registered object itself.
  EXPECT_EQ(GetPlugin(ctx, "Example.com").value(), storage);
  const auto missing = GetPlugin(ctx, "other.org");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrPluginsNoSuchPlugin));
}

TEST_F(MailStorageLookupsTest, ForwardersNameTheMailboxByTheTrimmedLowerCasedAddress) {
  Bind("example.com", "maildirStorage");
  storage->SetAnswers(/*sharedAccess=*/true, /*archived=*/true);
  // The mixed case has to arrive unchanged, since the forwarders normalize the mailbox address and
  // not the grantees.
  const Strings grantees = {"Alice@example.com", "Sales"};

  EXPECT_TRUE(CheckMailboxSharedAccess(ctx, " Bob@Example.COM ", grantees).value());
  EXPECT_TRUE(CheckMailboxSharedAccess(ctx, "bob@example.com", {}).value());
  EXPECT_TRUE(CheckMailboxArchived(ctx, "BOB@example.com").value());
  EXPECT_TRUE(PrepareInbox(ctx, "Bob@EXAMPLE.com"));
  // Four spellings, one with blanks around it, arrive as one mailbox, and the domain argument is
  // lower-cased as well.
  EXPECT_EQ(storage->MailboxCalls(),
            (std::vector<MailboxCall>{
                {"CheckMailboxSharedAccess", "example.com", "bob@example.com", grantees},
                {"CheckMailboxSharedAccess", "example.com", "bob@example.com", {}},
                {"IsMailboxArchived", "example.com", "bob@example.com", {}},
                {"PrepareInbox", "example.com", "bob@example.com", {}},
            }));
}

TEST_F(MailStorageLookupsTest, ForwardersPassTheStoragesAnswer) {
  Bind("example.com", "maildirStorage");
  storage->SetAnswers(/*sharedAccess=*/false, /*archived=*/false);
  EXPECT_FALSE(CheckMailboxSharedAccess(ctx, "bob@example.com", {}).value());
  EXPECT_FALSE(CheckMailboxArchived(ctx, "bob@example.com").value());

  const Error broken = NewError("storage broken");
  // The answers are set to true next to the error, so a forwarder that looked at the answer first
  // would be noticed.
  storage->SetAnswers(true, true, broken);
  // The two checks return the storage's error unchanged, PrepareInbox traced.
  EXPECT_EQ(CheckMailboxSharedAccess(ctx, "bob@example.com", {}).error(), broken);
  EXPECT_EQ(CheckMailboxArchived(ctx, "bob@example.com").error(), broken);
  const auto prepared = PrepareInbox(ctx, "bob@example.com");
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(Is(prepared.error(), broken));
  EXPECT_THAT(prepared.error().Message(), StartsWith("storage broken \n\nTRACE: \n"));
}

TEST_F(MailStorageLookupsTest, MailboxesOfDomainsThatAreNotLocal) {
  Bind("example.com", "maildirStorage");
  // A foreign domain, no domain and an empty domain: PrepareInbox skips each of them with success,
  // while the two checks have to answer and so fail.
  for (const std::string address : {"bob@other.org", "bob", "bob@"}) {
    EXPECT_TRUE(PrepareInbox(ctx, address)) << address;
    for (const auto& err : {CheckMailboxArchived(ctx, address).error(),
                            CheckMailboxSharedAccess(ctx, address, {}).error()}) {
      EXPECT_THAT(err.Message(), StartsWith("No mailstorage for this domain `"));
      EXPECT_TRUE(trace::IsTracedError(err));
    }
  }
  EXPECT_THAT(storage->MailboxCalls(), IsEmpty());

  // The address is of a bound domain this time, so a skip would hide the mailbox that was not
  // prepared.
  ScopedActive none(nullptr);
  const auto noStore = PrepareInbox(ctx, "bob@example.com");
  ASSERT_FALSE(noStore);
  EXPECT_TRUE(Is(noStore.error(), settingsdb::ErrNoSettingsDB));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage
