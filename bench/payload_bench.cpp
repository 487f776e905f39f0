// The line-fed message buffer: a 10 MB message fed in 78-byte lines with WriteLine and rebuilt
// with GetFullPayload, beside a memcpy of the same bytes (the floor).
// bench/compare.py build/bench/payload_bench payload memcpy

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/types/message.hpp"

namespace {

constexpr size_t kSize = 10 * 1024 * 1024;

// A header and then 76 characters and CRLF per line, up to 10 MB.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = [] {
    std::vector<std::string> out = {"From: a@example.com\r\n", "To: b@example.com\r\n",
                                    "Subject: a large message\r\n", "\r\n"};
    size_t total = 0;
    for (const auto& s : out) total += s.size();
    for (size_t i = 0; total < kSize; ++i) {
      std::string line(76, static_cast<char>('A' + i % 26));
      line += "\r\n";
      total += line.size();
      out.push_back(std::move(line));
    }
    return out;
  }();
  return l;
}

void FeedAndRebuild_payload(benchmark::State& state) {
  const auto& in = lines();
  size_t bytes = 0;
  for (auto _ : state) {
    vesk::types::Payload p;
    for (const auto& l : in) {
      if (!p.WriteLine(l)) state.SkipWithError("WriteLine failed");
    }
    auto full = p.GetFullPayload();
    if (!full) state.SkipWithError("GetFullPayload failed");
    bytes = full->size();
    benchmark::DoNotOptimize(full->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void FeedAndRebuild_memcpy(benchmark::State& state) {
  std::string src;
  for (const auto& l : lines()) src += l;
  for (auto _ : state) {
    std::string dst(src.size(), '\0');
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

}  // namespace

BENCHMARK(FeedAndRebuild_payload)->Name("FeedAndRebuild/payload")->Unit(benchmark::kMillisecond);
BENCHMARK(FeedAndRebuild_memcpy)->Name("FeedAndRebuild/memcpy")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
