/*
 * Runs the settings functions against an in-memory store that records the calls it receives, and
 * checks both the stored values and the exact order of calls. The fixture makes its store the
 * active one, so the functions under test and the direct reads and writes in the tests meet in the
 * same data. Most cases start from one full record written by Set, then read, change or delete it.
 * The order of calls matters as well as the result, because the operations run without a
 * transaction and a failure leaves the earlier writes in place.
 */
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::testsupport::memsettings {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Call. A failed comparison then shows entries such as "SetInt(<key>)".
void PrintTo(const Call& c, std::ostream* os) { *os << c.Op << "(" << c.Key << ")"; }
}  // namespace vesk::testsupport::memsettings

namespace vesk::plugins::mailstorage::pgsql2::settings {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Strings = std::vector<std::string>;

// First part of each key in these tests; Key and ListKey add the rest.
constexpr std::string_view kRoot = "plugins|2|pgStorage";

// A record with every field set to a value unlike the defaults.
StorageParams FullRecord() {
  // The round-trip test compares this record as a whole, so its values have to survive a write and
  // a read. The threshold is 75 because a stored 0 would come back as 90, and the map names all
  // seven folder roles because a read returns an entry for each of them, empty when unset.
  return StorageParams{
      .AccessKey = "MainKeyA",
      .MailboxDistributionPattern = "^[a-m]",
      .Host = "db1.example.com",
      .Port = 5433,
      .MboxesDb = "mail",
      .User = "mailer",
      .Pass = "s3cret",
      .MaxConn = 25,
      .IMAPDefaultFolders = {{"Archive", "Archiv"},
                             {"Drafts", "Entwürfe"},
                             {"Junk", "Spam"},
                             {"Sent", "Gesendet"},
                             {"Trash", "Papierkorb"},
                             {"Recovery", "Wiederherstellung"},
                             {"SharedRoot", "Geteilt"}},
      .RecoveryEnabled = true,
      .SmartHost =
          types::SmartHost{
              .Host = "relay.example.com", .Port = 587, .User = "relay", .Pass = "relaypw"},
      .DefaultUserQuota = 1024,
      .TrashAdditionalQuota = 7,
      .QuotaNotifyThreshold = 75,
      .MultiStorageConnects =
          std::vector<MultiStorageParams>{{.AccessKey = "KeyB",
                                           .Host = "db2",
                                           .Port = 5434,
                                           .MboxesDb = "mail2",
                                           .User = "u2",
                                           .Pass = "p2",
                                           .MaxConn = 5,
                                           .MailboxDistributionPattern = "^[n-z]"}},
      .StorageNotReady = false,
  };
}

// These 20 names and the 5 in kKeptKeys together are the 25 keys that Set writes. A key added to
// the record belongs in one of the two lists, depending on whether Del removes it.
const Strings kDeletedKeys = {"Host",
                              "Port",
                              "MboxesDb",
                              "User",
                              "Pass",
                              "MaxConn",
                              "Archive",
                              "Drafts",
                              "Junk",
                              "Sent",
                              "Trash",
                              "Recovery",
                              "RecoveryEnabled",
                              "SmartHost|Host",
                              "SmartHost|Port",
                              "SmartHost|User",
                              "SmartHost|Pass",
                              "DefaultUserQuota",
                              "TrashAdditionalQuota",
                              "StorageNotReady"};
// SharedRoot stands here although it is written in the same loop as the six other folder roles,
// which Del does remove.
const Strings kKeptKeys = {"SharedRoot", "QuotaNotifyThreshold", "AccessKey",
                           "MailboxDistributionPattern", "MultiStorageConnects"};

// GoogleTest builds a new fixture for each test, so every test starts with its own store and none
// sees another's keys.
class PgSettingsTest : public ::testing::Test {
protected:
  // Key("Port") gives "plugins|2|pgStorage|example.com|Port". The domain goes in exactly as
  // passed, without lower-casing, so a test can also ask whether something was stored under
  // another spelling.
  static std::string Key(std::string_view name, std::string_view domain = "example.com") {
    return std::string(kRoot) + "|" + std::string(domain) + "|" + std::string(name);
  }
  static std::string ListKey() { return std::string(kRoot) + "|mailDomains"; }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Declared after the store because its initialiser uses it: members are built in the order of
  // declaration and destroyed in reverse, so the scope ends while the fixture still holds the
  // store.
  ScopedActive active{store};
};

TEST_F(PgSettingsTest, EmptyParamsHoldTheDefaultsAndANewAccessKeyEachTime) {
  StorageParams a = EmptyParams();
  StorageParams b = EmptyParams();
  // MatchesRegex has to match the whole text, so this demands exactly eight ASCII letters.
  EXPECT_THAT(a.AccessKey, MatchesRegex("[A-Za-z]{8}"));
  EXPECT_THAT(b.AccessKey, MatchesRegex("[A-Za-z]{8}"));
  EXPECT_NE(a.AccessKey, b.AccessKey);
  // The generated keys differ by design; blanking both lets the remaining fields be compared as
  // whole records.
  a.AccessKey = b.AccessKey = "";
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (StorageParams{.AccessKey = "",
                              .MailboxDistributionPattern = "*",
                              .Host = "localhost",
                              .Port = 5432,
                              .MboxesDb = "vesk_mailboxes",
                              .User = "vesk",
                              .Pass = "",
                              .MaxConn = 40,
                              .IMAPDefaultFolders = {{"Archive", "Архив"},
                                                     {"Drafts", "Черновики"},
                                                     {"Junk", "Спам"},
                                                     {"Sent", "Отправленные"},
                                                     {"Trash", "Корзина"},
                                                     {"Recovery", "__RECOVERY__"},
                                                     {"SharedRoot", "Общие папки"}},
                              .RecoveryEnabled = false,
                              .SmartHost = std::nullopt,
                              .DefaultUserQuota = 51200,
                              .TrashAdditionalQuota = 100,
                              .QuotaNotifyThreshold = 90,
                              .MultiStorageConnects = std::vector<MultiStorageParams>{},
                              .StorageNotReady = true}));
}

TEST_F(PgSettingsTest, SetWritesEveryKeyInOrderUnderTheLowerCasedDomain) {
  ASSERT_TRUE(Set(ctx, kRoot, "Example.COM", FullRecord()));
  // The domain was passed as "Example.COM", yet the expected keys carry "example.com". The list
  // calls come first, then the folder roles in the order of kFolderRoles and the four smart host
  // keys one after the other.
  const std::vector<Call> want = {
      {"StrListContains", ListKey()},
      {"StrListAppend", ListKey()},
      {"SetString", Key("Host")},
      {"SetInt", Key("Port")},
      {"SetString", Key("MboxesDb")},
      {"SetString", Key("User")},
      {"SetString", Key("Pass")},
      {"SetInt", Key("MaxConn")},
      {"SetString", Key("Archive")},
      {"SetString", Key("Drafts")},
      {"SetString", Key("Junk")},
      {"SetString", Key("Sent")},
      {"SetString", Key("Trash")},
      {"SetString", Key("Recovery")},
      {"SetString", Key("SharedRoot")},
      {"SetString", Key("SmartHost|Host")},
      {"SetInt", Key("SmartHost|Port")},
      {"SetString", Key("SmartHost|User")},
      {"SetString", Key("SmartHost|Pass")},
      {"SetBool", Key("RecoveryEnabled")},
      {"SetInt", Key("DefaultUserQuota")},
      {"SetInt", Key("TrashAdditionalQuota")},
      {"SetInt", Key("QuotaNotifyThreshold")},
      {"SetString", Key("AccessKey")},
      {"SetString", Key("MailboxDistributionPattern")},
      {"SetString", Key("MultiStorageConnects")},
      {"SetBool", Key("StorageNotReady")},
  };
  EXPECT_EQ(store->Calls(), want);
  EXPECT_EQ(store->GetStringList(ctx, ListKey()), Strings{"example.com"});
  EXPECT_EQ(store->GetString(ctx, Key("Pass")), "s3cret");
  EXPECT_EQ(store->GetInt(ctx, Key("SmartHost|Port")), 587);
  // The two raw literals join into one JSON text. The comparison is by exact text, so it also
  // fixes the order of the fields and the absence of spaces.
  EXPECT_EQ(store->GetString(ctx, Key("MultiStorageConnects")),
            R"([{"AccessKey":"KeyB","Host":"db2","Port":5434,"MboxesDb":"mail2","User":"u2",)"
            R"("Pass":"p2","MaxConn":5,"MailboxDistributionPattern":"^[n-z]"}])");

  // A listed domain is not appended twice.
  store->ClearCalls();
  ASSERT_TRUE(Set(ctx, kRoot, "example.com", FullRecord()));
  // Call 0 is the lookup in the list. With the host written as call 1, there is no place left for
  // an append between them.
  EXPECT_EQ(store->Calls().at(1), (Call{"SetString", Key("Host")}));
  EXPECT_EQ(store->GetStringList(ctx, ListKey()), Strings{"example.com"});
}

TEST_F(PgSettingsTest, GetParamsReadsBackWhatSetWroteForEverySpellingOfTheDomain) {
  ASSERT_TRUE(Set(ctx, kRoot, "Example.COM", FullRecord()));
  EXPECT_EQ(GetParams(ctx, kRoot, "example.com"), FullRecord());
  EXPECT_EQ(GetParams(ctx, kRoot, "EXAMPLE.com"), FullRecord());
  // A read that formed its keys from the spelling it was given would find no access key there and
  // store a new one under "EXAMPLE.com". This shows that no such second set of keys came into
  // being.
  EXPECT_FALSE(store->Stored(Key("AccessKey", "EXAMPLE.com")));
}

TEST_F(PgSettingsTest, GetParamsOfAnUnlistedDomainFailsWithUnknownDomain) {
  // The domain has a key but no entry in the list, which shows that the list decides whether a
  // domain is known.
  ASSERT_TRUE(store->SetString(ctx, Key("Host"), "db1"));
  const auto r = GetParams(ctx, kRoot, "example.com");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("unknown domain \n\nTRACE: \n"));
  // The list lookup is the last call, so no parameter was read after the domain was found missing.
  EXPECT_EQ(store->Calls().back(), (Call{"StrListContains", ListKey()}));
}

TEST_F(PgSettingsTest, GetParamsTurnsAZeroThresholdInto90AndUnsetValuesIntoZeroes) {
  ASSERT_TRUE(store->StrListAppend(ctx, ListKey(), "example.com"));
  // Without a stored access key GetParams would generate one, and the comparison with a fixed
  // record could not hold.
  ASSERT_TRUE(store->SetString(ctx, Key("AccessKey"), "KeyA"));
  StorageParams want;
  want.AccessKey = "KeyA";
  for (const auto role : {"Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery", "SharedRoot"}) {
    want.IMAPDefaultFolders[role] = "";
  }
  want.QuotaNotifyThreshold = 90;
  // Makes the list present but empty. An absent list is a different value and would not compare
  // equal.
  want.MultiStorageConnects.emplace();
  EXPECT_EQ(GetParams(ctx, kRoot, "example.com"), want);
}

TEST_F(PgSettingsTest, GetParamsGivesADomainWithoutAccessKeyANewStoredOne) {
  ASSERT_TRUE(store->StrListAppend(ctx, ListKey(), "example.com"));
  // The key is copied into a string because the result it comes from is a temporary that ends with
  // this statement.
  const std::string key = GetParams(ctx, kRoot, "example.com")->AccessKey;
  EXPECT_THAT(key, MatchesRegex("[A-Za-z]{8}"));
  EXPECT_EQ(store->GetString(ctx, Key("AccessKey")), key);
  // The second read returns the same key, so the new one is generated once and then taken from the
  // store.
  EXPECT_EQ(GetParams(ctx, kRoot, "example.com")->AccessKey, key);
}

// Fields not set here keep the defaults of the type, which is what the decoder leaves for names
// missing from the JSON text.
MultiStorageParams Storage(std::string accessKey, std::string host, int64_t port) {
  MultiStorageParams p;
  p.AccessKey = std::move(accessKey);
  p.Host = std::move(host);
  p.Port = port;
  return p;
}

TEST_F(PgSettingsTest, FurtherStoragesDecodeLeniently) {
  ASSERT_TRUE(store->StrListAppend(ctx, ListKey(), "example.com"));
  using List = types::NullableList<MultiStorageParams>;
  // One stored text, the list GetParams makes of it, and the text a following Set writes in its
  // place.
  struct Case {
    std::string stored;
    List read;
    std::string writtenBack;
  };
  // Empty text reads as an empty list, while "null" and undecodable text read as an absent one.
  // Field names match whatever their case and unknown fields are dropped. A value of the wrong
  // type leaves its own field at 0 without stopping the rest: "db3" is still read after the bad
  // port.
  const std::vector<Case> cases = {
      {"", List(std::in_place), "[]"},
      {"[]", List(std::in_place), "[]"},
      {"null", std::nullopt, "null"},
      {"not json", std::nullopt, "null"},
      {R"([{"accesskey":"K2","PORT":6000,"Extra":1}])", List{{Storage("K2", "", 6000)}},
       R"([{"AccessKey":"K2","Host":"","Port":6000,"MboxesDb":"","User":"","Pass":"","MaxConn":0,)"
       R"("MailboxDistributionPattern":""}])"},
      {R"([{"AccessKey":"K3","Port":"wrong","Host":"db3"}])", List{{Storage("K3", "db3", 0)}},
       R"([{"AccessKey":"K3","Host":"db3","Port":0,"MboxesDb":"","User":"","Pass":"","MaxConn":0,)"
       R"("MailboxDistributionPattern":""}])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->SetString(ctx, Key("MultiStorageConnects"), c.stored));
    const auto params = GetParams(ctx, kRoot, "example.com");
    ASSERT_TRUE(params) << c.stored;
    EXPECT_EQ(params->MultiStorageConnects, c.read) << c.stored;
    // Reading and saving a record is not neutral: "not json" is replaced by "null", and "Extra" is
    // gone from the stored text.
    ASSERT_TRUE(Set(ctx, kRoot, "example.com", *params));
    EXPECT_EQ(store->GetString(ctx, Key("MultiStorageConnects")), c.writtenBack) << c.stored;
  }
}

TEST_F(PgSettingsTest, SmartHostWithoutHostDeletesItsKeysAndWithoutUserKeepsTheStoredPair) {
  ASSERT_TRUE(Set(ctx, kRoot, "example.com", FullRecord()));

  StorageParams noUser = FullRecord();
  // With an empty user neither half of the credentials is written, so the password "ignored" must
  // not reach the store.
  noUser.SmartHost =
      types::SmartHost{.Host = "relay2.example.com", .Port = 25, .User = "", .Pass = "ignored"};
  ASSERT_TRUE(Set(ctx, kRoot, "example.com", noUser));
  // Host and port come from the second Set, user and password from the first.
  EXPECT_EQ(BuildSmartHost(ctx, kRoot, "example.com"),
            (types::SmartHost{
                .Host = "relay2.example.com", .Port = 25, .User = "relay", .Pass = "relaypw"}));

  // Two forms of "no relay": no smart host at all, and one with an empty host. The second still
  // carries a port and a user, which must not be stored either.
  for (const auto& smartHost :
       {std::optional<types::SmartHost>(),
        std::optional(types::SmartHost{.Host = "", .Port = 25, .User = "x", .Pass = ""})}) {
    // Writes the four keys again in each round; otherwise the second round would find them already
    // deleted by the first and prove nothing.
    ASSERT_TRUE(Set(ctx, kRoot, "example.com", FullRecord()));
    StorageParams none = FullRecord();
    none.SmartHost = smartHost;
    ASSERT_TRUE(Set(ctx, kRoot, "example.com", none));
    for (const auto name :
         {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"}) {
      EXPECT_FALSE(store->Stored(Key(name))) << name;
    }
    EXPECT_EQ(BuildSmartHost(ctx, kRoot, "example.com"), std::nullopt);
  }
}

TEST_F(PgSettingsTest, DelRemovesTheDomainAndMostOfItsKeys) {
  ASSERT_TRUE(Set(ctx, kRoot, "example.com", FullRecord()));
  ASSERT_TRUE(Set(ctx, kRoot, "other.org", FullRecord()));
  // Every spelling of the domain reaches the keys Set wrote under its lower-cased form.
  ASSERT_TRUE(Del(ctx, kRoot, "Example.COM"));

  EXPECT_EQ(store->GetStringList(ctx, ListKey()), Strings{"other.org"});
  for (const auto& name : kDeletedKeys) EXPECT_FALSE(store->Stored(Key(name))) << name;
  for (const auto& name : kKeptKeys) EXPECT_TRUE(store->Stored(Key(name))) << name;
  // The other domain holds the same key names, so this shows that the deletion stays within one
  // domain.
  for (const auto& name : kDeletedKeys) EXPECT_TRUE(store->Stored(Key(name, "other.org"))) << name;
  EXPECT_THAT(GetParams(ctx, kRoot, "example.com").error().Message(), StartsWith("unknown domain"));

  // A later Set writes every key again, the kept ones from the record.
  StorageParams next = FullRecord();
  next.AccessKey = "";
  next.MultiStorageConnects.reset();
  ASSERT_TRUE(Set(ctx, kRoot, "example.com", next));
  // Read straight from the store, because GetParams would store a new key for a domain without
  // one. Set itself writes the empty key as given.
  EXPECT_EQ(store->GetString(ctx, Key("AccessKey")), "");
  EXPECT_EQ(store->GetString(ctx, Key("MultiStorageConnects")), "null");
  EXPECT_EQ(store->GetString(ctx, Key("Host")), "db1.example.com");
}

TEST_F(PgSettingsTest, DelOfAnUnlistedDomainChangesNothing) {
  ASSERT_TRUE(store->SetString(ctx, Key("Host"), "db1"));
  // Empties the log but keeps the stored values, so the exact list below holds just the calls of
  // Del.
  store->ClearCalls();
  const auto st = Del(ctx, kRoot, "example.com");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("no such mail domain \n\nTRACE: \n"));
  EXPECT_EQ(store->Calls(), (std::vector<Call>{{"StrListContains", ListKey()}}));
}

TEST_F(PgSettingsTest, TheFirstFailedCallEndsTheOperationAndKeepsEarlierWrites) {
  ASSERT_TRUE(Set(ctx, kRoot, "example.com", FullRecord()));
  // Fails whatever operation touches the MaxConn key and puts the operation's name in the message;
  // an empty Error lets the call through. The same fault therefore serves Set, GetParams and Del
  // below.
  store->SetFault([&](std::string_view op, std::string_view key) {
    return key == Key("MaxConn") ? NewError(std::string(op) + " broke") : Error();
  });
  StorageParams changed = FullRecord();
  // Host is written before MaxConn and the quota after it, so the two changes show which writes
  // took place: the host becomes "db9", the quota stays 1024.
  changed.Host = "db9";
  changed.DefaultUserQuota = 1;
  const auto st = Set(ctx, kRoot, "example.com", changed);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("SetInt broke"));
  // The trace added on the way out names the function that failed.
  EXPECT_THAT(st.error().Message(), HasSubstr("settings::Set"));
  EXPECT_EQ(store->GetString(ctx, Key("Host")), "db9");
  EXPECT_EQ(store->GetInt(ctx, Key("DefaultUserQuota")), 1024);

  const auto read = GetParams(ctx, kRoot, "example.com");
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Message(), StartsWith("GetInt broke"));
  // Reading stops at the failed key as well; no later parameter is asked for.
  EXPECT_EQ(store->Calls().back(), (Call{"GetInt", Key("MaxConn")}));
  EXPECT_THAT(Del(ctx, kRoot, "example.com").error().Message(), StartsWith("Del broke"));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::settings
