// The Maildir folder's SEARCH over 10,000 messages (about 4 KB each, a third unseen):
//   Search/vesk/ALL, Search/vesk/UNSEEN, Search/vesk/SUBJECT, Search/vesk/BODY
// bench/maildir_search_bench.py runs it and prints doveadm search over the same files beside it,
// with grep -rlF over "cur" as the floor for BODY. The folder is made once below
// $VESK_BENCH_DIR (default: the working directory) in "maildir_search_bench/Maildir" and kept.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/common/sqlitedb/conn.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace mbox = vesk::plugins::mailstorage::maildir::mbox;
using vesk::Context;

constexpr int kMessages = 10000;

// What the benchmarks look for: the SUBJECT word is in every tenth subject, the BODY word in
// every hundredth body.
constexpr std::string_view kSubjectWord = "quarterly";
constexpr std::string_view kBodyWord = "zanzibar";

fs::path folderPath() {
  const char* base = std::getenv("VESK_BENCH_DIR");
  return fs::path(base ? base : ".") / "maildir_search_bench" / "Maildir";
}

std::string message(int i, std::mt19937& rng) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (int n = 0; n < 500; ++n) w.push_back(fmt::format("w{}ord{}", n % 37, n));
    return w;
  }();
  std::string m = fmt::format(
      "From: Sender {0} <sender{0}@example.com>\r\nTo: user@example.com\r\nSubject: {1} note {0}\r\n"
      "Date: Mon, 13 Nov 2023 10:{2:02}:00 +0000\r\nMessage-ID: <{0}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n",
      i, i % 10 == 0 ? kSubjectWord : "weekly", i % 60);
  std::string line;
  while (m.size() < 4096) {
    line += words[rng() % words.size()];
    line += ' ';
    if (line.size() > 70) {
      m += line + "\r\n";
      line.clear();
    }
  }
  if (i % 100 == 0) m += fmt::format("see {} for details\r\n", kBodyWord);
  return m;
}

// The folder, made on first use: files written into "cur" and their index rows added in one
// transaction (delivering one by one would time the disk's fsync, not SEARCH).
std::unique_ptr<mbox::folder> benchFolder(const Context& ctx) {
  const fs::path p = folderPath();
  const bool made = fs::exists(p / "cur");
  fs::create_directories(p);
  auto f = mbox::NewFolder(ctx, p.string(), "INBOX", "example.com");
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().Message().c_str());
    std::exit(1);
  }
  if (made) return std::move(*f);
  std::mt19937 rng(37);
  auto& index = (*f)->Index();
  bool ok = bool(index.Exec(ctx, "begin"));
  for (int i = 0; i < kMessages && ok; ++i) {
    const std::string mid = fmt::format("{}.{}.bench", 1700000000 + i * 60, i);
    const std::string text = message(i, rng);
    std::ofstream(p / "cur" / (mid + (i % 3 == 0 ? ":2," : ":2,S")), std::ios::binary) << text;
    ok = bool(index.Exec(ctx, "insert into info (mid, time, size) values (?, ?, ?)",
                         {mid, int64_t{1700000000} + i * 60, static_cast<int64_t>(text.size())}));
  }
  if (!ok || !index.Exec(ctx, "commit")) {
    std::fprintf(stderr, "cannot fill %s\n", p.c_str());
    std::exit(1);
  }
  return std::move(*f);
}

void Search(benchmark::State& state, std::string query) {
  const Context ctx = Context::Background();
  auto f = benchFolder(ctx);
  uint64_t matched = 0;
  for (auto _ : state) {
    auto it = f->GetSearchIter(ctx, query, true);
    if (!it) return state.SkipWithError(it.error().Message().c_str());
    matched = 0;
    (*it)([&](std::span<const uint64_t> batch, const vesk::Error& err) {
      if (err) state.SkipWithError(err.Message().c_str());
      for (uint64_t n : batch) matched += n != 0;
      return !err;
    });
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * kMessages);
  (void)f->Close(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(Search, ALL, "ALL")->Name("Search/vesk/ALL")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Search, UNSEEN, "UNSEEN")->Name("Search/vesk/UNSEEN")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Search, SUBJECT, fmt::format("SUBJECT {}", kSubjectWord))
    ->Name("Search/vesk/SUBJECT")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Search, BODY, fmt::format("BODY {}", kBodyWord))
    ->Name("Search/vesk/BODY")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
