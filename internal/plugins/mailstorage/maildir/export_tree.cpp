// The size estimate and the copying work of a mailbox export. Every directory inside the mailbox
// is opened relative to its parent with O_NOFOLLOW and every entry is examined with lstat
// semantics, so a link planted in a "cur" directory cannot carry other files into the export.

#include "internal/plugins/mailstorage/maildir/export_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;
namespace journal = common::journal;
using common::fsutil::Fd;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

namespace {

constexpr std::string_view kInboxDir = ".maildir";

// An open directory and its path for error texts.
struct Dir {
  Fd fd;
  std::string path;
};

// Opens the directory `name` inside `parent` without following a link.
Result<Dir> openDirIn(const Dir& parent, std::string_view name) {
  std::string path = JoinPath(parent.path, name);
  Fd fd(::openat(parent.fd.get(), std::string(name).c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(trace::Trace(OsError("open", path, errno)));
  return Dir{std::move(fd), std::move(path)};
}

struct Entry {
  std::string name;
  bool isDir = false;  // a directory itself, not a link to one
};

// The entries of `dir` other than "." and "..", in byte order of their names.
Result<std::vector<Entry>> listEntries(const Dir& dir) {
  // The stream gets a descriptor of its own, so `dir.fd` stays usable after it is closed.
  Fd own(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return Fail(trace::Trace(OsError("open", dir.path, errno)));
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own.get()), &::closedir);
  if (!stream) return Fail(trace::Trace(OsError("open", dir.path, errno)));
  (void)own.Release();
  ::rewinddir(stream.get());  // the duplicate shares the position of any earlier listing
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(trace::Trace(OsError("readdirent", dir.path, errno)));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dir.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

// A folder of the mailbox: "" for the INBOX, else the name of its directory inside ".maildir".
using Folder = std::string;

std::string relativePath(const Folder& f) {
  return f.empty() ? std::string(kInboxDir) : JoinPath(kInboxDir, f);
}

Result<Dir> openInbox(const std::string& mailboxDir) {
  // The mailbox directory itself lies where the domain's settings put it and is opened as
  // named; from its INBOX down nothing is followed.
  Dir mailbox{Fd(::open(mailboxDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), mailboxDir};
  if (!mailbox.fd) return Fail(trace::Trace(OsError("open", mailboxDir, errno)));
  return openDirIn(mailbox, kInboxDir);
}

Result<std::vector<Folder>> folderList(const std::string& mailboxDir) {
  auto inbox = openInbox(mailboxDir);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  auto entries = listEntries(*inbox);
  if (!entries) return Fail(trace::Trace(entries.error()));
  std::vector<Folder> folders{Folder{}};
  for (const auto& e : *entries) {
    if (e.isDir && e.name.starts_with('.')) folders.push_back(e.name);
  }
  return folders;
}

// The "cur" directory of a folder in the source mailbox.
Result<Dir> openCur(const std::string& mailboxDir, const Folder& f) {
  auto dir = openInbox(mailboxDir);
  if (dir && !f.empty()) dir = openDirIn(*dir, f);
  if (dir) dir = openDirIn(*dir, "cur");
  if (!dir) return Fail(trace::Trace(dir.error()));
  return dir;
}

void debugSkipped(const std::string& path, std::string_view what) {
  journal::Debug(fmt::format("export: {} skipped: {}", path, what));
}

Status copyBytes(int from, int to, const std::string& fromPath, const std::string& toPath) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(trace::Trace(OsError("read", fromPath, errno)));
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(trace::Trace(OsError("write", toPath, errno)));
      }
      off += w;
    }
  }
}

Status copyEntry(const Context& ctx, const Dir& from, const Dir& to, const std::string& name);

Status copyFile(const Dir& from, const Dir& to, const std::string& name) {
  const std::string fromPath = JoinPath(from.path, name);
  const std::string toPath = JoinPath(to.path, name);
  // O_NONBLOCK: should the entry have become a FIFO since it was examined, opening it must not
  // wait for a writer; the check below then skips it.
  Fd in(::openat(from.fd.get(), name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return Fail(trace::Trace(OsError("open", fromPath, errno)));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(trace::Trace(OsError("stat", fromPath, errno)));
  if (!S_ISREG(st.st_mode)) {
    debugSkipped(fromPath, "neither a file nor a directory");
    return {};
  }
  Fd out(::openat(to.fd.get(), name.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(trace::Trace(OsError("open", toPath, errno)));
  if (auto st2 = copyBytes(in.get(), out.get(), fromPath, toPath); !st2) return st2;
  if (out.Close() != 0) return Fail(trace::Trace(OsError("close", toPath, errno)));
  return {};
}

Status copyDir(const Context& ctx, const Dir& from, const Dir& to, const std::string& name) {
  auto src = openDirIn(from, name);
  if (!src) return Fail(trace::Trace(src.error()));
  if (::mkdirat(to.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(trace::Trace(OsError("mkdir", JoinPath(to.path, name), errno)));
  }
  auto dst = openDirIn(to, name);
  if (!dst) return Fail(trace::Trace(dst.error()));
  auto entries = listEntries(*src);
  if (!entries) return Fail(trace::Trace(entries.error()));
  for (const auto& e : *entries) {
    if (auto st = copyEntry(ctx, *src, *dst, e.name); !st) return st;
  }
  return {};
}

// Copies the entry `name` of `from` into `to` under the same name.
Status copyEntry(const Context& ctx, const Dir& from, const Dir& to, const std::string& name) {
  if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
  const std::string fromPath = JoinPath(from.path, name);
  struct stat st {};
  if (::fstatat(from.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(trace::Trace(OsError("lstat", fromPath, errno)));
  }
  if (S_ISREG(st.st_mode)) return copyFile(from, to, name);
  if (S_ISDIR(st.st_mode)) return copyDir(ctx, from, to, name);
  debugSkipped(fromPath, S_ISLNK(st.st_mode) ? "a symbolic link" : "neither a file nor a directory");
  return {};
}

}  // namespace

Result<int64_t> ExportEstimate(const std::string& mailboxDir) {
  auto folders = folderList(mailboxDir);
  if (!folders) return Fail(trace::Trace(folders.error()));
  int64_t total = 0;
  for (const auto& f : *folders) {
    auto cur = openCur(mailboxDir, f);
    auto entries = cur ? listEntries(*cur) : Result<std::vector<Entry>>(Fail(cur.error()));
    if (!entries) {
      journal::Debug(entries.error());
      return Fail(trace::Error("Не получилось получить информацию о размере maildir"));
    }
    for (const auto& e : *entries) {
      struct stat st {};
      // Only regular files are copied as they stand; a link's own size would count its target's
      // name, which is not exported.
      if (!e.isDir && ::fstatat(cur->fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        total += st.st_size;
      }
    }
  }
  return total;
}

Status ExportWork(const Context& ctx, const std::string& mailboxDir,
                  const std::string& targetFolder, const ExportProgress& progress) {
  auto folders = folderList(mailboxDir);
  if (!folders) return Fail(trace::Trace(folders.error()));
  size_t total = 0;
  for (const auto& f : *folders) {
    auto cur = openCur(mailboxDir, f);
    if (!cur) return Fail(trace::Trace(cur.error()));
    auto entries = listEntries(*cur);
    if (!entries) return Fail(trace::Trace(entries.error()));
    total += entries->size();
  }

  size_t done = 0;
  for (const auto& f : *folders) {
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    const std::string dest = JoinPath(targetFolder, relativePath(f));
    for (const char* sub : {"cur", "new", "tmp"}) {
      if (auto made = common::fsutil::MkdirAll(JoinPath(dest, sub), 0700); !made) {
        return Fail(trace::Trace(made.error()));
      }
    }
    auto from = openCur(mailboxDir, f);
    if (!from) return Fail(trace::Trace(from.error()));
    Dir to{Fd(::open(JoinPath(dest, "cur").c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
           JoinPath(dest, "cur")};
    if (!to.fd) return Fail(trace::Trace(OsError("open", to.path, errno)));
    auto entries = listEntries(*from);
    if (!entries) return Fail(trace::Trace(entries.error()));
    for (const auto& e : *entries) {
      if (auto st = copyEntry(ctx, *from, to, e.name); !st) return Fail(trace::Trace(st.error()));
      ++done;
      // Entries that arrived after the count can take the percent past 100.
      const double percent =
          total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
      if (auto st = progress(percent); !st) return Fail(trace::Trace(st.error()));
    }
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::maildir
