// Finding, creating and reading the main configuration file "vesk.conf".
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "config/config.hpp"
#include "config/ini.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::config {

using common::fsutil::CreateNewFile;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

namespace trace = common::trace;

namespace {

constexpr std::string_view kMainFileName = "vesk.conf";

// The administrator completes "adminPassword" by hand: no password is built in.
constexpr std::string_view kDefaultMainFile =
    "[global]\n"
    "dataDir = /opt/vesk/data\n"
    "\n"
    "[Log]\n"
    "debug = false\n"
    "crashReportsCount = 10\n"
    "\n"
    "[WEB]\n"
    "adminPassword =\n"
    "httpPort = 8888\n"
    "httpsPort = 9999\n"
    "ctlPort = 8899\n";

// Tries the override in ConfigPaths, then HOME, then the user database, and gives an empty string
// when none of them answers. An empty HOME counts as unset.
std::string HomeDirectory() {
  if (ConfigPaths.HomeDir) return *ConfigPaths.HomeDir;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // sysconf gives -1 when the system names no size, hence the fallback of 16384 bytes.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return of 0 with found still null means that the user has no entry. pw_dir points into buf,
  // so it is copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

// True when the file exists, false when it is absent; any other answer is an error.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Absence alone lets GetIni move on to the home directory; a path that cannot be examined, for
  // example with EACCES, stops it instead of being passed over.
  if (errno == ENOENT) return false;
  return Fail(OsError("stat", path, errno));
}

void DefaultIfZero(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}

}  // namespace

// Prefers the file in EtcDir, falls back to the one in the home directory and creates that one
// when neither exists; a fresh file is then read like any other.
Result<IniStruct> GetIni() {
  const std::string home = HomeDirectory();
  std::string path = JoinPath(ConfigPaths.EtcDir, kMainFileName);
  auto inEtc = Exists(path);
  if (!inEtc) return Fail(trace::Trace(inEtc.error()));
  if (!*inEtc) {
    path = JoinPath(home, kMainFileName);
    auto inHome = Exists(path);
    if (!inHome) return Fail(trace::Trace(inHome.error()));
    // 0600: the file is where the administrator password goes.
    if (!*inHome) {
      if (auto s = CreateNewFile(path, kDefaultMainFile, 0600); !s) return Fail(trace::Trace(s.error()));
    }
  }

  auto file = IniFile::Read(path);
  if (!file) return Fail(trace::Trace(file.error()));

  IniStruct ini;
  // All three sections are required and matched by exact case, so "[log]" does not stand in for
  // "[Log]". A missing key or an unreadable value is no error and leaves the field's initial
  // value.
  const IniSection* global = file->Section("global");
  if (global == nullptr) return Fail(trace::Errorf("Invalid INI section ({})", "global"));
  BindText(*global, "DataDir", ini.Global.DataDir);
  BindBool(*global, "EnableLorvo", ini.Global.EnableLorvo);

  const IniSection* log = file->Section("Log");
  if (log == nullptr) return Fail(trace::Errorf("Invalid INI section ({})", "Log"));
  BindBool(*log, "Debug", ini.Log.Debug);
  BindInt(*log, "TargetType", ini.Log.TargetType);
  BindInt(*log, "CrashReportsCount", ini.Log.CrashReportsCount);

  const IniSection* web = file->Section("WEB");
  if (web == nullptr) return Fail(trace::Errorf("Invalid INI section ({})", "WEB"));
  BindText(*web, "AdminPassword", ini.WEB.AdminPassword);
  BindInt(*web, "HttpPort", ini.WEB.HttpPort);
  BindInt(*web, "HttpsPort", ini.WEB.HttpsPort);
  BindInt(*web, "CtlPort", ini.WEB.CtlPort);

  // Must follow the binding, or a 0 from the file would replace the default: "httpPort = 0" ends
  // as 8888.
  DefaultIfZero(ini.WEB.HttpPort, 8888);
  DefaultIfZero(ini.WEB.HttpsPort, 9999);
  DefaultIfZero(ini.WEB.CtlPort, 8899);
  DefaultIfZero(ini.Log.CrashReportsCount, 10);
  return ini;
}

}  // namespace vesk::config
