// The main configuration ("vesk.conf", INI) and the system configuration ("cfg.gob", JSON):
// the only files the system reads at start, held in the process-wide records Ini and Cfg.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"

namespace vesk::config {

struct GlobalSection {
  std::string DataDir;
  bool EnableLorvo = false;
  friend bool operator==(const GlobalSection&, const GlobalSection&) = default;
};

struct LogSection {
  bool Debug = false;
  int64_t TargetType = 0;
  int64_t CrashReportsCount = 0;
  friend bool operator==(const LogSection&, const LogSection&) = default;
};

struct WebSection {
  std::string AdminPassword;
  int64_t HttpPort = 0;
  int64_t HttpsPort = 0;
  int64_t CtlPort = 0;
  friend bool operator==(const WebSection&, const WebSection&) = default;
};

// The main configuration, one record per INI section: "global", "Log", "WEB".
struct IniStruct {
  GlobalSection Global;
  LogSection Log;
  WebSection WEB;
  friend bool operator==(const IniStruct&, const IniStruct&) = default;
};

// The settings store in use and the parameters to open it.
struct SettingsDB {
  std::string PluginName;
  common::timeutil::Time Timestamp;  // when the record was last set; zero until then
  // Written as null when absent, as {} when present but empty.
  std::optional<std::map<std::string, std::string>> Params;
};

// The system configuration, as "cfg.gob" holds it.
struct systemConfig {
  std::string Version;
  std::string NodeID;  // 32 lower-case hex digits of a random v4 UUID
  std::optional<config::SettingsDB> SettingsDB;
};

// Where GetIni looks for "vesk.conf": first in EtcDir, then in the home directory. Tests point
// both at temporary folders.
struct Paths {
  std::string EtcDir = "/etc";
  // nullopt: the home directory comes from $HOME, else the user database; "" stands for "none
  // found", and then "vesk.conf" is looked for (and created) in the working directory.
  std::optional<std::string> HomeDir;
};

// The main configuration: empty until loaded, then only read.
extern IniStruct Ini;
// The system configuration: empty until loaded; the command changes it before its final save.
extern systemConfig Cfg;
// Where the main configuration file is looked for; set before LoadGlobalConfigs.
extern Paths ConfigPaths;
// Serialises writes of "cfg.gob".
extern std::mutex cfgWrLock;

// Loads "vesk.conf" into Ini, then "cfg.gob" into Cfg (creating or completing it), then sets
// Cfg.Version to `version` in memory only. Any failure is a traced error and the caller must not
// go on. Call once, before plug-ins are created; not thread-safe.
Status LoadGlobalConfigs(std::string_view version);

// Finds "vesk.conf" (in ConfigPaths.EtcDir, else in the home directory, where a default file,
// mode 0600, is created when neither exists), reads it and applies the port and crash-report
// defaults. Does not touch Ini.
Result<IniStruct> GetIni();

// Writes Cfg to "cfg.gob" in Ini.Global.DataDir (the working directory when empty), mode 0600,
// replacing the old file atomically: a failed save leaves it as it was. Holds cfgWrLock.
Status SaveSysCfg();

// Package-internal (used by LoadGlobalConfigs; declared here for tests): reads "cfg.gob" into
// Cfg, creating it when absent, and saves it again when a node identifier or the settings-store
// time had to be filled in.
Status loadSys();

}  // namespace vesk::config
