/*
 * Fills the process-wide records at start: the main file goes first, as the system file's folder
 * is read from it.
 */
#include "config/config.hpp"

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::config {

IniStruct Ini;
systemConfig Cfg;
Paths ConfigPaths;
std::mutex cfgWrLock;

Status LoadGlobalConfigs(std::string_view version) {
  auto ini = GetIni();
  if (!ini) return Fail(common::trace::Trace(ini.error()));
  Ini = std::move(*ini);
  common::journal::Configure({.targetType = Ini.Log.TargetType, .debug = Ini.Log.Debug});
  if (auto s = loadSys(); !s) return Fail(common::trace::Trace(s.error()));
  // Set last, since loadSys fills Cfg from the file.
  Cfg.Version = version;
  return {};
}

}  // namespace vesk::config
