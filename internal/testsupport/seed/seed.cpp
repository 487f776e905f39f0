/*
 * Drives a SQLite settings store through its own typed setters, and through the plug-ins that keep
 * their records in it, to leave a source full of realistic settings. Loading the plug-ins, opening
 * the store and making it active come first, since the later steps find plug-ins in the global
 * pool and hand them a key and a record but no store. The writes then run inside a temporary index
 * on the store's value table. The first failure ends the run, and the system configuration is
 * saved last, so it is not saved to name a source whose seeding failed.
 */
#include "internal/testsupport/seed/seed.hpp"

#include <functional>

#include <fmt/format.h>

#include "config/config.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/loader/builtin_plugins.hpp"
#include "internal/loader/loader.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::testsupport::seed {

namespace {

using common::trace::Trace;
namespace settingsdb = plugins::settingsdb;

// Checks a step and returns its traced failure from the enclosing function.
#define SEED_TRY(expr)                                              \
  do {                                                              \
    if (auto seedStatus_ = (expr); !seedStatus_) {                  \
      return Fail(Trace(seedStatus_.error()));                      \
    }                                                               \
  } while (0)

Status GeneralSettings(const Context& ctx, settingsdb::Plugin& s) {
  SEED_TRY(s.SetString(ctx, "ServerName", "mail.example.com"));
  SEED_TRY(s.SetInt(ctx, "MsgSizeLimit", 52428800));
  SEED_TRY(s.SetString(ctx, "LocalhostIP", "127.0.0.1"));
  SEED_TRY(s.SetString(ctx, "Vardir", "/opt/vesk/var"));
  SEED_TRY(s.SetString(ctx, "SMTPListenIP", "0.0.0.0"));
  SEED_TRY(s.SetInt(ctx, "SMTPListenPort", 25));
  SEED_TRY(s.SetInt(ctx, "SMTPSListenPort", 465));
  SEED_TRY(s.SetInt(ctx, "SMTPMaxClients", 500));
  // Both entries are already lower-case and without blanks, the form string lists are normalised
  // to, so they read back exactly as written here.
  const std::vector<std::string> hosts = {"10.0.0.0/8", "relay.example.com"};
  SEED_TRY(s.SetStringList(ctx, "FullallowedHosts", hosts));
  SEED_TRY(s.SetBool(ctx, "SmtpAcl", true));
  SEED_TRY(s.SetBool(ctx, "CheckGreylist", true));
  SEED_TRY(s.SetInt(ctx, "GreylistRecordLifetimeHours", 4));
  SEED_TRY(s.SetInt(ctx, "WhitelistRecordLifetimeHours", 864));
  SEED_TRY(s.SetBool(ctx, "CheckDnsbl", true));
  SEED_TRY(s.SetInt(ctx, "DnsblListedAtThreshold", 2));
  SEED_TRY(s.SetInt(ctx, "QueueConcurrentJobs", 16));
  const std::vector<int64_t> retries = {60, 300, 900, 3600, 14400};
  SEED_TRY(s.SetIntList(ctx, "SMTPRetryStrategy", retries));
  SEED_TRY(s.SetString(ctx, "RemoteTLSMinVer", "tls12"));
  SEED_TRY(s.SetInt(ctx, "IMAPListenPort", 143));
  SEED_TRY(s.SetInt(ctx, "IMAPSListenPort", 993));
  SEED_TRY(s.SetString(ctx, "IMAPPathSep", "/"));
  SEED_TRY(s.SetString(ctx, "SslMinVer", "tls12"));
  SEED_TRY(s.SetString(ctx, "MasterUserSep", "*"));
  SEED_TRY(s.SetBool(ctx, "AuthSecurity", true));
  SEED_TRY(s.SetInt(ctx, "MaxFailedAuthAttempts", 5));
  SEED_TRY(s.SetInt(ctx, "BanTimeMinutes", 30));
  SEED_TRY(s.SetInt(ctx, "DAVPortHTTP", 8080));
  SEED_TRY(s.SetString(ctx, "CalSenderLP", "calendar"));
  // Left behind by the migration: the target keeps its own values for these.
  SEED_TRY(s.SetBool(ctx, "UseOnlySecureCiphers", true));
  // Written with SetString, so the brackets are stored as a two-character text and not as an empty
  // list.
  SEED_TRY(s.SetString(ctx, "AddressRules", "[]"));
  return {};
}

// With `entries` at zero or below, both greylists are written as empty lists and no timestamp keys
// follow.
Status Lists(const Context& ctx, settingsdb::Plugin& s, int64_t entries) {
  SEED_TRY(s.SetInt(ctx, "greylist|cleanExpiredLock", 0));
  SEED_TRY(s.SetInt(ctx, "greylist|lastClean", 1765000000));
  for (const char* list : {"greylist|greylisted", "greylist|whitelisted"}) {
    std::vector<std::string> values;
    for (int64_t i = 0; i < entries; ++i) {
      values.push_back(fmt::format("10.{}.{}.{}|sender{}@remote.example|rcpt@example.com", i / 65536 % 256,
                                   i / 256 % 256, i % 256, i));
    }
    // The list goes in with one call that replaces whatever the key held, unlike the appends used
    // for sources and domains.
    SEED_TRY(s.SetStringList(ctx, list, values));
    for (size_t i = 0; i < values.size(); ++i) {
      SEED_TRY(s.SetInt(ctx, fmt::format("{}|{}|timestamp", list, values[i]), 1765000000 + static_cast<int64_t>(i)));
    }
  }
  SEED_TRY(s.SetStringList(ctx, "smtp_blacklist|ip", std::vector<std::string>{"203.0.113.7"}));
  SEED_TRY(s.SetStringList(ctx, "smtp_blacklist|sender", std::vector<std::string>{"spam@bad.example"}));
  SEED_TRY(s.SetStringList(ctx, "smtp_whitelist|ip", std::vector<std::string>{"198.51.100.1"}));
  SEED_TRY(s.SetStringList(ctx, "smtp_whitelist|sender", std::vector<std::string>{"boss@partner.example"}));
  return {};
}

// Looks in the global pool, so it finds built-in plug-ins only after LoadPlugins has run.
Result<std::shared_ptr<plugins::base::Plugin>> PluginOf(const Context& ctx, std::string_view name, int kind) {
  auto p = plugins::Pool.Get()->Get(ctx, name, kind);
  if (!p) return Fail(Trace(p.error()));
  return *p;
}

// A plug-in's default record, written for `key` the way the server's administration does.
Status DefaultPluginSettings(const Context& ctx, std::string_view name, int kind, std::string_view key) {
  auto plugin = PluginOf(ctx, name, kind);
  if (!plugin) return Fail(Trace(plugin.error()));
  auto record = (*plugin)->GetEmptySettings(ctx);
  if (!record) return Fail(Trace(record.error()));
  // What `key` means depends on the kind: empty for the one queue, the source's id for a user
  // directory, the domain for a mail storage.
  SEED_TRY((*plugin)->SetSettings(ctx, key, *record));
  return {};
}

Status Plugins(const Context& ctx, settingsdb::Plugin& s, const Options& opts) {
  SEED_TRY(s.SetString(ctx, "SmtpQueue", "sqliteFilesSmtpQueue"));
  SEED_TRY(DefaultPluginSettings(ctx, "sqliteFilesSmtpQueue", plugins::base::PTypeSmtpQueue, ""));

  for (int64_t i = 0; i < opts.userdbSources; ++i) {
    const std::string id = fmt::format("source{}", i);
    // Even indexes are JSON-file sources and odd ones LDAP, so at least two sources are needed to
    // cover both.
    const bool ldap = i % 2 == 1;
    const std::string plugin = ldap ? "ldapUserDB" : "jsonFileUserDB";
    const std::string key = "UserDBProviders|" + id + "|";
    // Appending keeps duplicates, so seeding a store that already lists "source0" lists it twice.
    SEED_TRY(s.StrListAppend(ctx, "UserDBProviders", id));
    SEED_TRY(s.SetString(ctx, key + "Name", fmt::format("Directory {}", i)));
    SEED_TRY(s.SetString(ctx, key + "MailDomain", fmt::format("d{}.example.com", i)));
    SEED_TRY(s.SetString(ctx, key + "PluginName", plugin));
    SEED_TRY(s.SetString(ctx, key + "PluginDesc", ldap ? "LDAP User DB" : "JSON File User DB"));
    SEED_TRY(s.SetBool(ctx, key + "UseInGal", !ldap));
    SEED_TRY(DefaultPluginSettings(ctx, plugin, plugins::base::PTypeUserDB, id));
  }

  for (int64_t i = 0; i < opts.mailDomains; ++i) {
    // The names match the MailDomain values of the sources above, so with two of each,
    // d0.example.com has a JSON directory and Maildir storage, and d1.example.com has LDAP and
    // PostgreSQL.
    const std::string domain = fmt::format("d{}.example.com", i);
    const bool pg = i % 2 == 1;
    const std::string plugin = pg ? "pgStorage" : "maildirStorage";
    SEED_TRY(s.StrListAppend(ctx, "MailStorages", domain));
    SEED_TRY(s.SetString(ctx, "MailStorages|" + domain + "|PluginName", plugin));
    SEED_TRY(s.SetString(ctx, "MailStorages|" + domain + "|PluginDesc",
                         pg ? "PostgreSQL mail storage v2" : "Maildir mail storage"));
    SEED_TRY(DefaultPluginSettings(ctx, plugin, plugins::base::PTypeMailStorage, domain));
  }
  return {};
}

// The store keeps a key's values in `param_values` without an index on the key, so each set,
// which replaces the key's rows, reads the whole table: seeding a large source that way is
// quadratic. The seed adds an index of its own while it writes and drops it afterwards, so the
// source it leaves has the store's own schema.
constexpr std::string_view kSeedIndex = "seed_param_values_name_id";

// Opens a second connection to the store's file; `param_values` must exist by then, so the store
// has to be opened before this is called.
Status WithSeedIndex(const Context& ctx, const std::string& dataDir, const std::function<Status()>& write) {
  auto conn = common::sqlitedb::Conn::OpenPath(dataDir + "/" + std::string(plugins::settingsdb::sqlite::dbFileName));
  if (!conn) return Fail(Trace(conn.error()));
  SEED_TRY(conn->ExecScript(ctx, fmt::format("CREATE INDEX {} ON param_values (name_id);", kSeedIndex)));
  // The outcome is held back until the index is dropped, so a failed write does not leave the
  // index behind. If the drop fails too, its error is the one returned.
  const Status written = write();
  SEED_TRY(conn->ExecScript(ctx, fmt::format("DROP INDEX {};", kSeedIndex)));
  if (!written) return Fail(Trace(written.error()));
  return {};
}

}  // namespace

Status SeedSource(const Context& ctx, const Options& opts) {
  config::Ini.Global.DataDir = opts.dataDir;
  SEED_TRY(loader::LoadPlugins(ctx, loader::BuiltinPluginFactories()));
  auto plugin = PluginOf(ctx, "sqliteSettingsDB", plugins::base::PTypeSettingsDB);
  if (!plugin) return Fail(Trace(plugin.error()));
  auto store = std::dynamic_pointer_cast<settingsdb::Plugin>(*plugin);
  // The same parameters open the store and go into the system configuration, so both name one
  // directory.
  const std::map<std::string, std::string> params = {{"DatabaseDir", opts.dataDir}};
  SEED_TRY(store->Open(ctx, params));
  settingsdb::Settings.Set(store);
  // SEED_TRY inside the lambda returns from the lambda only, which lets WithSeedIndex still drop
  // its index. The return type is spelled out because a failure and `{}` give no common type to
  // deduce.
  SEED_TRY(WithSeedIndex(ctx, opts.dataDir, [&]() -> Status {
    SEED_TRY(GeneralSettings(ctx, *store));
    SEED_TRY(Lists(ctx, *store, opts.greylistEntries));
    SEED_TRY(Plugins(ctx, *store, opts));
    return {};
  }));

  config::Cfg.SettingsDB = config::SettingsDB{
      .PluginName = "sqliteSettingsDB", .Timestamp = common::timeutil::Time::Now(), .Params = params};
  SEED_TRY(config::SaveSysCfg());
  return {};
}

}  // namespace vesk::testsupport::seed
