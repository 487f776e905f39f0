// The expiring cache beside a std::unordered_map under a std::shared_mutex doing the same work:
// a lookup that finds its key and copies the value, a lookup that misses, and a store over keys
// already held, at 1, 2 and 8 threads. Benchmarks are named "<operation>/<subject>" so that
// bench/compare.py can print the two subjects side by side.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/context/context.hpp"
#include "lapsekeep/cache.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kKeys = 10000;

std::vector<std::string> MakeKeys(const char* prefix) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kKeys; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}
const std::vector<std::string>& HeldKeys() {
  static const auto keys = MakeKeys("settings|key|");
  return keys;
}
const std::vector<std::string>& MissingKeys() {
  static const auto keys = MakeKeys("settings|absent|");
  return keys;
}
const std::string& Value() {
  static const std::string value = "a setting value";
  return value;
}

// Set up as the settings store sets up its caches, with the expiry loop running. A lookup copies
// the value out (GetValue), as the cache's callers do; `ByItem` looks up the entry's reference
// instead and copies the value through it (Get, then Value), the subject "lapsekeep_item".
template <bool ByItem>
class CacheSubject {
public:
  CacheSubject() {
    for (const auto& key : HeldKeys()) cache_.Set(key, Value(), vesk::lapsekeep::UseCacheTTL);
    cache_.Start(vesk::Context::Background());
  }
  bool Get(const std::string& key) {
    if constexpr (ByItem) {
      const auto item = cache_.Get(key);
      if (!item) return false;
      std::string value = item->Value();
      benchmark::DoNotOptimize(value);
    } else {
      auto value = cache_.GetValue(key);
      if (!value) return false;
      benchmark::DoNotOptimize(*value);
    }
    return true;
  }
  void Set(const std::string& key, const std::string& value) {
    cache_.Set(key, value, vesk::lapsekeep::UseCacheTTL);
  }

private:
  vesk::lapsekeep::Cache<std::string> cache_{vesk::lapsekeep::WithDisableTouchOnHit(),
                                             vesk::lapsekeep::WithTTL(10min)};
};

class MapSubject {
public:
  MapSubject() {
    for (const auto& key : HeldKeys()) map_.emplace(key, Value());
  }
  bool Get(const std::string& key) {
    std::shared_lock lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    std::string value = it->second;
    benchmark::DoNotOptimize(value);
    return true;
  }
  void Set(const std::string& key, const std::string& value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, value);
  }

private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> map_;
};

template <typename Subject>
Subject& Shared() {
  static Subject subject;
  return subject;
}

// Each thread walks the keys from its own start with a stride, the same walk for both subjects.
class KeyWalk {
public:
  explicit KeyWalk(const benchmark::State& state)
      : i_(static_cast<std::size_t>(state.thread_index()) * 1237 % kKeys) {}
  std::size_t Next() {
    i_ = (i_ + 7919) % kKeys;
    return i_;
  }

private:
  std::size_t i_;
};

template <typename Subject>
void GetHit(benchmark::State& state) {
  Subject& subject = Shared<Subject>();
  KeyWalk walk(state);
  for (auto _ : state) {
    if (!subject.Get(HeldKeys()[walk.Next()])) state.SkipWithError("a held key was missed");
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Subject>
void GetMiss(benchmark::State& state) {
  Subject& subject = Shared<Subject>();
  KeyWalk walk(state);
  for (auto _ : state) {
    if (subject.Get(MissingKeys()[walk.Next()])) state.SkipWithError("an absent key was found");
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Subject>
void Set(benchmark::State& state) {
  Subject& subject = Shared<Subject>();
  KeyWalk walk(state);
  for (auto _ : state) subject.Set(HeldKeys()[walk.Next()], Value());
  state.SetItemsProcessed(state.iterations());
}

template <typename Subject>
void Register(const std::string& subject) {
  const auto add = [&](const char* op, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark((std::string(op) + "/" + subject).c_str(), fn)
        ->Threads(1)
        ->Threads(2)
        ->Threads(8)
        ->UseRealTime();
  };
  add("GetHit", GetHit<Subject>);
  add("GetMiss", GetMiss<Subject>);
  add("Set", Set<Subject>);
}

}  // namespace

int main(int argc, char** argv) {
  Register<CacheSubject<false>>("lapsekeep");
  Register<CacheSubject<true>>("lapsekeep_item");
  Register<MapSubject>("shared_mutex_map");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
