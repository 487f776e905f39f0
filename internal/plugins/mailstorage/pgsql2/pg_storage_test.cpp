/*
 * Checks the PostgreSQL mail storage plugin through its public calls, first against an in-memory
 * settings store and then against a SQLite and PostgreSQL pair. The first fixture makes its store
 * the active one, so the plugin finds it without being handed it, and the recorded calls show
 * whether settings were touched. The second fixture switches the active store with Settings.Set,
 * which has to come before the plugin call it is meant for. In the first group only the connection
 * check needs a running PostgreSQL.
 */
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/storepair/read_typed.hpp"
#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
using settingsdb::Settings;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Strings = std::vector<std::string>;

// The list of configured domains sits beside the per-domain keys, which have the domain's name in
// place of mailDomains.
const std::string listKey = sdbPluginRoot + "|mailDomains";

// Strips the trace wrapping so that a test can compare the bare message; tests that care about the
// wrapping ask IsTracedError.
std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

// Member order matters: active is built from store, and both outlive storage, because members are
// destroyed in reverse order. Each test gets a fresh fixture, so no settings or recorded calls
// carry over.
class PgStorageTest : public ::testing::Test {
protected:
  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  pgStorage storage;
};

TEST_F(PgStorageTest, IdentityAndFixedAnswers) {
  EXPECT_EQ(storage.GetName(ctx), "pgStorage");
  EXPECT_EQ(storage.GetPType(ctx), 2);
  EXPECT_EQ(storage.GetDesc(ctx), "PostgreSQL mail storage v2");
  EXPECT_EQ(sdbPluginRoot, "plugins|2|pgStorage");
  EXPECT_TRUE(storage.SupportsCalsFeatures());
  EXPECT_TRUE(storage.HaveSharedFolders());
  EXPECT_EQ(Text(storage.Do(ctx, "anything", {}).error()), "deprecated");
  EXPECT_TRUE(trace::IsTracedError(storage.Do(ctx, "", {}).error()));
}

TEST_F(PgStorageTest, InitOpensNothingAndItsLoopsEndWithItsContext) {
  auto [initCtx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(storage.Init(initCtx));
  // Init may start its loops but must not read or write settings, which the empty call record
  // shows.
  EXPECT_TRUE(store->Calls().empty());
  cancel();
  // The object is destroyed after the loops ended; a second Init after that starts them again.
  pgStorage again;
  EXPECT_TRUE(again.Init(ctx));
}

TEST_F(PgStorageTest, TheObjectsPrefixIsThatOfTheTrimmedLowerCasedAddress) {
  // printf '%s' ivan.petrov@example.com | sha1sum
  EXPECT_EQ(storage.GetPrefix("ivan.petrov@example.com"),
            "d5158d2f1fa1cb8c94125e2545a9bc6b230e0609");
  // Outer spaces and capitals must not change the digest, or one mailbox typed in two ways would
  // lead to different objects.
  EXPECT_EQ(storage.GetPrefix(" Ivan.Petrov@EXAMPLE.com "),
            "d5158d2f1fa1cb8c94125e2545a9bc6b230e0609");
}

// The record is type-erased, so a wrong type shows only at run time. It has to be noticed before
// the first write, otherwise a refused record could leave a half-written domain.
TEST_F(PgStorageTest, RecordsOfAnotherTypeAreRefusedAndNothingIsWritten) {
  const base::SettingsRecord wrong = MaildirParams{};
  const auto set = storage.SetSettings(ctx, "example.com", wrong);
  ASSERT_FALSE(set);
  EXPECT_EQ(Text(set.error()), "pgStorage settings record is not a StorageParams");
  EXPECT_TRUE(store->Calls().empty());
  EXPECT_EQ(Text(storage.CheckSettings(ctx, base::SettingsRecord(42)).error()),
            "pgStorage settings record is not a StorageParams");
}

TEST_F(PgStorageTest, CheckSettingsProbesTheMainStorageOnly) {
  // Without a server the test ends here with none of its expectations checked.
  if (!testsupport::pgtest::RequireServer()) return;
  auto db = testsupport::pgtest::TempDatabase::Create("vesk_pg_storage_check");
  ASSERT_TRUE(db) << db.error().Message();
  const auto& s = db->GetServer();
  auto record = std::any_cast<StorageParams>(*storage.GetEmptySettings(ctx));
  record.Host = s.host;
  record.Port = s.port;
  record.MboxesDb = db->Name();
  record.User = s.user;
  record.Pass = s.password;
  // A further storage that nothing answers for.
  record.MultiStorageConnects->push_back(MultiStorageParams{
      .AccessKey = "KeyB", .Host = s.host, .Port = s.port, .MboxesDb = db->Name() + "_missing",
      .User = s.user, .Pass = s.password, .MaxConn = 1, .MailboxDistributionPattern = "*"});
  // The further storage names a database ending in _missing, so success means that it was not
  // tried. The empty call record shows that the check works from the record passed in, not from
  // stored settings.
  const auto st = storage.CheckSettings(ctx, record);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(store->Calls().empty());

  // Now the main storage itself names a database that was not created, and the server's own
  // wording has to survive in the traced error.
  record.MboxesDb = db->Name() + "_missing";
  const auto missing = storage.CheckSettings(ctx, record);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(trace::IsTracedError(missing.error()));
  EXPECT_THAT(missing.error().Message(), HasSubstr("does not exist"));
}

TEST_F(PgStorageTest, TheCheckSettingsBlockIsTheCheckButtonsRow) {
  auto block = storage.GetCheckSettingsBlock(ctx);
  ASSERT_TRUE(block);
  std::string html;
  // The elements are joined with nothing between them, so the line breaks and indentation in the
  // expected text are their own.
  for (const auto& el : *block) html += el->Html(0);
  EXPECT_EQ(html,
            "<tr>\n"
            "    <td>\n"
            "\n"
            "    </td>\n"
            "    <td>\n"
            "        <button class=\"btn btn-outline-success btn-block\" onclick=\""
            "(function(btn){var form=document.getElementById(&#39;form&#39;);"
            "var old=form.querySelector(&#39;[name=action]&#39;);if(old){old.remove();}"
            "var action=document.createElement(&#39;input&#39;);action.type=&#39;hidden&#39;;"
            "action.name=&#39;action&#39;;action.value=&#39;mailstor_check&#39;;form.appendChild(action);"
            "form.submit();})(this)\">Проверить подключение</button>\n"
            "    </td>\n"
            "</tr>");
}

TEST_F(PgStorageTest, SettingsGoThroughTheDomainRecord) {
  auto empty = storage.GetEmptySettings(ctx);
  ASSERT_TRUE(empty);
  auto params = std::any_cast<StorageParams>(*empty);
  EXPECT_EQ(params.Host, "localhost");
  EXPECT_THAT(params.AccessKey, MatchesRegex("[A-Za-z]{8}"));
  // 80 survives the round trip; a 0 would not, as it reads back as 90.
  params.QuotaNotifyThreshold = 80;
  // Written as Example.com and read as example.com, because the domain's case must not matter.
  // Saving also raises the not-ready flag, which is expected below without a separate write.
  ASSERT_TRUE(storage.SetSettings(ctx, "Example.com", params));
  EXPECT_EQ(std::any_cast<StorageParams>(*storage.GetSettings(ctx, "example.com")), params);
  EXPECT_TRUE(storage.StorageNotReady(ctx, "example.com"));

  // Once the domain is deleted, reading and deleting fail with different messages, while the
  // not-ready flag simply falls back to false.
  ASSERT_TRUE(storage.DelSettings(ctx, "example.com"));
  EXPECT_EQ(Text(storage.GetSettings(ctx, "example.com").error()), "unknown domain");
  EXPECT_EQ(Text(storage.DelSettings(ctx, "example.com").error()), "no such mail domain");
  EXPECT_FALSE(storage.StorageNotReady(ctx, "example.com"));
}

TEST_F(PgStorageTest, StorageNotReadyReadsFalseWhenTheStoreFails) {
  // The flag is stored as true and read once before the fault is set, so the later false comes
  // from the failing store and not from a missing key.
  ASSERT_TRUE(store->SetBool(ctx, sdbPluginRoot + "|example.com|StorageNotReady", true));
  EXPECT_TRUE(storage.StorageNotReady(ctx, "example.com"));
  store->SetFault([](std::string_view, std::string_view) { return NewError("down"); });
  EXPECT_FALSE(storage.StorageNotReady(ctx, "example.com"));
}

// A domain's settings carried from a SQLite store to a PostgreSQL store the way the migration
// command does: GetSettings with the source active, SetSettings with the target active.
class PgStorageCopyTest : public testsupport::storepair::SettingsStoresTest {
protected:
  pgStorage storage;
};

// Every per-domain key, with its type: "s" string, "i" integer, "b" boolean.
const std::vector<std::pair<std::string, char>> kDomainKeys = {
    {"AccessKey", 's'},
    {"Archive", 's'},
    {"DefaultUserQuota", 'i'},
    {"Drafts", 's'},
    {"Host", 's'},
    {"Junk", 's'},
    {"MailboxDistributionPattern", 's'},
    {"MaxConn", 'i'},
    {"MboxesDb", 's'},
    {"MultiStorageConnects", 's'},
    {"Pass", 's'},
    {"Port", 'i'},
    {"QuotaNotifyThreshold", 'i'},
    {"Recovery", 's'},
    {"RecoveryEnabled", 'b'},
    {"Sent", 's'},
    {"SharedRoot", 's'},
    {"SmartHost|Host", 's'},
    {"SmartHost|Pass", 's'},
    {"SmartHost|Port", 'i'},
    {"SmartHost|User", 's'},
    {"StorageNotReady", 'b'},
    {"Trash", 's'},
    {"TrashAdditionalQuota", 'i'},
    {"User", 's'},
};

// One plugin object serves both stores, and the last Settings.Set decides which. The steps are:
// write to the source, read from it, write that record to the target, read it back, then compare
// key by key.
TEST_F(PgStorageCopyTest, ADomainCopiedFromSQLiteToPostgreSQLReadsBackEqual) {
  const std::string domain = "example.com";
  const std::string prefix = sdbPluginRoot + "|" + domain + "|";

  // The source: a record as the settings pages write it, then three quirks of older data: no
  // access key, a threshold of 0 and a relay password stored without a relay user.
  Settings.Set(source);
  auto written = std::any_cast<StorageParams>(*storage.GetEmptySettings(ctx));
  written.Pass = "db-secret";
  written.MultiStorageConnects->push_back(
      MultiStorageParams{.AccessKey = "KeyB",
                         .Host = "db2",
                         .Port = 5433,
                         .MboxesDb = "mail2",
                         .User = "u2",
                         .Pass = "p2",
                         .MaxConn = 5,
                         .MailboxDistributionPattern = "^[n-z]"});
  written.SmartHost =
      types::SmartHost{.Host = "relay.example.com", .Port = 587, .User = "", .Pass = ""};
  // The quirks go in by direct writes after this save, since SetSettings drops a relay password
  // that has no user.
  ASSERT_TRUE(storage.SetSettings(ctx, domain, written));
  ASSERT_TRUE(source->SetString(ctx, prefix + "AccessKey", ""));
  ASSERT_TRUE(source->SetInt(ctx, prefix + "QuotaNotifyThreshold", 0));
  ASSERT_TRUE(source->SetString(ctx, prefix + "SmartHost|Pass", "orphan"));
  // This second domain exists in the source only. The target's list later holds just example.com,
  // which shows that one domain is copied and not the whole store.
  ASSERT_TRUE(storage.SetSettings(ctx, "other.org", written));

  auto read = storage.GetSettings(ctx, domain);
  ASSERT_TRUE(read) << read.error().Message();
  const auto record = std::any_cast<StorageParams>(*read);
  // Change 1: a missing access key is made and stored in the source as well.
  EXPECT_THAT(record.AccessKey, MatchesRegex("[A-Za-z]{8}"));
  // Text fills the second value column and leaves the first NULL. In the target the same value
  // appears in braces, as a one-element array.
  EXPECT_EQ(sourceRows(prefix + "AccessKey"),
            Strings{prefix + "AccessKey/NULL/" + record.AccessKey});
  // Change 2: a threshold of 0 reads as 90.
  EXPECT_EQ(record.QuotaNotifyThreshold, 90);
  EXPECT_EQ(
      record.SmartHost,
      (types::SmartHost{.Host = "relay.example.com", .Port = 587, .User = "", .Pass = "orphan"}));

  Settings.Set(target);
  ASSERT_TRUE(storage.SetSettings(ctx, domain, *read));
  EXPECT_EQ(targetRows(listKey), Strings{listKey + "/NULL/{example.com}"});
  // The comparison is ordered, so kDomainKeys has to stay in the order in which TargetKeys returns
  // the rows. Of its 25 names 23 are expected here.
  Strings want;
  for (const auto& [name, type] : kDomainKeys) {
    // Change 3: the relay password without a relay user is not written.
    if (name != "SmartHost|User" && name != "SmartHost|Pass") want.push_back(prefix + name);
  }
  EXPECT_EQ(TargetKeys(prefix), want);
  EXPECT_EQ(targetRows(prefix + "AccessKey"),
            Strings{prefix + "AccessKey/NULL/{" + record.AccessKey + "}"});
  EXPECT_EQ(targetRows(prefix + "QuotaNotifyThreshold"),
            Strings{prefix + "QuotaNotifyThreshold/{90}/NULL"});
  EXPECT_EQ(targetRows(prefix + "Pass"), Strings{prefix + "Pass/NULL/{db-secret}"});
  // The further storages are kept as one JSON text and compared exactly, so field order counts and
  // the two numbers carry no quotes.
  EXPECT_EQ(target->GetString(ctx, prefix + "MultiStorageConnects"),
            R"([{"AccessKey":"KeyB","Host":"db2","Port":5433,"MboxesDb":"mail2","User":"u2",)"
            R"("Pass":"p2","MaxConn":5,"MailboxDistributionPattern":"^[n-z]"}])");

  auto back = storage.GetSettings(ctx, domain);
  ASSERT_TRUE(back) << back.error().Message();
  // The record read from the source still holds the relay password orphan, which the target did
  // not get, so it is blanked before the comparison.
  StorageParams expected = record;
  expected.SmartHost->Pass = "";
  EXPECT_EQ(std::any_cast<StorageParams>(*back), expected);

  // Key by key, the stores agree but for the three changes.
  for (const auto& [name, type] : kDomainKeys) {
    const std::string key = prefix + name;
    // The access key needs no exception: it was emptied in the source, but GetSettings stored the
    // generated one there before the copy. The threshold does, because the source was set to 0
    // while the target got 90.
    std::string fromSource = testsupport::storepair::ReadTyped(*source, key, type);
    if (name == "QuotaNotifyThreshold") fromSource = "90";
    if (name == "SmartHost|Pass") fromSource = "";
    EXPECT_EQ(testsupport::storepair::ReadTyped(*target, key, type), fromSource) << name;
  }
}

TEST_F(PgStorageCopyTest, DelSettingsRemovesExactlyTheDomainsDeletableKeys) {
  Settings.Set(target);
  auto record = std::any_cast<StorageParams>(*storage.GetEmptySettings(ctx));
  // With relay user and password both set, all 25 keys are written, as the size check below
  // confirms. An empty user would leave two of them out of the deletion check.
  record.SmartHost = types::SmartHost{.Host = "relay", .Port = 25, .User = "u", .Pass = "p"};
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", record));
  ASSERT_TRUE(storage.SetSettings(ctx, "other.org", record));
  const std::string otherPrefix = sdbPluginRoot + "|other.org|";
  const Strings otherKeys = TargetKeys(otherPrefix);
  ASSERT_EQ(otherKeys.size(), kDomainKeys.size());

  ASSERT_TRUE(storage.DelSettings(ctx, "example.com"));
  const std::string prefix = sdbPluginRoot + "|example.com|";
  // 20 of the 25 keys go and these five stay under the domain's prefix, while its name leaves the
  // domain list.
  EXPECT_EQ(TargetKeys(prefix),
            (Strings{prefix + "AccessKey", prefix + "MailboxDistributionPattern",
                     prefix + "MultiStorageConnects", prefix + "QuotaNotifyThreshold",
                     prefix + "SharedRoot"}));
  // Both domains share the plugin's root, so the neighbour's keys and its place in the list must
  // come through unchanged.
  EXPECT_EQ(TargetKeys(otherPrefix), otherKeys);
  EXPECT_EQ(targetRows(listKey), Strings{listKey + "/NULL/{other.org}"});
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
