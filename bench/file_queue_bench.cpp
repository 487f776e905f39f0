// Messages of 10 KB queued per second by the file queue's AddMessage (spool file written and
// synced with its folder, then the row inserted in a write transaction), beside its floor: the
// same bytes written to a new file, fsynced with the folder, and one prepared SQLite insert into
// the same table on the same settings (write-ahead log, synchronous NORMAL).
// Benchmarks are named "AddMessage/<subject>" for bench/compare.py:
//   bench/compare.py build/bench/file_queue_bench file_queue floor
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "internal/common/helpers/message_id.hpp"
#include "internal/plugins/smtpqueue/sqlitefiles/sqlitefiles.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/types/message.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlitefiles = vesk::plugins::smtpqueue::sqlitefiles;
namespace memsettings = vesk::testsupport::memsettings;

// A lower bound: Message appends whole lines until it is reached.
constexpr size_t kMessageSize = 10 * 1024;

const vesk::Context& Ctx() {
  static const vesk::Context ctx = vesk::Context::Background();
  return ctx;
}

[[noreturn]] void Die(std::string_view what) {
  std::cerr << "file_queue_bench: " << what << "\n";
  std::exit(1);
}

// A header and 76-character lines up to 10 KB.
const std::string& Message() {
  static const std::string m = [] {
    std::string out = "From: a@example.com\r\nTo: b@example.com\r\nSubject: queued\r\n\r\n";
    for (size_t i = 0; out.size() < kMessageSize; ++i) out += std::string(76, static_cast<char>('A' + i % 26)) + "\r\n";
    return out;
  }();
  return m;
}

// The process id keeps runs at the same time apart. The library may call a benchmark function
// several times while it settles the iteration count, so each call starts from an emptied folder.
fs::path FreshDir(std::string_view name) {
  static const fs::path root = fs::temp_directory_path() / fmt::format("vesk-file-queue-bench-{}", getpid());
  const fs::path dir = root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_FileQueue(benchmark::State& state) {
  auto store = std::make_shared<memsettings::Store>();
  memsettings::ScopedActive active(store);
  const fs::path dir = FreshDir("file_queue");
  // The queue is handed no path, so the setting has to be in the active store before Init and
  // Open.
  if (!store->SetString(Ctx(), "plugins|3|sqliteFilesSmtpQueue|SMTPQueueDir", dir.string())) Die("setting");
  sqlitefiles::sqlitefilesQ q;
  q.Init(Ctx());
  if (auto st = q.Open(Ctx()); !st) Die(st.error().Message());
  // The message is built once outside the loop, so the measured time holds the AddMessage call and
  // not the filling of the payload.
  vesk::types::QueueMessage m;
  m.Payload = std::make_shared<vesk::types::Payload>();
  if (!m.Payload->WriteAll(Message())) Die("payload");
  m.ID = "<bench@example.com>";
  m.Helo = "mx.example.com";
  m.IP = "192.0.2.1";
  m.SenderEmail = "a@example.com";
  for (auto _ : state) {
    if (auto st = q.AddMessage(Ctx(), "b@example.com", "Received: by bench\r\n", m); !st) {
      state.SkipWithError(st.error().Message().c_str());
      // After SkipWithError the loop has to be left by hand; the library does not stop it in the
      // middle of an iteration.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)q.Close(Ctx());
  // The folder is removed after the queue has been closed.
  fs::remove_all(dir);
}

void BM_Floor(benchmark::State& state) {
  const fs::path dir = FreshDir("floor");
  // The spool files get a folder apart from the database, so the folder sync covers their entries
  // and not SQLite's files.
  const fs::path spool = dir / "spool";
  fs::create_directories(spool);
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  const std::string path = (dir / "floor.sqlite3").string();
  // The steps are joined so that the first failure stops the rest and its message is printed. In
  // write-ahead mode with synchronous NORMAL a commit does not sync the log each time, so the
  // steady sync cost per message is the file and its folder.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                   "create table queue (id text primary key, retry_count integer default 0,"
                   " last_try_time integer default (strftime('%s', 'now')), message_id text not null,"
                   " helo text not null, ip text not null, tls integer not null,"
                   " recv_time integer default (strftime('%s', 'now')), sender_email text not null,"
                   " rcpt_email text not null, file_name text not null, meta jsonb not null default '{}');",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "insert into queue(id, message_id, helo, ip, tls, sender_email, rcpt_email, file_name, "
                         "meta)values(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(db));
  }
  // The same Received line that BM_FileQueue passes to AddMessage, put before the same message.
  const std::string bytes = "Received: by bench\r\n" + Message();
  // One descriptor of the folder stays open for the whole loop; syncing it makes the new file's
  // directory entry durable.
  const int dirFd = ::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) Die("open spool");
  for (auto _ : state) {
    const std::string name = vesk::common::helpers::NewUUIDHex();
    const std::string id = vesk::common::helpers::NewUUIDHex();
    // O_EXCL makes an existing name an error, so each iteration creates a new file.
    const int fd = ::open((spool / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The order matters: contents written and synced, file closed, folder synced, and then the row
    // inserted, so a row does not name a file that is not yet on disk. A short write counts as a
    // failure.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::fsync(dirFd) != 0) {
      state.SkipWithError("spool file");
      break;
    }
    // SQLITE_STATIC tells SQLite not to copy the bytes, so values, id and name must stay alive
    // until the step below has run.
    const std::string values[] = {id, "<bench@example.com>", "mx.example.com", "192.0.2.1"};
    for (int i = 0; i < 4; ++i) sqlite3_bind_text(insert, i + 1, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 0);
    sqlite3_bind_text(insert, 6, "a@example.com", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, "b@example.com", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    // Four bytes bound as a blob, not an SQL NULL, so the not null rule on meta holds and its
    // default is not used.
    sqlite3_bind_blob(insert, 9, "null", 4, SQLITE_STATIC);
    // No transaction is opened around it, so each insert commits by itself, one commit per
    // message.
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    // A statement that has run must be reset before values can be bound to it again.
    sqlite3_reset(insert);
  }
  state.SetItemsProcessed(state.iterations());
  ::close(dirFd);
  // sqlite3_close refuses to close a connection that still has a prepared statement, so the
  // statement goes first.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
}

// Real time is used because waiting for the disk in fsync is not CPU time.
BENCHMARK(BM_FileQueue)->Name("AddMessage/file_queue")->UseRealTime();
BENCHMARK(BM_Floor)->Name("AddMessage/floor")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
