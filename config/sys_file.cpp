// Loading, completing and saving the system configuration file "cfg.gob".
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/sys_json.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::config {

using common::fsutil::JoinPath;
using common::fsutil::OsError;
using common::fsutil::ReadFile;
using common::fsutil::WriteFileAtomic;

namespace trace = common::trace;

namespace {

// Built from Ini at each call, so Ini must be filled before loadSys or SaveSysCfg runs.
std::string SysCfgPath() { return JoinPath(Ini.Global.DataDir, "cfg.gob"); }

// 32 lower-case hex digits of a random version 4 UUID, high nibble first.
Result<std::string> NewNodeID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return Fail(NewError(fmt::format("random source: {}", text.data())));
  }
  // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string id;
  for (const unsigned char c : b) id += fmt::format("{:02x}", c);
  return id;
}

}  // namespace

// A missing file is first written from the current Cfg and then read back, so both cases take the
// same decoding path. Gaps in the decoded record are then filled and saved.
Status loadSys() {
  const std::string path = SysCfgPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(trace::Trace(OsError("stat", path, errno)));
    if (auto s = SaveSysCfg(); !s) return Fail(trace::Trace(s.error()));
  }

  auto data = ReadFile(path);
  if (!data) return Fail(trace::Trace(data.error()));
  auto cfg = DecodeSystemConfig(*data);
  if (!cfg) return Fail(trace::Trace(WrapError(fmt::format("decode {}: {}", path, cfg.error().Message()), cfg.error())));
  // Reached after a successful decode, so a malformed file leaves Cfg as it was.
  Cfg = std::move(*cfg);

  // Saved at once, so that the next load finds the same id instead of drawing a new one.
  if (Cfg.NodeID.empty()) {
    auto id = NewNodeID();
    if (!id) return Fail(trace::Trace(id.error()));
    Cfg.NodeID = std::move(*id);
    if (auto s = SaveSysCfg(); !s) return Fail(trace::Trace(s.error()));
  }
  // A record without SettingsDB is left alone. Once saved, the time is no longer zero, so later
  // loads keep it.
  if (Cfg.SettingsDB && Cfg.SettingsDB->Timestamp.IsZero()) {
    Cfg.SettingsDB->Timestamp = common::timeutil::Time::Now();
    if (auto s = SaveSysCfg(); !s) return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status SaveSysCfg() {
  const std::string path = SysCfgPath();
  // Held until return, so that encoding and writing form one step and an older encoding cannot
  // land over a newer one from another save.
  const std::lock_guard lock(cfgWrLock);
  struct stat st {};
  // A failed stat is not an error here, since the file may not exist yet.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(trace::Errorf("{} is a directory", path));
  }
  // Encoded before the file is touched, so that an encoding error changes nothing.
  auto data = EncodeSystemConfig(Cfg);
  if (!data) return Fail(trace::Trace(data.error()));
  if (auto s = WriteFileAtomic(path, *data); !s) return Fail(trace::Trace(s.error()));
  return {};
}

}  // namespace vesk::config
