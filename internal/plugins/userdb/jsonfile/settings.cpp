// Identity and source settings of the JSON-file directory, and its Check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/jsonfile/jerrors/jerrors.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/structs/structs.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::userdb::jsonfile {

namespace trace = common::trace;
using settings::base::String;
using structs::JsonFileParams;

namespace {

// The list of known source ids. It is the register that the methods below consult before they
// touch a source's fields.
settings::base::StringList SourceIDs() { return {fmt::format("{}|SourceIDs", sdbPluginRoot)}; }

// Builds the key of one setting: with the root "plugins|1|jsonFileUserDB", source "Main" and field
// "Dir" give "plugins|1|jsonFileUserDB|Main|Dir". The source id goes in unchanged, letter case
// included.
String Field(std::string_view sourceId, std::string_view field) {
  return {fmt::format("{}|{}|{}", sdbPluginRoot, sourceId, field)};
}

// Creates, truncates, closes and removes `path` (mode 0600), its folders made with mode 0700.
Status TryFile(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, which stands for the current folder.
  if (auto s = common::fsutil::MkdirAll(dir.empty() ? "." : dir, 0700); !s) return s;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(common::fsutil::OsError("open", path, errno));
  // The mode given to open is cut down by the umask and counts only for a file that open creates.
  // Setting it on the descriptor gives exactly 0600 in both cases.
  if (::fchmod(fd, 0600) != 0) {
    // Kept before close, which may overwrite errno, so that the error reports why fchmod failed.
    const int err = errno;
    ::close(fd);
    return Fail(common::fsutil::OsError("chmod", path, err));
  }
  if (::close(fd) != 0) return Fail(common::fsutil::OsError("close", path, errno));
  if (::unlink(path.c_str()) != 0) return Fail(common::fsutil::OsError("remove", path, errno));
  return {};
}

}  // namespace

Result<std::string> jsonUserDB::GetName(const Context&) { return std::string(Name); }
Result<int> jsonUserDB::GetPType(const Context&) { return PType; }
Result<std::string> jsonUserDB::GetDesc(const Context&) { return std::string(Desc); }
bool jsonUserDB::Init(const Context&) { return true; }

Result<base::SettingsRecord> jsonUserDB::GetEmptySettings(const Context&) {
  return base::SettingsRecord(JsonFileParams{});
}

Result<base::SettingsRecord> jsonUserDB::GetSettings(const Context& ctx,
                                                     std::string_view sourceId) {
  // Asked first, so that an unregistered source gives a clear error and not a record of whatever
  // its keys yield.
  if (!SourceIDs().Contains(ctx, sourceId)) {
    return Fail(trace::Error("no settings for this source id"));
  }
  auto dir = Field(sourceId, "Dir").Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  auto masters = Field(sourceId, "MasterUsersGroup").Get(ctx);
  if (!masters) return Fail(trace::Trace(masters.error()));
  return base::SettingsRecord(
      JsonFileParams{.Dir = std::move(*dir), .MasterUsersGroup = std::move(*masters)});
}

Status jsonUserDB::SetSettings(const Context& ctx, std::string_view sourceId,
                               const base::SettingsRecord& settings) {
  // The pointer form of any_cast returns null on a mismatch and does not throw, so a record of
  // another plugin's type ends as the error "wrong type" before anything is written.
  const auto* p = std::any_cast<JsonFileParams>(&settings);
  if (!p) return Fail(trace::Error("wrong type"));
  // The id is added only when missing, so saving the same source again updates its fields and does
  // not list it twice. The writes are separate steps, and the first failure ends the method with
  // the earlier ones kept.
  if (!SourceIDs().Contains(ctx, sourceId)) {
    if (auto s = SourceIDs().Append(ctx, sourceId); !s) return Fail(trace::Trace(s.error()));
  }
  if (auto s = Field(sourceId, "Dir").Set(ctx, p->Dir); !s) return Fail(trace::Trace(s.error()));
  if (auto s = Field(sourceId, "MasterUsersGroup").Set(ctx, p->MasterUsersGroup); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status jsonUserDB::DelSettings(const Context& ctx, std::string_view sourceId) {
  if (!SourceIDs().Contains(ctx, sourceId)) return Fail(NewError("no such sourceID"));
  // The id leaves the register first; from then on GetSettings, Check and the loads refuse the
  // source.
  if (auto s = SourceIDs().Exclude(ctx, sourceId); !s) return Fail(trace::Trace(s.error()));
  if (auto s = Field(sourceId, "Dir").Del(ctx); !s) return Fail(trace::Trace(s.error()));
  if (auto s = Field(sourceId, "MasterUsersGroup").Del(ctx); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status jsonUserDB::Check(const Context& ctx, std::string_view sourceId, std::string_view) {
  if (!SourceIDs().Contains(ctx, sourceId)) return Fail(jerrors::ErrNoSuchID);
  // Must come before the path is built, since the id becomes part of a file name.
  if (auto s = udb::CheckSourceID(sourceId); !s) return Fail(trace::Trace(s.error()));
  auto dir = Field(sourceId, "Dir").Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  const std::string path = common::fsutil::JoinPath(*dir, fmt::format("{}.gob", sourceId));
  struct stat st {};
  // Only an existing directory is refused here. If stat fails, the check goes on, and TryFile then
  // either succeeds or reports the real reason, such as a folder that cannot be made.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(trace::Errorf("{} is a directory", path));
  }
  if (auto s = TryFile(path); !s) return Fail(trace::Trace(s.error()));
  return {};
}

}  // namespace vesk::plugins::userdb::jsonfile
