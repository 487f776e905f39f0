// The recipients' address transform beside its floor: one RE2 GlobalReplace per recipient with
// the pattern compiled in advance. Each run rewrites a copy of 10,000 recipients, half of them in
// the rewritten domain. Benchmarks are named "<operation>/<subject>" for bench/compare.py.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/engines/mail/extensions/rules/address_rules/address_rules.hpp"

namespace {

namespace ar = vesk::engines::mail::extensions::rules::address_rules;

constexpr int kRecipients = 10000;

const std::vector<std::string>& Recipients() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRecipients; ++i) {
      out.push_back("user" + std::to_string(i) + (i % 2 ? "@old.example.org" : "@other.example.net"));
    }
    return out;
  }();
  return list;
}

void TransformToAddressRules(benchmark::State& state) {
  const auto ctx = vesk::Context::Background();
  const std::vector<std::string> args = {"@old.example.org => @new.example.org"};
  for (auto _ : state) {
    ar::actionResult result{"sender@old.example.org", Recipients()};
    auto status = ar::rulesActProcessTransformToAddress(ctx, result, args);
    if (!status || result.modifiedRecepients[1] != "user1@new.example.org") {
      state.SkipWithError("transform failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRecipients);
}
BENCHMARK(TransformToAddressRules)->Name("TransformToAddress/rules");

void TransformToAddressFloor(benchmark::State& state) {
  const re2::RE2 re("@old[.]example[.]org");
  for (auto _ : state) {
    std::vector<std::string> recipients = Recipients();
    for (std::string& r : recipients) re2::RE2::GlobalReplace(&r, re, "@new.example.org");
    benchmark::DoNotOptimize(recipients);
  }
  state.SetItemsProcessed(state.iterations() * kRecipients);
}
BENCHMARK(TransformToAddressFloor)->Name("TransformToAddress/re2_floor");

}  // namespace

BENCHMARK_MAIN();
