// The first step: configuration files, the plug-in registry, the setting groups, the source store
// named by the system configuration (made active) and the PostgreSQL target store.
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/app/app.hpp"
#include "cmd/app/plugin_lookup.hpp"
#include "config/config.hpp"
#include "config/utf8.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/pgdb/config.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::cmd::app {

const Error ErrNoSourceStore = NewError("either settings_db not configured or already in db");

using common::trace::Trace;
namespace settingsdb = plugins::settingsdb;
namespace sqlite = plugins::settingsdb::sqlite;

LoadPluginsFunc LoadPluginsForRun;

Result<bool> initSourceSettings(const Context& ctx) {
  settingsdb::Settings.Set(nullptr);
  settings::Init();
  if (!config::Cfg.SettingsDB) return false;
  const config::SettingsDB& record = *config::Cfg.SettingsDB;
  auto store = pluginOf<settingsdb::Plugin>(ctx, record.PluginName, plugins::base::PTypeSettingsDB);
  if (!store) return Fail(Trace(store.error()));
  settingsdb::Settings.Set(*store);
  SourceSettings = *store;
  const auto params = record.Params.value_or(std::map<std::string, std::string>{});
  // The source is only read: a SQLite store is opened read-only, so that nothing (migrations,
  // vacuum, its system row) changes it, and it must exist, hold settings and have a schema the
  // copy can read before anything is written anywhere.
  if (auto source = std::dynamic_pointer_cast<sqlite::sqliteSetingsDb>(*store)) {
    if (auto st = source->OpenSource(ctx, params); !st) {
      if (!params.contains("DatabaseDir")) return Fail(Trace(st.error()));
      return Fail(Trace(WrapError(
          fmt::format("the source settings store cannot be copied: {}", common::trace::UnTrace(st.error()).Message()),
          st.error())));
    }
    return true;
  }
  if (auto st = SourceSettings->Open(ctx, params); !st) return Fail(Trace(st.error()));
  return true;
}

Result<std::chrono::milliseconds> AnswerTimeout() {
  const char* text = std::getenv(std::string(kAnswerTimeoutVariable).c_str());
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(kAnswerTimeout);
  auto d = common::pgdb::ParseDuration(text);
  if (!d || *d < std::chrono::milliseconds(1)) {
    return Fail(common::trace::Errorf("invalid {} {}: a duration such as 60s or 500ms is expected",
                                      kAnswerTimeoutVariable, common::format::Quote(text)));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

Status initTargetSettings(const Context& ctx) {
  auto timeout = AnswerTimeout();
  if (!timeout) return Fail(Trace(timeout.error()));
  auto store = pluginOf<settingsdb::Plugin>(ctx, "pgsqlSettingsDB", plugins::base::PTypeSettingsDB);
  if (!store) return Fail(Trace(store.error()));
  TargetSettings = *store;
  // A target that stops answering ends the run after this long instead of holding it forever.
  if (auto pg = std::dynamic_pointer_cast<plugins::settingsdb::pgsql::pgsqlSettingsDb>(*store)) {
    pg->SetAnswerTimeout(*timeout);
  }
  settParams = {{"MaxConn", "20"}, {"Host", host},   {"Port", fmt::format("{}", port)},
                {"Db", dbname},    {"User", user},   {"Pass", pass}};
  if (auto st = TargetSettings->Open(ctx, settParams); !st) return Fail(Trace(st.error()));
  return {};
}

namespace {

// The command-line texts end up in the system configuration, which is JSON and holds only UTF-8:
// one that is not would be stored altered (a password that no longer works), so the run stops
// before anything is written. The text itself is never shown.
Status checkFlagTexts() {
  const std::pair<const std::string*, std::string_view> texts[] = {
      {&host, "host"}, {&dbname, "database name"}, {&user, "user name"}, {&pass, "password"}};
  for (const auto& [text, what] : texts) {
    if (!config::ValidUtf8(*text)) return Fail(common::trace::Errorf("the {} is not valid UTF-8", what));
  }
  return {};
}

}  // namespace

Status initComponents(const Context& ctx) {
  if (auto st = checkFlagTexts(); !st) return Fail(Trace(st.error()));
  if (auto st = config::LoadGlobalConfigs(""); !st) return Fail(Trace(st.error()));
  // The store a run would copy from is the store it would copy into: there is nothing to do,
  // and the copy would only read back what it writes.
  if (config::Cfg.SettingsDB && config::Cfg.SettingsDB->PluginName == "pgsqlSettingsDB") {
    return Fail(ErrNoSourceStore);
  }
  if (!LoadPluginsForRun) return Fail(common::trace::Error("no plugin loader"));
  if (auto st = LoadPluginsForRun(ctx); !st) return Fail(Trace(st.error()));
  auto found = initSourceSettings(ctx);
  if (!found) return Fail(Trace(found.error()));
  if (!*found) return Fail(ErrNoSourceStore);
  if (auto st = initTargetSettings(ctx); !st) return Fail(Trace(st.error()));
  return {};
}

}  // namespace vesk::cmd::app
