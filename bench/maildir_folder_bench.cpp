// The Maildir folder's delivery and STORE beside the bare file-system work they rest on:
//   AddMsg/folder/<bytes>        10,000 messages delivered through GetReaderWriterForNewMessage
//                                and AddMsg (index row, stored texts, fsync, rename into cur)
//   AddMsg/fsync_rename/<bytes>  the same bytes written by open/write/fsync/close/rename
//   Store/folder                 STORE 1:* +FLAGS (\Seen) over 10,000 messages
//   Store/rename                 10,000 renames of the same files
// bench/compare.py build/bench/maildir_folder_bench folder fsync_rename
// bench/compare.py build/bench/maildir_folder_bench folder rename
// The directories go below $VESK_BENCH_DIR (default: the working directory), which should be on
// the disk the mail lives on; the index's "synchronous" setting is printed first.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/common/helpers/message_id.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace mbox = vesk::plugins::mailstorage::maildir::mbox;
using vesk::Context;

// One count for all four benchmarks: the deliveries or renames per iteration, the factor in each
// items-per-second figure, and the number of callbacks Store_folder expects.
constexpr int kMessages = 10000;

// The process ID keeps two runs under one base directory apart, and remove_all clears anything
// already at that path, so a benchmark starts with an empty directory. With VESK_BENCH_DIR unset,
// process 1234 and the name "add" give ./maildir_bench.1234.add.
fs::path benchDir(std::string_view name) {
  const char* base = std::getenv("VESK_BENCH_DIR");
  fs::path p = fs::path(base ? base : ".") / fmt::format("maildir_bench.{}.{}", getpid(), name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The loop overshoots in 78-byte lines and the resize cuts back to exactly size bytes, so both
// AddMsg benchmarks write the same amount. For 4096, the 62 header bytes plus 52 lines make 4118,
// and the last 22 bytes are dropped. A size below 62 would cut into the headers.
std::string message(size_t size) {
  std::string m = "From: a@example.com\r\nTo: b@example.com\r\nSubject: benchmark\r\n\r\n";
  while (m.size() < size) m += std::string(76, 'x') + "\r\n";
  m.resize(size);
  return m;
}

std::unique_ptr<mbox::folder> openFolder(const Context& ctx, const fs::path& p) {
  auto f = mbox::NewFolder(ctx, p.string(), "INBOX", "example.com");
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*f);
}

// An error marks the state as skipped and ends the deliveries, but it does not stop the calling
// benchmark function, which goes on after the call.
void deliverAll(benchmark::State& state, const Context& ctx, mbox::folder& f, const std::string& text) {
  for (int i = 0; i < kMessages; ++i) {
    auto rw = f.GetReaderWriterForNewMessage(ctx);
    if (!rw || !(*rw)->Write(text)) return state.SkipWithError("new message");
    // Arrival times lie one second apart, so no two messages share one. The text is written before
    // this call because AddMsg takes the message from the same reader-writer.
    auto mid = f.AddMsg(ctx, **rw, vesk::common::timeutil::Time::FromUnix(1700000000 + i));
    if (!mid) return state.SkipWithError(mid.error().Message().c_str());
    (void)(*rw)->Close();
  }
}

// Each iteration delivers into a new, empty folder, so the index grows from no rows to 10,000
// every time. Creating, opening, closing and removing the folder fall in the paused stretches;
// only deliverAll is timed.
void AddMsg_folder(benchmark::State& state) {
  const Context ctx = Context::Background();
  const std::string text = message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path p = benchDir("add");
    auto f = openFolder(ctx, p);
    state.ResumeTiming();
    deliverAll(state, ctx, *f, text);
    state.PauseTiming();
    (void)f->Close(ctx);
    fs::remove_all(p);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void AddMsg_fsync_rename(benchmark::State& state) {
  const std::string text = message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path p = benchDir("plain");
    // Both directories sit under one parent, so the rename stays within one file system; rename(2)
    // cannot move a file to another one.
    fs::create_directories(p / "tmp");
    fs::create_directories(p / "cur");
    state.ResumeTiming();
    for (int i = 0; i < kMessages; ++i) {
      const std::string name = vesk::common::helpers::NewUUIDHex();
      const std::string tmp = (p / "tmp" / name).string();
      const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // The conditions run left to right: the bytes are written, synced and the descriptor closed
      // before the rename below, so a name in cur stands for data already flushed. A short write
      // counts as a failure too.
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0 ||
          ::close(fd) != 0) {
        return state.SkipWithError("write");
      }
      if (::rename(tmp.c_str(), (p / "cur" / (name + ":2,")).c_str()) != 0) return state.SkipWithError("rename");
    }
    state.PauseTiming();
    fs::remove_all(p);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// The 10,000 deliveries happen before the loop and are not timed. The flag is added and removed in
// turn, so every pass has a real change to make on each message; adding \Seen twice would find it
// already set.
void Store_folder(benchmark::State& state) {
  const Context ctx = Context::Background();
  const fs::path p = benchDir("store");
  auto f = openFolder(ctx, p);
  deliverAll(state, ctx, *f, message(4096));
  bool seen = false;
  for (auto _ : state) {
    auto it = f->GetStoreIter(ctx, "1:*", seen ? "-" : "+", "\\Seen", false, true);
    if (!it) return state.SkipWithError(it.error().Message().c_str());
    int n = 0;
    (*it)([&](const vesk::types::StoreIterValue*, const vesk::Error& err) {
      if (err) state.SkipWithError(err.Message().c_str());
      ++n;
      return !err;
    });
    // A pass that ended early would look fast, so the callback count has to match before the
    // result stands.
    if (n != kMessages) return state.SkipWithError("not every message stored");
    seen = !seen;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  (void)f->Close(ctx);
  fs::remove_all(p);
}

// The files are empty because a rename does not touch their contents. The names are kept without
// the ":2," suffix, so the list stays valid while the files change names.
void Store_rename(benchmark::State& state) {
  const fs::path p = benchDir("rename");
  std::vector<std::string> names;
  for (int i = 0; i < kMessages; ++i) {
    names.push_back((p / vesk::common::helpers::NewUUIDHex()).string());
    const int fd = ::open((names.back() + ":2,").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
  }
  bool seen = false;
  for (auto _ : state) {
    for (const auto& n : names) {
      // With seen false, X:2, becomes X:2,S; the next pass turns it back.
      const std::string from = n + (seen ? ":2,S" : ":2,"), to = n + (seen ? ":2," : ":2,S");
      if (::rename(from.c_str(), to.c_str()) != 0) return state.SkipWithError("rename");
    }
    seen = !seen;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  fs::remove_all(p);
}

// The index's durability setting, which decides what each delivery's commits cost.
void printSynchronous() {
  const Context ctx = Context::Background();
  const fs::path p = benchDir("pragma");
  {
    // The inner block destroys the folder before its directory is removed.
    auto f = openFolder(ctx, p);
    auto mode = vesk::common::sqlitedb::QueryFirst<int64_t>(ctx, f->Index(), "PRAGMA synchronous");
    auto journal = vesk::common::sqlitedb::QueryFirst<std::string>(ctx, f->Index(), "PRAGMA journal_mode");
    // A failed query and an empty result print alike, as -1 or "?". Writing to stderr keeps stdout
    // for the benchmark report.
    std::fprintf(stderr, "index: PRAGMA synchronous = %lld (0 off, 1 normal, 2 full, 3 extra), journal_mode = %s\n",
                 mode && *mode ? static_cast<long long>(**mode) : -1LL,
                 journal && *journal ? (*journal)->c_str() : "?");
    (void)f->Close(ctx);
  }
  fs::remove_all(p);
}

}  // namespace

// One iteration is already 10,000 deliveries. Real time is reported because waiting for fsync uses
// hardly any CPU time.
BENCHMARK(AddMsg_folder)->Name("AddMsg/folder")->Arg(4096)->Arg(102400)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AddMsg_fsync_rename)->Name("AddMsg/fsync_rename")->Arg(4096)->Arg(102400)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Two iterations make one full cycle: one sets the flag, one clears it.
BENCHMARK(Store_folder)->Name("Store/folder")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Store_rename)->Name("Store/rename")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  printSynchronous();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
