#include "internal/plugins/mailstorage/maildir/mbox/cur_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
using common::fsutil::OsError;

namespace {

// Reads `dir`; `stamp` gets the directory's status taken after it was opened and before its first
// entry was read (left zeroed when that fails).
std::shared_ptr<curSnapshot> readDir(const std::string& dir, struct stat* stamp) {
  auto snap = std::make_shared<curSnapshot>();
  snap->Dir = dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    snap->Failed = trace::Trace(OsError("open", dir, errno));
    return snap;
  }
  if (::fstat(::dirfd(d), stamp) != 0) *stamp = {};
  snap->Entries.reserve(1024);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) snap->Failed = trace::Trace(OsError("readdirent", dir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      // An entry whose type cannot be read counts as a link: neither is a message file.
      struct stat st {};
      isLink = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
      isDir = !isLink && S_ISDIR(st.st_mode);
    }
    snap->Entries.push_back({std::string(name), isDir, isLink});
  }
  if (::closedir(d) != 0) common::journal::Debug(trace::Trace(OsError("close", dir, errno)));
  return snap;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

const dirNames& curSnapshot::Names() const {
  if (names_) return *names_;
  names_.emplace();
  // An entry's name holds no "/" and is neither "." nor "..", so the joined path is the
  // normalised "cur" path, a "/" and the name.
  const std::string prefix = Dir + "/";
  names_->reserve(Entries.size());
  for (const auto& e : Entries) {
    const std::string_view name = e.Name;
    std::string path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    (*names_)[std::string(name.substr(0, name.find(':')))] = std::move(path);
  }
  return *names_;
}

const std::map<std::string, std::string>& curSnapshot::Mids() const {
  if (mids_) return *mids_;
  mids_.emplace();
  for (const auto& e : Entries) {
    if (e.IsDir || e.IsLink) continue;
    std::string mid = getMidFlagsFromFName(e.Name).Mid;
    if (mid.empty()) continue;
    auto [it, added] = mids_->try_emplace(std::move(mid), e.Name);
    if (!added && e.Name > it->second) it->second = e.Name;
  }
  return *mids_;
}

std::shared_ptr<const curSnapshot> readCur(const std::string& dir) {
  struct stat stamp {};
  return readDir(dir, &stamp);
}

std::shared_ptr<const curSnapshot> curListing::Get(const std::string& dir) {
  if (kept_ && kept_->Dir == dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ && sameTime(st.st_mtim, mtime_)) {
      return kept_;
    }
  }
  kept_.reset();
  timespec began {};
  ::clock_gettime(CLOCK_REALTIME, &began);
  struct stat stamp {};
  auto snap = readDir(dir, &stamp);
  // Kept only when every change after the listing began must leave a different time behind.
  if (!snap->Failed && stamp.st_ino != 0 && stamp.st_mtim.tv_sec + kStableAge < began.tv_sec) {
    kept_ = snap;
    dev_ = stamp.st_dev;
    ino_ = stamp.st_ino;
    mtime_ = stamp.st_mtim;
  }
  return snap;
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
