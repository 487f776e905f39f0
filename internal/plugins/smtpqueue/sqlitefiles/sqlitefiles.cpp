/*
 * Keeps one database pool behind a mutex and swaps it as the queue is opened and closed. Open
 * builds the new pool before it takes the lock, and both Open and Close shut the old pool only
 * after releasing it, so the lock covers no more than the pointer exchange. The settings calls go
 * to the active store and leave the pool alone. Check works on temporary files in the directory it
 * is given, without the held pool.
 */
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "config/config.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/scratch.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/queue_db.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/tools/settings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;

// Built at run time, but from two constexpr values, so it needs no other global to be ready first.
// Initializers of globals in other source files must not read it, since their order against this
// one is not fixed.
const std::string sdbPluginRoot = fmt::format("plugins|{}|{}", PType, Name);

namespace {

// Creates (or truncates) the file, gives it mode 0600, closes and removes it. Failures come
// untraced, as the system reports them.
Status TryTempFile(const std::string& path) {
  // O_TRUNC empties a "temp.file" that already exists, and the unlink below then removes it. The
  // umask cuts the 0666 down; fchmod sets 0600 whatever the umask was.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(common::fsutil::OsError("open", path, errno));
  Status st;
  if (fchmod(fd, 0600) != 0) st = Fail(common::fsutil::OsError("chmod", path, errno));
  // Close and unlink run even after an earlier failure, so neither descriptor nor file is left
  // over for that reason. The "&& st" keeps the first error: if chmod and close both fail, the
  // chmod error is returned.
  if (close(fd) != 0 && st) st = Fail(common::fsutil::OsError("close", path, errno));
  if (unlink(path.c_str()) != 0 && st) st = Fail(common::fsutil::OsError("remove", path, errno));
  return st;
}

// Creates and drops a table in the database at `path`, opened as the queue database is.
Status TryTempDB(const std::string& path) {
  auto db = OpenQueueFile(path);
  if (!db) return Fail(trace::Trace(db.error()));
  const Context bg = Context::Background();
  // The connection is declared after the pool and so destroyed before it. Both are gone when this
  // function returns, which is before Check deletes the files.
  auto conn = (*db)->Take(bg);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = common::sqlitedb::CheckScratchTable(bg, **conn); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Removes the test database with the log files SQLite may keep beside it; a failure is only
// written as a DEBUG line, since the test itself has its answer.
void RemoveTempDB(const std::string& path) {
  // The side files are often absent, so ENOENT is not logged. One failed removal does not stop the
  // others.
  for (const auto& file : {path, path + "-wal", path + "-shm"}) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      common::journal::Debug(trace::Trace(common::fsutil::OsError("remove", file, errno)));
    }
  }
}

}  // namespace

// Does not call Close; it only drops this object's reference, so a pool shared with another holder
// lives on.
sqlitefilesQ::~sqlitefilesQ() = default;

// --- Identity and settings ---------------------------------------------------------------------

Status sqlitefilesQ::DelSettings(const Context&, std::string_view) { return {}; }

Result<std::string> sqlitefilesQ::GetDesc(const Context&) { return std::string(Desc); }

Result<base::SettingsRecord> sqlitefilesQ::GetEmptySettings(const Context&) {
  // With the data directory "/var/lib/vesk" this gives "/var/lib/vesk/queue". No settings store is
  // read.
  return base::SettingsRecord(PathParams{common::fsutil::JoinPath(config::Ini.Global.DataDir, "queue")});
}

Result<std::string> sqlitefilesQ::GetName(const Context&) { return std::string(Name); }

Result<int> sqlitefilesQ::GetPType(const Context&) { return PType; }

Result<base::SettingsRecord> sqlitefilesQ::GetSettings(const Context& ctx, std::string_view) {
  auto dir = tools::QueueDirSetting(sdbPluginRoot).Get(ctx);
  if (!dir) return Fail(trace::Trace(dir.error()));
  return base::SettingsRecord(PathParams{std::move(*dir)});
}

bool sqlitefilesQ::Init(const Context&) { return true; }

Status sqlitefilesQ::SetSettings(const Context& ctx, std::string_view,
                                 const base::SettingsRecord& settings) {
  // The pointer form of any_cast gives null for an empty record or one of another type instead of
  // throwing, so a wrong record becomes an ordinary error before the store is touched.
  const auto* p = std::any_cast<PathParams>(&settings);
  if (!p) return Fail(trace::Error("settings record is not a PathParams"));
  if (auto st = tools::QueueDirSetting(sdbPluginRoot).Set(ctx, p->SMTPQueueDir); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// --- Database ----------------------------------------------------------------------------------

Status sqlitefilesQ::Check(const Context&, std::string_view dir, std::string_view, std::string_view,
                           std::string_view, std::string_view, int64_t, int64_t) {
  const std::string d(dir);
  // The directory stays after the test, along with parents made on the way; only the temporary
  // files are removed.
  if (auto st = common::fsutil::MkdirAll(d, 0700); !st) return st;
  if (auto st = TryTempFile(common::fsutil::JoinPath(d, "temp.file")); !st) return st;
  const std::string dbPath = common::fsutil::JoinPath(d, "temp.sqlite3");
  // The result is held back so that the cleanup on the next line runs whether or not the database
  // test passed.
  const Status st = TryTempDB(dbPath);
  RemoveTempDB(dbPath);
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status sqlitefilesQ::Close(const Context&) {
  std::shared_ptr<sqlitedb::Pool> held;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out under the lock means that of two concurrent calls only one gets the
    // pool and closes it. The other finds null and succeeds.
    held = std::exchange(db, nullptr);
  }
  if (held) held->Close();
  return {};
}

Status sqlitefilesQ::FinishProcess(const Context&) { return {}; }

Result<std::string> sqlitefilesQ::GetHost(const Context&) { return std::string(); }

Status sqlitefilesQ::Open(const Context& ctx) {
  auto opened = getQueueDB(ctx);
  std::shared_ptr<sqlitedb::Pool> previous;
  {
    std::lock_guard lock(mu_);
    // A failed open stores null here, so the database held before is given up as well and is
    // closed just below.
    previous = std::exchange(db, opened ? *opened : nullptr);
  }
  if (previous) previous->Close();
  if (!opened) return Fail(trace::Trace(opened.error()));
  return {};
}

Status sqlitefilesQ::Do(const Context&, std::string_view, const std::map<std::string, std::any>&) {
  return Fail(trace::Error("deprecated"));
}

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
