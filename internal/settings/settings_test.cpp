/*
 * Checks the whole settings model against one table that pairs each handle with the storage key
 * expected for it. The tests loop over that table and use std::visit to pick the calls that fit a
 * handle's type, so a row added there is covered by the binding, round-trip, failure and
 * store-switching tests. In-memory stores stand behind the handles and record the calls made to
 * them. The handles are globals, so Init has to run before the first test, which the fixture sees
 * to.
 */
#include "internal/settings/settings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::settings {
namespace {

namespace noerrors = common::noerrors;
namespace trace = common::trace;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

using Handle = std::variant<const base::Bool*, const base::Int64*, const base::Int64List*,
                            const base::String*, const base::StringList*>;

// One row of the expected model. The key is spelled out here independently of the New functions,
// so a changed spelling on either side shows up as a mismatch.
struct Setting {
  // Label for failure messages only; nothing is looked up by it.
  std::string field;
  // Points into the global groups and owns nothing; the pointer's type also selects the branch
  // taken in each std::visit.
  Handle handle;
  std::string key;
};

// The settings model as the stored data expects it: every handle with its storage key.
std::vector<Setting> Model() {
  // The rows hold addresses of globals, so they show whatever Init last assigned. A new setting
  // needs a row here and both counts of 67 in the first test raised, or it goes unchecked.
  return {
      {"Srv.ServerName", &Srv.ServerName, "ServerName"},
      {"Srv.MsgSizeLimit", &Srv.MsgSizeLimit, "MsgSizeLimit"},
      {"Srv.VarDir", &Srv.VarDir, "Vardir"},
      {"Srv.LocalhostIP", &Srv.LocalhostIP, "LocalhostIP"},
      {"Srv.MigrationMode", &Srv.MigrationMode, "MigrationMode"},
      {"Auth.MasterUserSep", &Auth.MasterUserSep, "MasterUserSep"},
      {"Auth.AllowCrossDomainSharedAccess", &Auth.AllowCrossDomainSharedAccess,
       "AllowCrossDomainSharedAccess"},
      {"Auth.NeedTLS", &Auth.NeedTLS, "AuthNeedTLS"},
      {"Auth.Security.Enable", &Auth.Security.Enable, "AuthSecurity"},
      {"Auth.Security.MaxFailedAuthAttempts", &Auth.Security.MaxFailedAuthAttempts,
       "MaxFailedAuthAttempts"},
      {"Auth.Security.FailedAuthLookupMinutes", &Auth.Security.FailedAuthLookupMinutes,
       "FailedAuthLookupMinutes"},
      {"Auth.Security.BanTimeMinutes", &Auth.Security.BanTimeMinutes, "BanTimeMinutes"},
      {"Auth.Security.FailedAuthWhitelist", &Auth.Security.FailedAuthWhitelist,
       "FailedAuthWhitelist"},
      {"SMTP.ListenIP", &SMTP.ListenIP, "SMTPListenIP"},
      {"SMTP.PlainListenPort", &SMTP.PlainListenPort, "SMTPListenPort"},
      {"SMTP.SslListenPort", &SMTP.SslListenPort, "SMTPSListenPort"},
      {"SMTP.MaxClients", &SMTP.MaxClients, "SMTPMaxClients"},
      {"SMTP.Access.BlackWhiteLists", &SMTP.Access.BlackWhiteLists, "SmtpAcl"},
      {"SMTP.Access.FullAllowedHosts", &SMTP.Access.FullAllowedHosts, "FullallowedHosts"},
      {"SMTP.Access.AllowEmptySenderForFullAllowedHosts",
       &SMTP.Access.AllowEmptySenderForFullAllowedHosts, "AllowEmptySenderForFullallowedHosts"},
      {"SMTP.GreyList.Enable", &SMTP.GreyList.Enable, "CheckGreylist"},
      {"SMTP.GreyList.RecordLifetimeHours", &SMTP.GreyList.RecordLifetimeHours,
       "GreylistRecordLifetimeHours"},
      {"SMTP.GreyList.WhitelistRecordLifetimeHours", &SMTP.GreyList.WhitelistRecordLifetimeHours,
       "WhitelistRecordLifetimeHours"},
      {"SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec",
       &SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec, "CleanExpiredGreyrecordsIntervalSec"},
      {"SMTP.GreyList.SkipDomains", &SMTP.GreyList.SkipDomains, "GreylistSkipDomains"},
      {"SMTP.DNSBL.Enable", &SMTP.DNSBL.Enable, "CheckDnsbl"},
      {"SMTP.DNSBL.ListedAtThreshold", &SMTP.DNSBL.ListedAtThreshold, "DnsblListedAtThreshold"},
      {"SMTP.SPF.BlockSpfFailedSenders", &SMTP.SPF.BlockSpfFailedSenders,
       "BlockSpfFailedSenders"},
      {"SMTP.SPF.AllowSPFNoneOrNeutral", &SMTP.SPF.AllowSPFNoneOrNeutral,
       "AllowSPFNoneOrNeutral"},
      {"Queue.ConcurrentJobs", &Queue.ConcurrentJobs, "QueueConcurrentJobs"},
      {"Queue.JobTtlMinutes", &Queue.JobTtlMinutes, "QueueJobTtlMinutes"},
      {"Queue.RetryStrategy", &Queue.RetryStrategy, "SMTPRetryStrategy"},
      {"Queue.SendMessages.RemoteTLSMinVer", &Queue.SendMessages.RemoteTLSMinVer,
       "RemoteTLSMinVer"},
      {"Queue.SendMessages.UseOnlySecureCiphers", &Queue.SendMessages.UseOnlySecureCiphers,
       "UseOnlySecureCiphers"},
      {"Queue.SendMessages.AllowPlainTransferForDomains",
       &Queue.SendMessages.AllowPlainTransferForDomains, "SmtpAllowPlainForDomains"},
      {"Queue.SendMessages.TimeoutSec", &Queue.SendMessages.TimeoutSec, "QueueSendTimeoutSec"},
      {"LMTP.Delivery", &LMTP.Delivery, "LMTPDelivery"},
      {"LMTP.Host", &LMTP.Host, "LMTPHost"},
      {"LMTP.Port", &LMTP.Port, "LMTPPort"},
      {"IMAP.ListenIP", &IMAP.ListenIP, "IMAPListenIP"},
      {"IMAP.PlainListenPort", &IMAP.PlainListenPort, "IMAPListenPort"},
      {"IMAP.SslListenPort", &IMAP.SslListenPort, "IMAPSListenPort"},
      {"IMAP.MaxClients", &IMAP.MaxClients, "IMAPMaxClients"},
      {"IMAP.PathSep", &IMAP.PathSep, "IMAPPathSep"},
      {"Web.InboxCn", &Web.InboxCn, "WebInboxCn"},
      {"HTTP.PlainPort", &HTTP.PlainPort, "DAVPortHTTP"},
      {"HTTP.SslPort", &HTTP.SslPort, "DAVPortHTTPS"},
      {"SpamAV.MilterScan", &SpamAV.MilterScan, "MilterScan"},
      {"SpamAV.MilterHostPort", &SpamAV.MilterHostPort, "MilterHostPort"},
      {"SpamAV.MilterNetTimeout", &SpamAV.MilterNetTimeout, "MilterNetTimeout"},
      {"SpamAV.SpamScoreMimeHeader", &SpamAV.SpamScoreMimeHeader, "SpamScoreMimeHeader"},
      {"TransportEnc.TLSMinVer", &TransportEnc.TLSMinVer, "SslMinVer"},
      {"TransportEnc.SslCert", &TransportEnc.SslCert, "SslCert"},
      {"TransportEnc.SslKey", &TransportEnc.SslKey, "SslKey"},
      {"System.UserDBProviders", &System.UserDBProviders, "UserDBProviders"},
      {"System.MailStorages", &System.MailStorages, "MailStorages"},
      {"System.SmtpQueue", &System.SmtpQueue, "SmtpQueue"},
      {"Log.ConnOpenClose", &Log.ConnOpenClose, "LogConnOpenClose"},
      {"Reports.AllowNotifyExternalUsers", &Reports.AllowNotifyExternalUsers,
       "AllowNotifyExternalUsers"},
      {"Reports.RetryBeforeNotify", &Reports.RetryBeforeNotify, "RetryBeforeNotify"},
      {"Cals.ShowFromNWeeks", &Cals.ShowFromNWeeks, "ShowFromNWeeks"},
      {"Cals.ShowToNWeeks", &Cals.ShowToNWeeks, "ShowToNWeeks"},
      {"Cals.AllowFreebusy", &Cals.AllowFreebusy, "AllowFreebusy"},
      {"Cals.SenderLP", &Cals.SenderLP, "CalSenderLP"},
      {"Lorvo.HttpPort", &Lorvo.HttpPort, "LorvoHttpPort"},
      {"Lorvo.HttpsPort", &Lorvo.HttpsPort, "LorvoHttpsPort"},
      {"AddressRules.Rules", &AddressRules.Rules, "AddressRules"},
  };
}

// Joins several lambdas into one callable for std::visit. The using declaration brings every
// operator() into one overload set; without it the call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Shares one initialised model among the tests; each test that needs a store makes its own.
class SettingsModelTest : public ::testing::Test {
protected:
  // Runs once before the suite's first test. Without it the handles would still have empty keys
  // and the key comparison would fail on every row.
  static void SetUpTestSuite() { Init(); }

  const Context ctx = Context::Background();
};

// Compares the key each handle really carries with the table, then checks that no key is used
// twice.
TEST_F(SettingsModelTest, SixtySevenDistinctKeysEachBoundToItsField) {
  std::set<std::string> keys;
  for (const auto& s : Model()) {
    // A generic lambda is enough here because all five handle types have a Name.
    const std::string name = std::visit([](auto* h) { return h->Name; }, s.handle);
    EXPECT_EQ(name, s.key) << s.field;
    keys.insert(s.key);
  }
  // Catches a row dropped or added without a matching change to the count.
  EXPECT_EQ(Model().size(), 67u);
  // The set drops repeats, so two fields sharing a key would leave 66 entries here while the row
  // count stayed 67.
  EXPECT_EQ(keys.size(), 67u);
}

// Writes through each handle, looks at the raw row in the store, then reads back through the
// handle. The recorded calls prove that the typed store method matching the handle was used, once
// for each direction.
TEST_F(SettingsModelTest, EveryHandleWritesAndReadsItsKeyWithItsType) {
  for (const auto& s : Model()) {
    SCOPED_TRACE(s.field);
    // A new store for each setting keeps the call list down to this handle's own two calls and its
    // rows free of earlier writes.
    auto store = std::make_shared<Store>();
    ScopedActive active(store);
    const auto& k = s.key;
    std::visit(
        Overload{
            [&](const base::Bool* h) {
              // A failed ASSERT inside these lambdas returns from the lambda only, so the column
              // check after the visit still runs.
              ASSERT_TRUE(h->Set(ctx, true));
              EXPECT_EQ(store->Stored(k)->Bool, true);
              EXPECT_EQ(h->Get(ctx), true);
              // The list is compared whole and in order, so an extra read before the write would
              // fail. Looking at the row with Stored leaves no entry in it.
              EXPECT_EQ(store->Calls(), (std::vector<Call>{{"SetBool", k}, {"GetBool", k}}));
            },
            [&](const base::Int64* h) {
              ASSERT_TRUE(h->Set(ctx, 42));
              // A single integer is stored as a list of one in the same column that integer lists
              // use, so only the recorded method names tell the two apart.
              EXPECT_EQ(store->Stored(k)->Ints, std::vector<int64_t>{42});
              EXPECT_EQ(h->Get(ctx), 42);
              EXPECT_EQ(store->Calls(), (std::vector<Call>{{"SetInt", k}, {"GetInt", k}}));
            },
            [&](const base::Int64List* h) {
              // The repeated 60 shows that an integer list keeps its order and its duplicates.
              // This type is tested through its Must forms, here and in the failure test.
              h->MustSet(ctx, std::vector<int64_t>{60, 300, 60});
              EXPECT_EQ(store->Stored(k)->Ints, (std::vector<int64_t>{60, 300, 60}));
              EXPECT_EQ(h->MustGet(ctx), (std::vector<int64_t>{60, 300, 60}));
              EXPECT_EQ(store->Calls(),
                        (std::vector<Call>{{"SetIntList", k}, {"GetIntList", k}}));
            },
            [&](const base::String* h) {
              ASSERT_TRUE(h->Set(ctx, "  Some Value "));
              // Outer blanks are trimmed before storing, while the inner space and the capitals
              // stay.
              EXPECT_EQ(store->Stored(k)->Strings, std::vector<std::string>{"Some Value"});
              EXPECT_EQ(h->Get(ctx), "Some Value");
              EXPECT_EQ(store->Calls(), (std::vector<Call>{{"SetString", k}, {"GetString", k}}));
            },
            [&](const base::StringList* h) {
              ASSERT_TRUE(h->Set(ctx, std::vector<std::string>{" A.org ", "", "b.org"}));
              // List elements are trimmed and lower-cased, and empty ones are dropped: " A.org ",
              // "" and "b.org" become two entries, a.org and b.org.
              EXPECT_EQ(store->Stored(k)->Strings, (std::vector<std::string>{"a.org", "b.org"}));
              EXPECT_EQ(h->Get(ctx), (std::vector<std::string>{"a.org", "b.org"}));
              EXPECT_EQ(store->Calls(),
                        (std::vector<Call>{{"SetStringList", k}, {"GetStringList", k}}));
            },
        },
        s.handle);
    // Only the handle's own column was written.
    const auto row = store->Stored(k);
    // The row is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(row);
    // Each has_value counts as 0 or 1. A Bool handle gives 1+0+0+0; a write that also filled a
    // second column would give 2.
    EXPECT_EQ(row->Bool.has_value() + row->Ints.has_value() + row->Strings.has_value() +
                  row->Floats.has_value(),
              1);
  }
}

// Makes the store refuse every call and follows the error through both forms of access, counting
// the trace lines that each layer adds.
TEST_F(SettingsModelTest, EveryHandleFailsWithTheStoresErrorAndTheMustFormsPanic) {
  auto store = std::make_shared<Store>();
  ScopedActive active(store);
  const Error down = NewError("down");
  // Both arguments are ignored, so the same error comes back whatever the method and key, and no
  // handle can obtain a value.
  store->SetFault([&](std::string_view, std::string_view) { return down; });
  for (const auto& s : Model()) {
    SCOPED_TRACE(s.field);
    // The error form: the store's error with one trace line, and no value.
    const Error err = std::visit(
        Overload{
            [&](const base::Int64List*) { return Error(); },
            [&](const auto* h) { return ErrorOf(h->Get(ctx)); },
        },
        s.handle);
    // For Int64List the visit above returned an empty Error as a placeholder, its exact overload
    // being preferred to the generic lambda, so there is no failure to check.
    if (!std::holds_alternative<const base::Int64List*>(s.handle)) {
      ASSERT_TRUE(err);
      // Removing the trace must give back the store's own error, so callers can still recognise
      // it.
      EXPECT_EQ(trace::UnTrace(err), down);
      EXPECT_EQ(trace::AsTraced(err)->Lines().size(), 1u);
    }
    // The panicking form, caught by the guard: the same error, traced, with the panic's stack.
    const Error guarded = noerrors::PanicToError([&] {
      // The result is dropped because the call is expected to panic; PanicToError turns that panic
      // into the returned error. Were no panic raised, the assertion below would fail.
      std::visit([&](const auto* h) { h->MustGet(ctx); }, s.handle);
    });
    ASSERT_TRUE(guarded);
    EXPECT_EQ(trace::UnTrace(guarded), down);
    // Its trace lines (shortened paths) come before the stack lines (full paths): the Must form
    // added one line to the error form's, and Int64List traces its store call once.
    std::vector<std::string> traceLines;
    for (const auto& line : trace::AsTraced(guarded)->Lines()) {
      // Only trace lines carry the shortened path marker, which separates them from the stack
      // lines in the same list.
      if (line.find("[.../") != std::string::npos) traceLines.push_back(line);
    }
    const bool listOfInts = std::holds_alternative<const base::Int64List*>(s.handle);
    // For most handles Get adds one line and MustGet a second, giving 2; Int64List adds just the
    // one.
    ASSERT_EQ(traceLines.size(), listOfInts ? 1u : 2u);
    // The outermost call is traced last, so the final trace line must name MustGet.
    EXPECT_NE(traceLines.back().find("::MustGet ["), std::string::npos) << traceLines.back();
    // Proves that the trace lines fill the front of the list. With two of them, index 1 of all
    // lines must be the second trace line; a stack line in between would push it further back.
    EXPECT_EQ(trace::AsTraced(guarded)->Lines()[traceLines.size() - 1], traceLines.back());
  }
}

// What one store holds under every key of the model.
struct Contents {
  // The loops copy Contents through initializer lists, but the copies share this store, so values
  // written in the first loop are there in the second.
  std::shared_ptr<Store> store;
  // Serves string handles as it is and string lists as their single element.
  std::string text;
  // Serves integer handles as it is and integer lists as their single element.
  int64_t number;
  bool flag;
};

// Fills two stores under the same keys and reads through the same handles while the active store
// changes, showing that a handle looks up the store on each read and keeps no value.
TEST_F(SettingsModelTest, HandlesFollowTheActiveStore) {
  // Text, number and flag all differ from those of target, so reading from the wrong store is
  // noticed for every handle type.
  const Contents source{std::make_shared<Store>(), "source", 1, true};
  const Contents target{std::make_shared<Store>(), "target", 2, false};
  for (const auto& c : {source, target}) {
    for (const auto& s : Model()) {
      const auto& k = s.key;
      // Writes go straight to the store by key, bypassing the handles, so no store has to be
      // active while the two are filled.
      const Status written = std::visit(
          Overload{
              [&](const base::Bool*) { return c.store->SetBool(ctx, k, c.flag); },
              [&](const base::Int64*) { return c.store->SetInt(ctx, k, c.number); },
              [&](const base::Int64List*) {
                return c.store->SetIntList(ctx, k, std::vector<int64_t>{c.number});
              },
              [&](const base::String*) { return c.store->SetString(ctx, k, c.text); },
              [&](const base::StringList*) {
                return c.store->SetStringList(ctx, k, std::vector<std::string>{c.text});
              },
          },
          s.handle);
      // Stops at a failed write, which would otherwise surface later as a misleading mismatch on
      // reading.
      ASSERT_TRUE(written);
    }
  }
  // Returning to source after target catches a handle that switches once and then sticks to the
  // later store.
  for (const auto& c : {source, target, source}) {
    // Lives for one pass of the loop, so each store is active only while its own values are
    // checked.
    ScopedActive active(c.store);
    for (const auto& s : Model()) {
      SCOPED_TRACE(s.field);
      std::visit(Overload{
                     [&](const base::Bool* h) { EXPECT_EQ(h->MustGet(ctx), c.flag); },
                     [&](const base::Int64* h) { EXPECT_EQ(h->MustGet(ctx), c.number); },
                     [&](const base::Int64List* h) {
                       EXPECT_EQ(h->MustGet(ctx), std::vector<int64_t>{c.number});
                     },
                     [&](const base::String* h) { EXPECT_EQ(h->MustGet(ctx), c.text); },
                     [&](const base::StringList* h) {
                       EXPECT_EQ(h->MustGet(ctx), std::vector<std::string>{c.text});
                     },
                 },
                 s.handle);
    }
  }
}

// Runs Init with a recording store active, so any read or write it made would appear in the call
// list.
TEST_F(SettingsModelTest, InitReadsNoStore) {
  auto store = std::make_shared<Store>();
  ScopedActive active(store);
  Init();
  EXPECT_TRUE(store->Calls().empty());
  // Shows that the second Init did bind the handles, so the empty call list doesn't come from an
  // Init that did nothing.
  EXPECT_EQ(SMTP.Access.BlackWhiteLists.Name, "SmtpAcl");
}

}  // namespace
}  // namespace vesk::settings
