// The last step: the system configuration names the target store from now on.
#include "cmd/app/app.hpp"
#include "config/config.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::cmd::app {

Status saveCfg(const Context&) {
  // initComponents has ended the run when the record was missing.
  config::SettingsDB& record = config::Cfg.SettingsDB.emplace(config::SettingsDB{});
  record.PluginName = "pgsqlSettingsDB";
  record.Timestamp = common::timeutil::Time::Now();
  record.Params = settParams;
  if (auto st = config::SaveSysCfg(); !st) return Fail(common::trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::cmd::app
