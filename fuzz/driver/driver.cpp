// A small coverage-guided fuzz driver for LLVMFuzzerTestOneInput targets built with g++.
//
// The code needs g++'s C++23 library, which clang's libFuzzer cannot compile against, so the
// targets link this driver instead. In a VESK_FUZZ build every object calls
// __sanitizer_cov_trace_pc on each basic block; the driver hashes the caller's address with the
// previous one into an edge map and keeps each input that reaches a new edge (or a new hit-count
// bucket of one), as AFL and libFuzzer do. Without that instrumentation it still mutates the
// corpus at random, and it always replays files given by name.
//
//   target FILE...                       runs each file once (regression replay)
//   target [options] DIR...              runs every file of the folders, then mutates them
//     -time=S       stop after S seconds (default 30)
//     -runs=N       stop after N mutated runs
//     -seed=N       random seed (default: from the clock; printed)
//     -max_len=N    longest input made (default 4096)
//     -timeout=S    one input running longer is a finding (default 1)
//     -mem_mb=M     live heap above M MiB plus 256 times the input's size is a finding (default 64)
//     -artifact_prefix=P  where findings are written (default ./)
//
// A finding (sanitizer report, crash, failed FUZZ_CHECK, time-out, heap past its bound) prints
// the input, escaped, to stderr, writes it to <prefix>finding-<hash>, and exits with status 1.

#include "fuzz/driver/fuzz.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
// Provided by the sanitizer runtimes when one is linked.
__attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void* p);
__attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// Halt at the first undefined behaviour so that it counts as a finding.
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
// Leaks are judged per input by the heap bound below; the report at exit would name no input.
const char* __asan_default_options() { return "detect_leaks=0"; }
}

namespace {

constexpr size_t kMapSize = 1 << 16;
uint8_t gEdges[kMapSize];     // hits of each edge in the current run
uint8_t gSeen[kMapSize];      // hit-count buckets ever seen per edge
// Whether a run is going on. Read by the edge hook with a builtin, never a function call: the
// hook would recurse into an instrumented std::atomic member.
bool gTracing = false;
__attribute__((always_inline, no_sanitize_coverage)) inline bool Tracing() {
  return __atomic_load_n(&gTracing, __ATOMIC_RELAXED);
}
__attribute__((always_inline, no_sanitize_coverage)) inline void SetTracing(bool on) {
  __atomic_store_n(&gTracing, on, __ATOMIC_RELAXED);
}
thread_local uintptr_t gPrev = 0;

// Input under test, for the reports.
const uint8_t* gCur = nullptr;
size_t gCurSize = 0;
std::string gPrefix = "./";
std::atomic<int64_t> gRunStartMs{0};  // 0 when no run is going on
std::atomic<int64_t> gLive{0}, gPeak{0};
int64_t gMemLimit = 0;
std::atomic<bool> gReported{false};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t Fnv(const uint8_t* d, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ull;
  return h;
}

// Prints the input escaped, at most 4 KiB of it, and saves it whole. Async-signal tolerable
// enough for a process that is about to die.
void Report(const char* what) {
  if (gReported.exchange(true)) return;
  std::fprintf(stderr, "\n==== fuzz finding: %s\n", what);
  if (gCur == nullptr) {
    std::fprintf(stderr, "==== (outside any input)\n");
    return;
  }
  char name[64];
  std::snprintf(name, sizeof name, "finding-%016llx",
                static_cast<unsigned long long>(Fnv(gCur, gCurSize)));
  std::string path = gPrefix + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(gCur, 1, gCurSize, f);
    std::fclose(f);
  }
  std::fprintf(stderr, "==== input (%zu bytes, saved as %s):\n", gCurSize, path.c_str());
  std::string out;
  size_t n = std::min<size_t>(gCurSize, 4096);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = gCur[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  if (n < gCurSize) out += "\n...(cut)";
  std::fprintf(stderr, "%s\n==== end of input\n", out.c_str());
  std::fflush(stderr);
}

void OnDeath() { Report("sanitizer report above"); }

void OnSignal(int sig) {
  Report(sig == SIGABRT ? "abort" : "fatal signal");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

__attribute__((no_sanitize_coverage)) void MallocHook(const volatile void* p, size_t size) {
  (void)p;
  if (!Tracing()) return;
  const int64_t live =
      gLive.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  if (live > gPeak.load(std::memory_order_relaxed)) gPeak.store(live, std::memory_order_relaxed);
  if (gMemLimit > 0 && live > gMemLimit) {
    SetTracing(false);
    char what[128];
    std::snprintf(what, sizeof what, "heap grew to %lld bytes, past the bound of %lld",
                  static_cast<long long>(live), static_cast<long long>(gMemLimit));
    Report(what);
    _exit(1);
  }
}

__attribute__((no_sanitize_coverage)) void FreeHook(const volatile void* p) {
  if (!Tracing() || p == nullptr ||
      __sanitizer_get_allocated_size == nullptr)
    return;
  gLive.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)),
                  std::memory_order_relaxed);
}

struct Options {
  double seconds = 30;
  long long runs = -1;
  unsigned long long seed = 0;
  size_t maxLen = 4096;
  double timeout = 1;
  long long memMb = 64;
};

bool ReadFile(const std::filesystem::path& p, std::vector<uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Runs one input; returns whether it reached an edge or hit-count bucket not seen before.
bool RunOne(const std::vector<uint8_t>& input, int64_t memMb) {
  // A private copy, so that reading past the end is caught by AddressSanitizer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() == 0 ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  gCur = copy.get();
  gCurSize = input.size();
  gMemLimit = (memMb << 20) + 256 * static_cast<int64_t>(input.size());
  gLive = 0;
  gPeak = 0;
  std::memset(gEdges, 0, sizeof gEdges);
  gPrev = 0;
  gRunStartMs = NowMs();
  SetTracing(true);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  SetTracing(false);
  gRunStartMs = 0;
  gCur = nullptr;
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    uint8_t h = gEdges[i];
    if (h == 0) continue;
    uint8_t bucket = h == 1 ? 1 : h == 2 ? 2 : h == 3 ? 4 : h < 8 ? 8 : h < 16 ? 16 : h < 32 ? 32
                     : h < 128 ? 64 : 128;
    if ((gSeen[i] & bucket) == 0) {
      gSeen[i] |= bucket;
      fresh = true;
    }
  }
  return fresh;
}

size_t EdgesSeen() {
  size_t n = 0;
  for (uint8_t b : gSeen) n += b != 0;
  return n;
}

// Bytes and tokens that parsers of mail and IMAP text tend to branch on.
const char* const kTokens[] = {
    "\r\n", "\n", " ", "\t", ":", ";", "=", "\"", "(", ")", "<", ">", "@", ",", "*", "%", "[", "]",
    "{", "}", "\\", "/", ".", "-", "+", "0", "1", "4294967295", "18446744073709551616", "-1",
    "--", "=?", "?=", "?B?", "?Q?", "=\r\n", "==", "\x80", "\xff", "\xc3\xa9", "utf-8", "boundary=",
    "Content-Type: ", "multipart/mixed", "message/rfc822", "Content-Transfer-Encoding: ", "base64",
    "quoted-printable", "charset=", "BODY[", "BODY.PEEK[", "HEADER.FIELDS", "MIME", "TEXT", "<0.",
    "NOT ", "OR ", "UID ", "1:*", "$", "\x00", "[section]", "true", "\"\\\"\""};

class Mutator {
 public:
  Mutator(unsigned long long seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& corpus) {
    std::vector<uint8_t> d = corpus[Pick(corpus.size())];
    int rounds = 1 + static_cast<int>(Pick(4));
    for (int r = 0; r < rounds; ++r) Once(d, corpus);
    if (d.size() > maxLen_) d.resize(maxLen_);
    return d;
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Insert(std::vector<uint8_t>& d, const uint8_t* p, size_t n) {
    size_t at = Pick(d.size() + 1);
    d.insert(d.begin() + at, p, p + n);
  }

  void Once(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& corpus) {
    switch (Pick(d.empty() ? 3 : 10)) {
      case 0: {  // a token
        const char* t = kTokens[Pick(std::size(kTokens))];
        size_t n = *t == 0 ? 1 : std::strlen(t);
        Insert(d, reinterpret_cast<const uint8_t*>(t), n);
        break;
      }
      case 1: {  // a piece of another input
        const auto& o = corpus[Pick(corpus.size())];
        if (o.empty()) break;
        size_t from = Pick(o.size()), n = 1 + Pick(std::min<size_t>(o.size() - from, 64));
        Insert(d, o.data() + from, n);
        break;
      }
      case 2: {  // random bytes
        uint8_t b[4];
        size_t n = 1 + Pick(4);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(Pick(256));
        Insert(d, b, n);
        break;
      }
      case 3:  // flip a bit
        d[Pick(d.size())] ^= static_cast<uint8_t>(1u << Pick(8));
        break;
      case 4:  // set a byte
        d[Pick(d.size())] = static_cast<uint8_t>(Pick(256));
        break;
      case 5: {  // erase a range
        size_t from = Pick(d.size()), n = 1 + Pick(std::min<size_t>(d.size() - from, 16));
        d.erase(d.begin() + from, d.begin() + from + n);
        break;
      }
      case 6: {  // repeat a range
        size_t from = Pick(d.size()), n = 1 + Pick(std::min<size_t>(d.size() - from, 32));
        std::vector<uint8_t> piece(d.begin() + from, d.begin() + from + n);
        size_t times = 1 + Pick(8);
        for (size_t i = 0; i < times && d.size() < maxLen_; ++i) Insert(d, piece.data(), n);
        break;
      }
      case 7: {  // a number in place of a digit run, or at a random place
        static const char* const nums[] = {"0", "1", "2", "7", "255", "256", "65535", "2147483647",
                                           "2147483648", "4294967295", "4294967296",
                                           "9223372036854775807", "99999999999999999999"};
        const char* t = nums[Pick(std::size(nums))];
        size_t at = Pick(d.size());
        size_t end = at;
        while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
        d.erase(d.begin() + at, d.begin() + end);
        d.insert(d.begin() + at, t, t + std::strlen(t));
        break;
      }
      case 8: {  // truncate
        d.resize(Pick(d.size()));
        break;
      }
      default: {  // swap two bytes
        std::swap(d[Pick(d.size())], d[Pick(d.size())]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

bool ParseFlag(const char* arg, const char* name, std::string& value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

}  // namespace

// The edge hook; instrumented code calls it at every basic block.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  if (!Tracing()) return;
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  size_t i = ((cur >> 8) ^ gPrev) & (kMapSize - 1);
  if (gEdges[i] != 255) ++gEdges[i];
  gPrev = (cur >> 9) & (kMapSize - 1);
}

namespace vesk::fuzz {

void Fail(const char* what) {
  SetTracing(false);
  Report(what);
  _exit(1);
}

}  // namespace vesk::fuzz

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  Options opt;
  std::vector<std::filesystem::path> dirs, files;
  bool seedGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "-time", v)) {
      opt.seconds = std::stod(v);
    } else if (ParseFlag(argv[i], "-runs", v)) {
      opt.runs = std::stoll(v);
    } else if (ParseFlag(argv[i], "-seed", v)) {
      opt.seed = std::stoull(v);
      seedGiven = true;
    } else if (ParseFlag(argv[i], "-max_len", v)) {
      opt.maxLen = std::stoul(v);
    } else if (ParseFlag(argv[i], "-timeout", v)) {
      opt.timeout = std::stod(v);
    } else if (ParseFlag(argv[i], "-mem_mb", v)) {
      opt.memMb = std::stoll(v);
    } else if (ParseFlag(argv[i], "-artifact_prefix", v)) {
      gPrefix = v;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    } else if (std::filesystem::is_directory(argv[i])) {
      dirs.emplace_back(argv[i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (!seedGiven) opt.seed = static_cast<unsigned long long>(NowMs()) ^ getpid();

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(OnDeath);
  if (__sanitizer_install_malloc_and_free_hooks != nullptr && opt.memMb > 0)
    __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
  std::signal(SIGABRT, OnSignal);
  std::signal(SIGSEGV, OnSignal);
  std::signal(SIGBUS, OnSignal);
  std::signal(SIGFPE, OnSignal);
  std::signal(SIGILL, OnSignal);

  // A run that outlasts the time-out is a finding; the watchdog reports it from its own thread.
  const int64_t timeoutMs = static_cast<int64_t>(opt.timeout * 1000);
  std::thread([timeoutMs] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int64_t start = gRunStartMs.load();
      if (start != 0 && NowMs() - start > timeoutMs) {
        char what[96];
        std::snprintf(what, sizeof what, "one input ran past the time-out of %lld ms",
                      static_cast<long long>(timeoutMs));
        Report(what);
        _exit(1);
      }
    }
  }).detach();

  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& f : files) {
    std::vector<uint8_t> d;
    if (!ReadFile(f, d)) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    RunOne(d, opt.memMb);
  }
  if (dirs.empty()) {
    std::fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
  }
  std::vector<std::filesystem::path> seeds;
  for (const auto& dir : dirs)
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  for (const auto& f : seeds) {
    std::vector<uint8_t> d;
    if (!ReadFile(f, d)) continue;
    RunOne(d, opt.memMb);
    corpus.push_back(std::move(d));
  }
  if (corpus.empty()) corpus.emplace_back();
  std::fprintf(stderr, "seed %llu: %zu seed inputs, %zu edges\n", opt.seed, corpus.size(),
               EdgesSeen());

  Mutator mutator(opt.seed, opt.maxLen);
  const int64_t start = NowMs();
  int64_t lastPrint = start;
  long long runs = 0;
  for (;;) {
    if (opt.runs >= 0 ? runs >= opt.runs : NowMs() - start >= opt.seconds * 1000) break;
    std::vector<uint8_t> d = mutator.Mutate(corpus);
    if (RunOne(d, opt.memMb)) corpus.push_back(std::move(d));
    ++runs;
    int64_t now = NowMs();
    if (now - lastPrint >= 10000) {
      lastPrint = now;
      std::fprintf(stderr, "#%lld  edges: %zu  corpus: %zu  exec/s: %lld\n", runs, EdgesSeen(),
                   corpus.size(), runs * 1000 / std::max<int64_t>(1, now - start));
    }
  }
  int64_t ms = std::max<int64_t>(1, NowMs() - start);
  std::fprintf(stderr, "done: %lld runs in %.1f s (%lld exec/s), %zu edges, corpus %zu\n", runs,
               ms / 1000.0, runs * 1000 / ms, EdgesSeen(), corpus.size());
  return 0;
}
