/*
 * Checks the general-settings step against in-memory stores, using storage keys rather than the
 * handles of the model, so a handle tied to the wrong key shows up. One table lists what must be
 * copied, in copy order, and another what must stay as it is in the target. Put and Read move
 * table values in and out of a store by their type. The failure tests inject an error into one
 * store and use the table order to tell which settings had arrived by then.
 */
#include <gtest/gtest.h>

#include <variant>

#include "cmd/app/copy_fixture_test.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::cmd::app {
namespace {

using Value = std::variant<bool, int64_t, std::string, std::vector<std::string>, std::vector<int64_t>>;

// Every copied setting with its storage key, in the order of the copy, and a value to copy.
const std::vector<std::pair<std::string, Value>> kCopied = {
    {"ServerName", std::string("mx.example.com")}, {"MsgSizeLimit", int64_t{1}},
    {"MigrationMode", true}, {"LocalhostIP", std::string("127.0.0.2")}, {"Vardir", std::string("/var/v")},
    {"SMTPListenIP", std::string("0.0.0.0")}, {"SMTPListenPort", int64_t{2}}, {"SMTPSListenPort", int64_t{3}},
    {"SMTPMaxClients", int64_t{4}}, {"FullallowedHosts", std::vector<std::string>{"10.0.0.1", "host"}},
    {"AllowEmptySenderForFullallowedHosts", true}, {"SmtpAcl", true}, {"CheckGreylist", true},
    {"GreylistRecordLifetimeHours", int64_t{5}}, {"WhitelistRecordLifetimeHours", int64_t{6}},
    {"CleanExpiredGreyrecordsIntervalSec", int64_t{7}},
    {"GreylistSkipDomains", std::vector<std::string>{"a.example", "b.example"}}, {"CheckDnsbl", true},
    {"DnsblListedAtThreshold", int64_t{8}}, {"BlockSpfFailedSenders", true}, {"AllowSPFNoneOrNeutral", true},
    {"QueueConcurrentJobs", int64_t{9}}, {"QueueJobTtlMinutes", int64_t{10}},
    {"SMTPRetryStrategy", std::vector<int64_t>{60, 300, 3600}}, {"RemoteTLSMinVer", std::string("tls12")},
    {"QueueSendTimeoutSec", int64_t{11}}, {"LMTPDelivery", true}, {"LMTPHost", std::string("lmtp.local")},
    {"LMTPPort", int64_t{12}}, {"IMAPListenIP", std::string("::")}, {"IMAPListenPort", int64_t{13}},
    {"IMAPSListenPort", int64_t{14}}, {"IMAPMaxClients", int64_t{15}}, {"IMAPPathSep", std::string("/")},
    {"WebInboxCn", std::string("Inbox")}, {"MilterScan", true}, {"MilterHostPort", std::string("m:1")},
    {"MilterNetTimeout", int64_t{16}}, {"SslMinVer", std::string("tls13")}, {"SslCert", std::string("cert")},
    {"SslKey", std::string("key")}, {"MasterUserSep", std::string("*")}, {"AuthNeedTLS", true},
    {"AllowCrossDomainSharedAccess", true}, {"AuthSecurity", true}, {"MaxFailedAuthAttempts", int64_t{17}},
    {"FailedAuthLookupMinutes", int64_t{18}}, {"BanTimeMinutes", int64_t{19}},
    {"FailedAuthWhitelist", std::vector<std::string>{"1.2.3.4"}},
    {"UserDBProviders", std::vector<std::string>{"src1", "src2"}},
    {"MailStorages", std::vector<std::string>{"example.com"}}, {"SmtpQueue", std::string("pgsqlSmtpQueue")},
    {"LogConnOpenClose", true}, {"AllowNotifyExternalUsers", true}, {"RetryBeforeNotify", int64_t{20}},
    {"DAVPortHTTP", int64_t{21}}, {"DAVPortHTTPS", int64_t{22}}, {"ShowFromNWeeks", int64_t{23}},
    {"ShowToNWeeks", int64_t{24}}, {"AllowFreebusy", true}, {"CalSenderLP", std::string("calendar")},
};

// The settings the command leaves alone, with what the source and the target hold.
const std::vector<std::tuple<std::string, Value, Value>> kNotCopied = {
    {"UseOnlySecureCiphers", true, false},
    {"SmtpAllowPlainForDomains", std::vector<std::string>{"s.example"}, std::vector<std::string>{"t.example"}},
    {"SpamScoreMimeHeader", std::string("X-Src"), std::string("X-Tgt")},
    {"LorvoHttpPort", int64_t{1}, int64_t{2}},
    {"LorvoHttpsPort", int64_t{3}, int64_t{4}},
    {"AddressRules", std::string("src rules"), std::string("tgt rules")},
};

// Stores a table value through the setter that matches the alternative it holds. The tables
// therefore spell integers as int64_t and texts as std::string.
void Put(plugins::settingsdb::Plugin& store, const std::string& key, const Value& v) {
  const Context ctx = Context::Background();
  Status st = std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        // The comparisons are exact, with no conversion between types, so the last branch is left
        // with the integer list alone.
        if constexpr (std::is_same_v<T, bool>) return store.SetBool(ctx, key, x);
        else if constexpr (std::is_same_v<T, int64_t>) return store.SetInt(ctx, key, x);
        else if constexpr (std::is_same_v<T, std::string>) return store.SetString(ctx, key, x);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return store.SetStringList(ctx, key, x);
        else return store.SetIntList(ctx, key, x);
      },
      v);
  // In a helper this ends Put, not the test that called it; the failure is still recorded under
  // the key.
  ASSERT_TRUE(st) << key;
}

// Only the type of `like` counts: it selects the getter, and its value is ignored. Callers pass
// the expected value, which has the right type anyway.
Value Read(plugins::settingsdb::Plugin& store, const std::string& key, const Value& like) {
  const Context ctx = Context::Background();
  return std::visit(
      [&](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return store.GetBool(ctx, key).value();
        else if constexpr (std::is_same_v<T, int64_t>) return store.GetInt(ctx, key).value();
        else if constexpr (std::is_same_v<T, std::string>) return store.GetString(ctx, key).value();
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return store.GetStringList(ctx, key).value();
        else return store.GetIntList(ctx, key).value();
      },
      like);
}

class CopyGeneralTest : public CopyStepTest {};

TEST_F(CopyGeneralTest, CopiesEverySettingOfTheModelButTheSixLeftAlone) {
  // The loops below visit just what the table holds, so an entry dropped from it would go
  // unnoticed without this count.
  ASSERT_EQ(kCopied.size(), 61u);
  for (const auto& [key, v] : kCopied) Put(*source, key, v);
  for (const auto& [key, s, t] : kNotCopied) {
    // The two stores start with different values, so a copy made by mistake is visible:
    // LorvoHttpPort is 1 in the source and 2 in the target, and must still be 2 afterwards.
    Put(*source, key, s);
    Put(*target, key, t);
  }
  ASSERT_TRUE(copyGeneralSettings(ctx));
  for (const auto& [key, v] : kCopied) EXPECT_EQ(Read(*target, key, v), v) << key;
  for (const auto& [key, s, t] : kNotCopied) EXPECT_EQ(Read(*target, key, t), t) << key;
  // The source must come out unchanged, which would not hold if a write of other values reached it
  // instead of the target.
  for (const auto& [key, v] : kCopied) EXPECT_EQ(Read(*source, key, v), v) << key;
  EXPECT_TRUE(SourceIsActive());
}

// The source is left empty here. A setting it does not hold is still read, as an empty value, and
// written, so the target does not keep what it had before.
TEST_F(CopyGeneralTest, UnsetSettingsArriveAsEmptyValues) {
  // Older values in the target, one text and one list, that the copy has to replace with empty
  // ones.
  Put(*target, "ServerName", std::string("old"));
  Put(*target, "SMTPRetryStrategy", std::vector<int64_t>{1});
  ASSERT_TRUE(copyGeneralSettings(ctx));
  EXPECT_EQ(target->GetString(ctx, "ServerName").value(), "");
  EXPECT_TRUE(target->GetIntList(ctx, "SMTPRetryStrategy").value().empty());
  EXPECT_FALSE(target->GetBool(ctx, "CheckGreylist").value());
}

TEST_F(CopyGeneralTest, AFailedReadStopsBeforeItsGroupIsWritten) {
  for (const auto& [key, v] : kCopied) Put(*source, key, v);
  // Fails one read in the source; the empty Error lets every other call through. IMAPMaxClients is
  // the fourth of the five IMAP rows, so three reads of the group succeed before it.
  source->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetInt" && key == "IMAPMaxClients" ? NewError("disk gone") : Error();
  });
  const Status st = copyGeneralSettings(ctx);
  ASSERT_FALSE(st);
  // The error gains trace lines on its way up through the copy functions; UnTrace gives back the
  // one that was injected.
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "disk gone");
  // The groups before the IMAP group are in the target; nothing of it or after it is.
  for (size_t i = 0; i < kCopied.size(); ++i) {
    const auto& [key, v] = kCopied[i];
    // The first three groups have 5, 16 and 8 settings, 29 together, so index 29 is IMAPListenIP,
    // the first of the IMAP group. Stored tells a key that was never written from one written with
    // an empty value, which a typed read would not.
    EXPECT_EQ(target->Stored(key).has_value(), i < 29) << key;
  }
  EXPECT_TRUE(SourceIsActive());
}

TEST_F(CopyGeneralTest, AFailedWriteLeavesTheRowsBeforeItAndTheSourceActive) {
  for (const auto& [key, v] : kCopied) Put(*source, key, v);
  // This time the target fails, on the fourth write of the SMTP group, when all reads of that
  // group have succeeded.
  target->SetFault([](std::string_view op, std::string_view key) {
    return op == "SetInt" && key == "SMTPMaxClients" ? NewError("target down") : Error();
  });
  ASSERT_FALSE(copyGeneralSettings(ctx));
  // SMTPSListenPort is the row just before the failing one and FullallowedHosts the row just after
  // it, so the two checks pin down where the writing stopped.
  EXPECT_TRUE(target->Stored("SMTPSListenPort").has_value());
  EXPECT_FALSE(target->Stored("FullallowedHosts").has_value());
  // The failure came while the target was active, so this holds only if the switch back also
  // happens on the error return.
  EXPECT_TRUE(SourceIsActive());
}

}  // namespace
}  // namespace vesk::cmd::app
