// The writability check of a Maildir-storage record's root directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;
using common::fsutil::OsError;

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing parents with mode 0700 (before the file-creation mask); an
// existing directory is fine, an existing file is not.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto made = MkdirAll(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (IsDir(dir)) return {};
    return Fail(OsError("mkdir", dir, err));
  }
  return {};
}

}  // namespace

Status maildirStorage::CheckSettings(const Context&, const base::SettingsRecord& settings) {
  const auto* p = std::any_cast<MaildirParams>(&settings);
  if (!p) return Fail(trace::Error("maildirStorage settings record is not a MaildirParams"));
  const std::string path = common::fsutil::JoinPath(p->MailDirRoot, "temp.file");
  if (IsDir(path)) return Fail(trace::Errorf("{} is a directory", path));
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (auto made = MkdirAll(dir.empty() ? std::string(".") : dir.string()); !made) {
    return Fail(trace::Trace(made.error()));
  }
  common::fsutil::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return Fail(trace::Trace(OsError("open", path, errno)));
  if (::fchmod(file.get(), 0600) != 0) return Fail(trace::Trace(OsError("chmod", path, errno)));
  if (file.Close() != 0) return Fail(trace::Trace(OsError("close", path, errno)));
  if (::unlink(path.c_str()) != 0) return Fail(trace::Trace(OsError("remove", path, errno)));
  return {};
}

}  // namespace vesk::plugins::mailstorage::maildir
