// The main configuration ("vesk.conf", INI) and the system configuration ("cfg.gob", JSON):
// the only files the system reads at start, held in the process-wide records Ini and Cfg.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::config {

struct GlobalSection {
  std::string DataDir;
  bool EnableLorvo = false;
};

struct LogSection {
  bool Debug = false;
  int64_t TargetType = 0;
  int64_t CrashReportsCount = 0;
};

struct WebSection {
  std::string AdminPassword;
  int64_t HttpPort = 0;
  int64_t HttpsPort = 0;
  int64_t CtlPort = 0;
};

struct IniStruct {
  GlobalSection Global;
  LogSection Log;
  WebSection WEB;
};

// The main configuration: empty until loaded, then only read.
extern IniStruct Ini;

}  // namespace vesk::config
