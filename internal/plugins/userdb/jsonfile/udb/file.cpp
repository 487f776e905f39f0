// Locating, loading and saving a source's file, and the per-source locks.

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "config/sys_json.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/helpers/maps/sync_map.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/jsonfile/jerrors/jerrors.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::userdb::jsonfile::udb {

namespace trace = common::trace;

namespace {

// jsonDBWrLock: one mutex per source id. Never destroyed, so a lock is still there for a thread
// that saves while the process exits.
common::helpers::maps::SyncMap<std::string, std::shared_ptr<std::mutex>>& jsonDBWrLock() {
  static auto* const locks =
      new common::helpers::maps::SyncMap<std::string, std::shared_ptr<std::mutex>>();
  return *locks;
}

// Callers that pass the same id share one mutex. The shared_ptr lets a SourceLock own its mutex
// along with the map.
std::shared_ptr<std::mutex> sourceMutex(std::string_view sourceId) {
  return jsonDBWrLock().GetOrSetFunc(std::string(sourceId), [] { return std::make_shared<std::mutex>(); });
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says what is wrong.
Error JsonError(std::string_view what) {
  // "[json.exception.type_error.302] type must be string" becomes "json: type must be string". A
  // text without that start is kept whole.
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return NewError("json: " + std::string(what));
}

// The caller must already hold the file lock for l.Path, as load and SaveDB do; nothing is locked
// here.
Status saveLocked(const LoadedJson& l) {
  struct stat st {};
  if (::stat(l.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(trace::Errorf("{} is a directory", l.Path));
  }
  const std::string dir = std::filesystem::path(l.Path).parent_path().string();
  if (auto s = common::fsutil::MkdirAll(dir.empty() ? "." : dir, 0700); !s) {
    return Fail(trace::Trace(s.error()));
  }
  if (auto s = common::fsutil::WriteFileAtomic(l.Path, EncodeJsonDB(l.DB)); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

// `held` is the caller's lock for an edit and null for a plain read. The steps run from the
// registered id through its settings to the path, then the locks, the creation of a missing file,
// and the decoding.
Result<LoadedJson> load(const Context& ctx, std::string_view root, std::string_view sourceId,
                        const SourceLock* held) {
  LoadedJson l;
  l.ID = std::string(sourceId);
  if (!settings::base::StringList{fmt::format("{}|SourceIDs", root)}.Contains(ctx, sourceId)) {
    return Fail(jerrors::ErrNoSuchID);
  }
  if (auto s = CheckSourceID(sourceId); !s) return Fail(trace::Trace(s.error()));
  const auto key = [&](std::string_view field) {
    return fmt::format("{}|{}|{}", root, sourceId, field);
  };
  auto dir = settings::base::String{key("Dir")}.Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  auto masters = settings::base::String{key("MasterUsersGroup")}.Get(ctx);
  if (!masters) return Fail(trace::Trace(masters.error()));
  l.Params = {.Dir = std::move(*dir), .MasterUsersGroup = std::move(*masters)};
  // Folder "/srv/vesk/users" and id "main" give "/srv/vesk/users/jsonUserDB_main.gob". Despite the
  // ending, the content is JSON text.
  l.Path = common::fsutil::JoinPath(l.Params.Dir, fmt::format("jsonUserDB_{}.gob", sourceId));

  // An edit reads under the file lock, so that it starts from every edit saved before it; a
  // plain read needs none, as a save replaces the file whole.
  if (held) {
    if (auto s = held->LockFile(l.Path); !s) return Fail(trace::Trace(s.error()));
  }
  std::optional<SourceLock> own;
  // A plain read takes the source's mutex itself until it returns. With `held` the thread already
  // has that mutex, and locking it a second time would hang.
  if (!held) own.emplace(sourceMutex(sourceId));
  struct stat st {};
  if (::stat(l.Path.c_str(), &st) != 0) {
    // Only a missing file leads on to creating one. Any other failure, such as a folder that may
    // not be searched, is returned, so an existing file is not replaced just because it could not
    // be seen.
    if (errno != ENOENT) return Fail(trace::Trace(common::fsutil::OsError("stat", l.Path, errno)));
    // Made under the file lock, and only when still missing there: another process may have
    // created the file, and saved edits into it, meanwhile.
    const SourceLock& lock = held ? *held : *own;
    // For an edit this returns at once, as the same path was locked above.
    if (auto s = lock.LockFile(l.Path); !s) return Fail(trace::Trace(s.error()));
    if (::stat(l.Path.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(trace::Trace(common::fsutil::OsError("stat", l.Path, errno)));
      // l.DB has not been filled yet, so a new source's file starts with all three lists written
      // as null.
      if (auto s = saveLocked(l); !s) return Fail(trace::Trace(s.error()));
    }
  }
  auto text = common::fsutil::ReadFile(l.Path);
  if (!text) return Fail(trace::Trace(text.error()));
  if (auto s = DecodeJsonDB(*text, l.DB); !s) {
    // The message is put behind the path, so that a decoding error says which file is broken, and
    // the original error stays wrapped inside.
    return Fail(trace::Trace(WrapError(fmt::format("{}: {}", l.Path, s.error().Message()), s.error())));
  }
  return l;
}

}  // namespace

// `held_` locks through `mu_`, so `mu_` has to be declared before `held_` in the class: members
// are initialised in declaration order, not in the order written here.
SourceLock::SourceLock(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), held_(*mu_) {}

SourceLock::~SourceLock() {
  // Closing the lock file lets go of its lock; the mutex follows.
  if (fd_ >= 0) ::close(fd_);
}

Status SourceLock::LockFile(const std::string& path) const {
  // A SourceLock covers one file for its whole life. Asking again for the same path succeeds
  // without a second flock, which lets a load and the following save both call this; a different
  // path is an error.
  if (fd_ >= 0) {
    if (path == path_) return {};
    return Fail(trace::Errorf("{} is locked, not {}", path_, path));
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto s = common::fsutil::MkdirAll(dir.empty() ? "." : dir, 0700); !s) {
    return Fail(trace::Trace(s.error()));
  }
  // The lock sits on a file of its own because a save replaces the data file: a lock on the
  // replaced file would not stop a process that opens the new one. The lock file is left in place
  // afterwards.
  const std::string lockPath = path + ".lock";
  // O_CLOEXEC matters for the lock itself: a program started meanwhile would otherwise inherit the
  // descriptor and keep the lock after this process closed its own. O_NOFOLLOW makes the open fail
  // if the lock path is a symbolic link.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(trace::Trace(common::fsutil::OsError("open", lockPath, errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait; it is then simply taken up again.
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Fail(trace::Trace(common::fsutil::OsError("flock", lockPath, err)));
  }
  // Set only once the lock is held, so a failed attempt leaves the object unlocked and LockFile
  // can be called again.
  fd_ = fd;
  path_ = path;
  return {};
}

// Takes only the mutex, which orders threads of this process. The file lock, which orders
// processes, follows in LockFile, since the path is known only after the settings are read.
SourceLock jsonDBLock(std::string_view sourceId) { return SourceLock(sourceMutex(sourceId)); }

Status CheckSourceID(std::string_view sourceId) {
  // The id becomes part of a file name: a slash or ".." could lead out of the source's folder, and
  // a zero byte would cut the name short in system calls. "a.b" passes, while "a..b" is refused.
  if (sourceId.find('/') != std::string_view::npos ||
      sourceId.find("..") != std::string_view::npos ||
      sourceId.find('\0') != std::string_view::npos) {
    return Fail(trace::Errorf("invalid source id {}", common::format::Quote(sourceId)));
  }
  return {};
}

std::string EncodeJsonDB(const structs::JsonDB& db) {
  // Indents by one tab per level and leaves non-ASCII characters as they are. Bytes that are not
  // valid UTF-8 are replaced, where the default handler would throw and stop the save.
  const std::string text =
      types::EncodeJson(db).dump(1, '\t', false, types::Json::error_handler_t::replace);
  // The three characters occur in the text only inside strings, where an escape stands for them.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Status DecodeJsonDB(std::string_view text, structs::JsonDB& db) {
  types::Json j;
  try {
    // A stream read stops after the first value.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const types::Json::parse_error& e) {
    // parse_error derives from Json::exception, so its handler has to come first; only it knows
    // the byte at which parsing stopped.
    return Fail(JsonError(config::JSONSyntaxError(text, e.byte)));
  } catch (const types::Json::exception&) {
    return Fail(JsonError(config::JSONSyntaxError(text, 0)));
  }
  try {
    // Well-formed JSON can still hold a wrong type. On failure `db` may be partly filled, so
    // callers must drop it, as load does.
    from_json(j, db);
  } catch (const types::JsonTypeError& e) {
    return Fail(NewError(e.what()));
  } catch (const types::Json::exception& e) {
    return Fail(JsonError(e.what()));
  }
  return {};
}

// For callers that hold no SourceLock on this source; one that does would wait for itself. An edit
// that has to build on the latest content keeps one lock from load to save and uses the other
// overload.
Status LoadedJson::SaveDB(const Context& ctx) const {
  const SourceLock lock = jsonDBLock(ID);
  return SaveDB(ctx, lock);
}

Status LoadedJson::SaveDB(const Context&, const SourceLock& held) const {
  // Returns at once when the load already locked this path, and fails if `held` has locked another
  // file, so one source's lock cannot cover another's save.
  if (auto s = held.LockFile(Path); !s) return Fail(trace::Trace(s.error()));
  if (auto s = saveLocked(*this); !s) return Fail(trace::Trace(s.error()));
  return {};
}

Result<LoadedJson> LoadJsonDB(const Context& ctx, std::string_view root,
                              std::string_view sourceId) {
  return load(ctx, root, sourceId, nullptr);
}

// `held` must come from jsonDBLock for the same source id. The file stays locked after the return,
// until the caller's lock is destroyed.
Result<LoadedJson> LoadJsonDB(const Context& ctx, std::string_view root, std::string_view sourceId,
                              const SourceLock& held) {
  return load(ctx, root, sourceId, &held);
}

}  // namespace vesk::plugins::userdb::jsonfile::udb
