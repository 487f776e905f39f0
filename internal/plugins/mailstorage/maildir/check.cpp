// The writability check of a Maildir-storage record's root directory, and the settings page's
// row that offers it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/check_row.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;
using common::fsutil::OsError;

namespace {

// stat follows symbolic links, so a link to a directory counts as one. A failed stat, such as on a
// missing path, gives false rather than an error.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Tests the root by doing real work in it: a probe file is created, given its mode, closed and
// removed, and the first step that fails ends the check with its error. A missing root is created
// and stays in place afterwards.
Status maildirStorage::CheckSettings(const Context&, const base::SettingsRecord& settings) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing.
  const auto* p = std::any_cast<MaildirParams>(&settings);
  if (!p) return Fail(trace::Error("maildirStorage settings record is not a MaildirParams"));
  const std::string path = common::fsutil::JoinPath(p->MailDirRoot, "temp.file");
  if (IsDir(path)) return Fail(trace::Errorf("{} is a directory", path));
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A path with no directory part has an empty parent, so "." stands for the working directory.
  if (auto made = common::fsutil::MkdirAll(dir.empty() ? std::string(".") : dir.string(), 0700);
      !made) {
    return Fail(trace::Trace(made.error()));
  }
  // O_NOFOLLOW makes the open fail if the probe name is a symbolic link. The umask can narrow
  // 0666, so the fchmod below sets the exact mode.
  common::fsutil::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.get() < 0) return Fail(trace::Trace(OsError("open", path, errno)));
  if (::fchmod(file.get(), 0600) != 0) return Fail(trace::Trace(OsError("chmod", path, errno)));
  // Closed by hand because some file systems report a write failure only at close.
  if (file.Close() != 0) return Fail(trace::Trace(OsError("close", path, errno)));
  if (::unlink(path.c_str()) != 0) return Fail(trace::Trace(OsError("remove", path, errno)));
  return {};
}

Result<std::vector<pagekit::elements::ElPtr>> maildirStorage::GetCheckSettingsBlock(const Context&) {
  return std::vector<pagekit::elements::ElPtr>{CheckSettingsRow("Проверить доступность")};
}

}  // namespace vesk::plugins::mailstorage::maildir
