/*
 * Exercises the Maildir storage plugin at the level of settings keys and real directories. One
 * group of tests runs against an in-memory store that records its calls and can be told to fail,
 * which lets them pin the exact keys, their order and what a broken write leaves behind. A second
 * group runs the writability check in a scratch directory, and a third carries a domain from one
 * SQL store to another. The plugin object is given no store: it works on whichever one is active,
 * so a test must activate the right store before it calls the plugin.
 */
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/storepair/read_typed.hpp"
#include "internal/testsupport/storepair/settings_stores.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::testsupport::memsettings {
// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// of Call. A failed comparison then prints entries such as SetString(key) instead of raw bytes.
void PrintTo(const Call& c, std::ostream* os) { *os << c.Op << "(" << c.Key << ")"; }
}  // namespace vesk::testsupport::memsettings

namespace vesk::plugins::mailstorage::maildir {
namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
using settingsdb::Settings;
using ::testing::StartsWith;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Strings = std::vector<std::string>;
using Folders = std::map<std::string, std::string>;

// Strips the trace that errors gather on their way up, so a test can compare the bare message for
// equality. Tests that call Message() directly see that text as well and match only the start,
// unless the error is expected to carry no trace.
std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

// Key("Junk") gives "plugins|2|maildirStorage|example.com|Junk". An empty name gives the domain's
// prefix with its closing "|", which the copy tests use to list the keys of one domain.
std::string Key(std::string_view name, std::string_view domain = "example.com") {
  return sdbPluginRoot + "|" + std::string(domain) + "|" + std::string(name);
}
// The list is shared by all domains, so its key has no domain part. Membership in it is what makes
// a domain known to GetSettings; stored per-domain keys alone are not enough.
const std::string kListKey = sdbPluginRoot + "|mailDomains";

// A record with every field set to a value unlike the defaults.
MaildirParams FullRecord() {
  // The inbox path is set to a word that must not come back: SetSettings stores a format of its
  // own in that key, and GetSettings leaves the field empty.
  return MaildirParams{
      .IMAPDefaultFolders = {{"Archive", "Archiv"},
                             {"Drafts", "Entwürfe"},
                             {"Junk", "Spam"},
                             {"Sent", "Gesendet"},
                             {"Trash", "Papierkorb"}},
      .MailDirRoot = "/srv/mail",
      .MaildirInboxPath = "ignored",
      .SmartHost =
          types::SmartHost{
              .Host = "relay.example.com", .Port = 587, .User = "relay", .Pass = "relaypw"},
      .DefaultUserQuota = 1024,
      .TrashAdditionalQuota = 7,
      .QuotaNotifyThreshold = 75,
      .StorageNotReady = false,
  };
}

// The record GetSettings gives back for FullRecord.
MaildirParams FullRecordRead() {
  // Starts from the written record and changes the one field that does not survive the round trip,
  // so a new field in FullRecord is expected back unchanged.
  MaildirParams p = FullRecord();
  p.MaildirInboxPath = "";
  return p;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty store, an empty call
// log and no fault set.
class MaildirStorageTest : public ::testing::Test {
protected:
  // A function that returns a value cannot use ASSERT, so a failed read is reported with EXPECT
  // and a default record is returned. The caller's own comparison then usually fails too, but
  // nothing dereferences a missing result.
  MaildirParams Read(std::string_view domain) {
    auto r = storage.GetSettings(ctx, domain);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::any_cast<MaildirParams>(*r) : MaildirParams{};
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Declared after the store because members are initialised in order and this one takes the store
  // pointer. It is also destroyed first.
  ScopedActive active{store};
  maildirStorage storage;
};

// The type number and the name both appear in the key root, so a change to either would make the
// plugin look for existing settings under other keys.
TEST_F(MaildirStorageTest, IdentityAndDefaults) {
  EXPECT_EQ(storage.GetName(ctx), "maildirStorage");
  EXPECT_EQ(storage.GetPType(ctx), 2);
  EXPECT_EQ(storage.GetDesc(ctx), "Maildir mail storage");
  EXPECT_EQ(sdbPluginRoot, "plugins|2|maildirStorage");
  EXPECT_TRUE(storage.Init(ctx));
  // Asking for the identity and running Init must not touch the settings store.
  EXPECT_TRUE(store->Calls().empty());

  // The default record has StorageNotReady set to true, whereas a domain with nothing stored reads
  // as false in PerDomainReaders.
  EXPECT_EQ(std::any_cast<MaildirParams>(*storage.GetEmptySettings(ctx)),
            (MaildirParams{.IMAPDefaultFolders = {{"Archive", "Архив"},
                                                  {"Drafts", "Черновики"},
                                                  {"Junk", "Спам"},
                                                  {"Sent", "Отправленные"},
                                                  {"Trash", "Корзина"}},
                           .MailDirRoot = "/var/mail",
                           .MaildirInboxPath = "",
                           .SmartHost = std::nullopt,
                           .DefaultUserQuota = 51200,
                           .TrashAdditionalQuota = 100,
                           .QuotaNotifyThreshold = 90,
                           .StorageNotReady = true}));
}

// The call passes "Example.COM" while Key builds names with "example.com", so the comparison also
// proves that the domain is lower-cased before any key is made.
TEST_F(MaildirStorageTest, SetSettingsWritesEveryKeyInOrderUnderTheLowerCasedDomain) {
  ASSERT_TRUE(storage.SetSettings(ctx, "Example.COM", FullRecord()));
  // The whole sequence is compared, so an extra, missing or swapped call fails. The domain is
  // listed before its values are written, and the five folder names go in alphabetical order.
  const std::vector<Call> want = {
      {"StrListContains", kListKey},
      {"StrListAppend", kListKey},
      {"SetString", Key("MailDirRoot")},
      {"SetString", Key("Archive")},
      {"SetString", Key("Drafts")},
      {"SetString", Key("Junk")},
      {"SetString", Key("Sent")},
      {"SetString", Key("Trash")},
      {"SetString", Key("SmartHost|Host")},
      {"SetInt", Key("SmartHost|Port")},
      {"SetString", Key("SmartHost|User")},
      {"SetString", Key("SmartHost|Pass")},
      {"SetInt", Key("DefaultUserQuota")},
      {"SetInt", Key("TrashAdditionalQuota")},
      {"SetString", Key("MaildirInboxPath")},
      {"SetInt", Key("QuotaNotifyThreshold")},
      {"SetBool", Key("StorageNotReady")},
  };
  // Compared before the reads below, because the store's log takes in reads as well as writes.
  EXPECT_EQ(store->Calls(), want);
  EXPECT_EQ(store->GetStringList(ctx, kListKey), Strings{"example.com"});
  EXPECT_EQ(store->GetString(ctx, Key("MaildirInboxPath")), "%s/%s/.maildir");
  EXPECT_EQ(store->GetString(ctx, Key("SmartHost|Pass")), "relaypw");
}

// Covers both a plain round trip and the values that reading changes. The second read uses another
// spelling of the domain and must reach the same keys.
TEST_F(MaildirStorageTest, GetSettingsReadsBackWhatWasWrittenButForTheInboxFormat) {
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", FullRecord()));
  EXPECT_EQ(Read("example.com"), FullRecordRead());
  EXPECT_EQ(Read("EXAMPLE.com"), FullRecordRead());

  // Strings come back trimmed, a threshold of 0 as 90, missing folder roles as empty names.
  MaildirParams odd = FullRecord();
  odd.MailDirRoot = "  /srv/mail2 ";
  odd.QuotaNotifyThreshold = 0;
  // The first save stored all five names. This one gives only Sent, and the other four must then
  // read as empty instead of keeping their earlier values.
  odd.IMAPDefaultFolders = {{"Sent", "Sent"}};
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", odd));
  // The 0 is stored as given; the 90 takes its place on reading, not on writing.
  EXPECT_EQ(store->GetInt(ctx, Key("QuotaNotifyThreshold")), 0);
  const MaildirParams back = Read("example.com");
  EXPECT_EQ(back.MailDirRoot, "/srv/mail2");
  EXPECT_EQ(back.QuotaNotifyThreshold, 90);
  EXPECT_EQ(
      back.IMAPDefaultFolders,
      (Folders{{"Archive", ""}, {"Drafts", ""}, {"Junk", ""}, {"Sent", "Sent"}, {"Trash", ""}}));
}

// The host decides whether the relay keys exist at all, and the user decides whether the user and
// password pair is written.
TEST_F(MaildirStorageTest, SmartHostWithoutHostDeletesItsKeysAndWithoutUserKeepsTheStoredPair) {
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", FullRecord()));
  MaildirParams noUser = FullRecord();
  // The password "x" is dropped along with the empty user: host and port change to relay2 and 25,
  // while the stored pair relay and relaypw stays.
  noUser.SmartHost = types::SmartHost{.Host = "relay2", .Port = 25, .User = "", .Pass = "x"};
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", noUser));
  EXPECT_EQ(Read("example.com").SmartHost,
            (types::SmartHost{.Host = "relay2", .Port = 25, .User = "relay", .Pass = "relaypw"}));

  MaildirParams noHost = FullRecord();
  // Port, user and password are filled in on purpose: an empty host outweighs them, and all four
  // keys go, including the pair kept by the save before.
  noHost.SmartHost = types::SmartHost{.Host = "", .Port = 25, .User = "u", .Pass = "p"};
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", noHost));
  EXPECT_EQ(Read("example.com").SmartHost, std::nullopt);
  for (const auto name : {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"}) {
    EXPECT_FALSE(store->Stored(Key(name))) << name;
  }
  // For a listed domain, no relay is a successful empty answer, unlike the "unknown domain" error
  // that an unlisted one gets.
  EXPECT_EQ(storage.GetSmartHost(ctx, "example.com"), std::nullopt);
}

TEST_F(MaildirStorageTest, GetSettingsOfAnUnlistedDomainFailsAndNoPartialRecordIsReturned) {
  // Writes a per-domain key without listing the domain, to show that the list and not the key
  // decides.
  ASSERT_TRUE(store->SetString(ctx, Key("MailDirRoot"), "/srv/mail"));
  EXPECT_THAT(storage.GetSettings(ctx, "example.com").error().Message(),
              StartsWith("unknown domain \n\nTRACE: \n"));

  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", FullRecord()));
  // An empty Error lets the call go through; a filled one becomes its result. Matching on the end
  // of the key makes one setting fail and leaves the others working.
  store->SetFault([](std::string_view op, std::string_view key) {
    return key.ends_with("|DefaultUserQuota") ? NewError(std::string(op) + " broke") : Error();
  });
  store->ClearCalls();
  const auto r = storage.GetSettings(ctx, "example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(Text(r.error()), "GetInt broke");
  // The last recorded call is the failing one, so reading stopped there and no later setting was
  // asked for.
  EXPECT_EQ(store->Calls().back(), (Call{"GetInt", Key("DefaultUserQuota")}));
}

// There is no rollback. Folder names are written in the order Archive, Drafts, Junk, Sent, Trash,
// so a fault on Junk leaves Drafts stored and Sent unwritten.
TEST_F(MaildirStorageTest, AFailedWriteEndsSetSettingsAndKeepsTheKeysBeforeIt) {
  store->SetFault([](std::string_view op, std::string_view key) {
    return key.ends_with("|Junk") ? NewError(std::string(op) + " broke") : Error();
  });
  const auto st = storage.SetSettings(ctx, "example.com", FullRecord());
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "SetString broke");
  EXPECT_EQ(store->GetString(ctx, Key("Drafts")), "Entwürfe");
  EXPECT_FALSE(store->Stored(Key("Sent")));
}

TEST_F(MaildirStorageTest, DelSettingsKeepsOnlyTheThreshold) {
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", FullRecord()));
  ASSERT_TRUE(storage.SetSettings(ctx, "other.org", FullRecord()));
  // Every spelling of the domain reaches the keys SetSettings wrote under its lower-cased form.
  ASSERT_TRUE(storage.DelSettings(ctx, "Example.COM"));

  EXPECT_EQ(store->GetStringList(ctx, kListKey), Strings{"other.org"});
  // These are the 14 per-domain keys besides QuotaNotifyThreshold. Checking other.org in the same
  // loop shows that the deletion does not spill over to a second domain.
  for (const auto name :
       {"MailDirRoot", "Archive", "Drafts", "Junk", "Sent", "Trash", "SmartHost|Host",
        "SmartHost|Port", "SmartHost|User", "SmartHost|Pass", "DefaultUserQuota",
        "TrashAdditionalQuota", "MaildirInboxPath", "StorageNotReady"}) {
    EXPECT_FALSE(store->Stored(Key(name))) << name;
    EXPECT_TRUE(store->Stored(Key(name, "other.org"))) << name;
  }
  // The threshold reader does not require the domain to be listed, so the surviving 75 is still
  // returned, while the quota reader fails on the same domain.
  EXPECT_EQ(storage.GetQuotaThreshold(ctx, "example.com"), 75);
  EXPECT_EQ(Text(storage.GetDefaultQuota(ctx, "example.com").error()), "unknown domain");
}

TEST_F(MaildirStorageTest, DelSettingsOfAnUnlistedDomainFailsPlainAndChangesNothing) {
  ASSERT_TRUE(store->SetString(ctx, Key("MailDirRoot"), "/srv/mail"));
  store->ClearCalls();
  const auto st = storage.DelSettings(ctx, "example.com");
  ASSERT_FALSE(st);
  // Compared without Text, because this error must arrive with no trace attached.
  EXPECT_EQ(st.error().Message(), "no such mail domain");
  // The list lookup is the one call made, so the stray MailDirRoot key stays in place.
  EXPECT_EQ(store->Calls(), (std::vector<Call>{{"StrListContains", kListKey}}));
}

// The readers fall into two kinds for an unlisted domain: both quotas and the smart host fail,
// while the threshold, the ready flag and the folder names fall back to 90, false and empty names.
TEST_F(MaildirStorageTest, PerDomainReaders) {
  EXPECT_EQ(Text(storage.GetDefaultQuota(ctx, "example.com").error()), "unknown domain");
  EXPECT_EQ(Text(storage.GetTrashAdditionalQuota(ctx, "example.com").error()), "unknown domain");
  EXPECT_EQ(Text(storage.GetSmartHost(ctx, "example.com").error()), "unknown domain");
  EXPECT_EQ(storage.GetQuotaThreshold(ctx, "example.com"), 90);
  EXPECT_FALSE(storage.StorageNotReady(ctx, "example.com"));
  EXPECT_EQ(storage.GetSystemFolders(ctx, "example.com"), (Strings{"INBOX", "", "", "", "", ""}));

  auto p = std::any_cast<MaildirParams>(*storage.GetEmptySettings(ctx));
  // No user was ever stored for this domain, so leaving the pair unwritten reads back as an empty
  // user and password.
  p.SmartHost = types::SmartHost{.Host = "relay", .Port = 25, .User = "", .Pass = ""};
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", p));
  EXPECT_EQ(storage.GetDefaultQuota(ctx, "example.com"), 51200);
  EXPECT_EQ(storage.GetTrashAdditionalQuota(ctx, "example.com"), 100);
  EXPECT_EQ(storage.GetSmartHost(ctx, "example.com"),
            (types::SmartHost{.Host = "relay", .Port = 25, .User = "", .Pass = ""}));
  EXPECT_TRUE(storage.StorageNotReady(ctx, "example.com"));
  // The names come back in IMAP's modified UTF-7, although the settings hold them as plain text.
  // INBOX comes first, then Archive, Drafts, Junk, Sent and Trash.
  EXPECT_EQ(storage.GetSystemFolders(ctx, "example.com"),
            (Strings{"INBOX", "&BBAEQARFBDgEMg-", "&BCcENQRABD0EPgQyBDgEOgQ4-", "&BCEEPwQwBDw-",
                     "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "&BBoEPgRABDcEOAQ9BDA-"}));

  store->SetFault(
      [](std::string_view op, std::string_view) { return NewError(std::string(op) + " broke"); });
  // The stored flag is true, yet a failed read gives false. The two readers below pass the store's
  // error on instead.
  EXPECT_FALSE(storage.StorageNotReady(ctx, "example.com"));
  EXPECT_EQ(Text(storage.GetQuotaThreshold(ctx, "example.com").error()), "GetInt broke");
  EXPECT_EQ(Text(storage.GetSystemFolders(ctx, "example.com").error()), "GetString broke");
}

TEST_F(MaildirStorageTest, RecordsOfAnotherTypeAreRefusedAndOtherOperationsAreNotImplemented) {
  // A settings record can hold any type, so the plugin has to check what it was handed. Both entry
  // points refuse a StorageParams before making a store call.
  const base::SettingsRecord wrong = StorageParams{};
  EXPECT_EQ(Text(storage.SetSettings(ctx, "example.com", wrong).error()),
            "maildirStorage settings record is not a MaildirParams");
  EXPECT_EQ(Text(storage.CheckSettings(ctx, wrong).error()),
            "maildirStorage settings record is not a MaildirParams");
  EXPECT_TRUE(store->Calls().empty());

  EXPECT_EQ(storage.GetPrefix("ivan@example.com"), "");
  EXPECT_FALSE(storage.HaveSharedFolders());
}

// An element tree on one line: a tag as its name ("*" after it when compact), its attributes as
// name="value" and its children in braces; a text element in quotes; a group in brackets.
std::string Tree(const pagekit::elements::El& el) {
  namespace pe = pagekit::elements;
  // Joins the children with single spaces and calls Tree again for each. A null child is printed
  // as "null", so it shows up in the comparison instead of crashing the test.
  auto children = [](const std::vector<pe::ElPtr>& elements) {
    std::string out;
    for (const auto& child : elements) out += (out.empty() ? "" : " ") + (child ? Tree(*child) : "null");
    return out;
  };
  if (const auto* tag = dynamic_cast<const pe::htmlTag*>(&el)) {
    std::string out = tag->tag + (tag->compact ? "*" : "");
    for (const auto& [name, value] : tag->attrs) out += " " + name + "=\"" + value + "\"";
    return out + "{" + children(tag->elements) + "}";
  }
  if (const auto* group = dynamic_cast<const pe::tagGroup*>(&el)) return "[" + children(group->elements) + "]";
  // The cast is to a reference, so an element of some fourth kind throws std::bad_cast and fails
  // the test.
  return "\"" + dynamic_cast<const pe::htmlText&>(el).text + "\"";
}

// The row offers the check: an empty cell, then the compact button whose click submits the page's
// form with the action "mailstor_check" in place of the form's own.
TEST_F(MaildirStorageTest, TheCheckSettingsBlockIsTheCheckButtonsRow) {
  const auto block = storage.GetCheckSettingsBlock(ctx);
  ASSERT_TRUE(block);
  // Must stop the test on a wrong size, since front() on an empty block is undefined.
  ASSERT_EQ(block->size(), 1u);
  // The script removes the form's existing action field before it appends its own; with both
  // present the form would submit two values under one name.
  EXPECT_EQ(Tree(*block->front()),
            "tr{td{\"\"} td{button* class=\"btn btn-outline-success btn-block\" onclick=\""
            "(function(btn){var form=document.getElementById('form');"
            "var old=form.querySelector('[name=action]');if(old){old.remove();}"
            "var action=document.createElement('input');action.type='hidden';action.name='action';"
            "action.value='mailstor_check';form.appendChild(action);form.submit();})(this)\""
            "{\"Проверить доступность\"}}}");
  EXPECT_TRUE(store->Calls().empty());
}

// The writability check works on a folder of its own.
class MaildirCheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and a random number keep test runs that share the temporary directory apart.
    dir = fs::temp_directory_path() / ("vesk-maildir-check-" + std::to_string(getpid()) + "-" +
                                       std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Status Check(const std::string& root) {
    MaildirParams p;
    p.MailDirRoot = root;
    return storage.CheckSettings(ctx, p);
  }

  const Context ctx = Context::Background();
  maildirStorage storage;
  fs::path dir;
};

TEST_F(MaildirCheckTest, CreatesTheMissingFoldersAndLeavesNoFile) {
  const fs::path root = dir / "a" / "b";
  // Two levels are missing and the path ends in a slash; the check must cope with both.
  ASSERT_TRUE(Check(root.string() + "/"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The mask 0077 picks the group and other permission bits. Mode 0700 gives 0, while 0755 would
  // leave 0055. The parent "a" is examined to show that intermediate folders are private too.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "made with mode 0700";
  // An existing test file is truncated and removed too.
  std::ofstream(root / "temp.file") << "old";
  ASSERT_TRUE(Check(root.string()));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(MaildirCheckTest, AnEmptyRootIsTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. The result is therefore held and the old
  // directory restored before any ASSERT, which could otherwise return while still inside the
  // folder that TearDown removes.
  fs::current_path(dir);
  const auto st = Check("");
  fs::current_path(before);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(MaildirCheckTest, FailuresNameThePath) {
  // A directory takes the name of the check's test file, so the file cannot be opened for writing.
  fs::create_directories(dir / "temp.file");
  const auto isDir = Check(dir.string());
  ASSERT_FALSE(isDir);
  EXPECT_THAT(isDir.error().Message(),
              StartsWith((dir / "temp.file").string() + " is a directory"));

  std::ofstream(dir / "plain") << "x";
  const auto underFile = Check((dir / "plain" / "sub").string());
  ASSERT_FALSE(underFile);
  // The message names "plain", the component that is in the way, and not the full path that was
  // asked for.
  EXPECT_EQ(Text(underFile.error()), "mkdir " + (dir / "plain").string() + ": Not a directory");
}

// A domain's settings carried from a SQLite store to a PostgreSQL store the way the migration
// command does: GetSettings with the source active, SetSettings with the target active.
class MaildirCopyTest : public testsupport::storepair::SettingsStoresTest {
protected:
  // One object serves both stores, as it follows whichever was last passed to Settings.Set.
  maildirStorage storage;
};

// Every per-domain key in name order, with its type: "s" string, "i" integer, "b" boolean.
const std::vector<std::pair<std::string, char>> kDomainKeys = {
    {"Archive", 's'},
    {"DefaultUserQuota", 'i'},
    {"Drafts", 's'},
    {"Junk", 's'},
    {"MailDirRoot", 's'},
    {"MaildirInboxPath", 's'},
    {"QuotaNotifyThreshold", 'i'},
    {"Sent", 's'},
    {"SmartHost|Host", 's'},
    {"SmartHost|Pass", 's'},
    {"SmartHost|Port", 'i'},
    {"SmartHost|User", 's'},
    {"StorageNotReady", 'b'},
    {"Trash", 's'},
    {"TrashAdditionalQuota", 'i'},
};

TEST_F(MaildirCopyTest, ADomainCopiedFromSQLiteToPostgreSQLReadsBackEqual) {
  // The source: a record as the settings pages write it, then three quirks of older data: another
  // INBOX format, a threshold of 0 and a relay password stored without a relay user.
  Settings.Set(source);
  MaildirParams written = FullRecord();
  written.SmartHost =
      types::SmartHost{.Host = "relay.example.com", .Port = 587, .User = "", .Pass = ""};
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", written));
  // Written straight to the store, because SetSettings would put its own format here. The orphan
  // password below needs the same detour, as SetSettings skips the pair when the user is empty.
  ASSERT_TRUE(source->SetString(ctx, Key("MaildirInboxPath"), "%s/%s/Maildir"));
  ASSERT_TRUE(source->SetInt(ctx, Key("QuotaNotifyThreshold"), 0));
  ASSERT_TRUE(source->SetString(ctx, Key("SmartHost|Pass"), "orphan"));
  // A second domain in the source, which must not turn up in the target's list after the copy.
  ASSERT_TRUE(storage.SetSettings(ctx, "other.org", written));

  auto read = storage.GetSettings(ctx, "example.com");
  ASSERT_TRUE(read) << read.error().Message();
  const auto record = std::any_cast<MaildirParams>(*read);
  EXPECT_EQ(record.MaildirInboxPath, "");
  EXPECT_EQ(record.QuotaNotifyThreshold, 90);
  EXPECT_EQ(
      record.SmartHost,
      (types::SmartHost{.Host = "relay.example.com", .Port = 587, .User = "", .Pass = "orphan"}));

  Settings.Set(target);
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", *read));
  EXPECT_EQ(targetRows(kListKey), Strings{kListKey + "/NULL/{example.com}"});
  Strings want;
  for (const auto& [name, type] : kDomainKeys) {
    // With an empty user neither half of the pair is written, so 13 of the 15 keys are expected.
    // kDomainKeys is in name order, which keeps this list sorted.
    if (name != "SmartHost|User" && name != "SmartHost|Pass") want.push_back(Key(name));
  }
  EXPECT_EQ(TargetKeys(Key("")), want);

  auto back = storage.GetSettings(ctx, "example.com");
  ASSERT_TRUE(back) << back.error().Message();
  MaildirParams expected = record;
  // The password without a user is the one value that the record holds and the target does not.
  expected.SmartHost->Pass = "";
  EXPECT_EQ(std::any_cast<MaildirParams>(*back), expected);

  // Key by key, the stores agree but for the changes the copy makes on purpose:
  // 1. the INBOX format is always the storage's own;
  // 2. a threshold of 0 arrives as 90;
  // 3. a relay password without a relay user is not written.
  for (const auto& [name, type] : kDomainKeys) {
    // A missing string key has to read as empty text here: SmartHost|User is stored on neither
    // side, and SmartHost|Pass is missing from the target.
    std::string fromSource = testsupport::storepair::ReadTyped(*source, Key(name), type);
    if (name == "MaildirInboxPath") fromSource = "%s/%s/.maildir";
    if (name == "QuotaNotifyThreshold") fromSource = "90";
    if (name == "SmartHost|Pass") fromSource = "";
    EXPECT_EQ(testsupport::storepair::ReadTyped(*target, Key(name), type), fromSource) << name;
  }
}

TEST_F(MaildirCopyTest, DelSettingsRemovesExactlyTheDomainsDeletableKeys) {
  Settings.Set(target);
  ASSERT_TRUE(storage.SetSettings(ctx, "example.com", FullRecord()));
  ASSERT_TRUE(storage.SetSettings(ctx, "other.org", FullRecord()));
  const Strings otherKeys = TargetKeys(Key("", "other.org"));
  // Without this size check the later comparison of the other domain's keys could pass with both
  // lists empty.
  ASSERT_EQ(otherKeys.size(), kDomainKeys.size());

  ASSERT_TRUE(storage.DelSettings(ctx, "example.com"));
  EXPECT_EQ(TargetKeys(Key("")), Strings{Key("QuotaNotifyThreshold")});
  EXPECT_EQ(TargetKeys(Key("", "other.org")), otherKeys);
  EXPECT_EQ(targetRows(kListKey), Strings{kListKey + "/NULL/{other.org}"});
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir
