// The PostgreSQL storage's global rules: GetParsedGlobalRules of the plug-in object reading and
// decoding a domain's 100 rules, from 1 and 8 threads, beside the bare select of the same rows
// (no decoding) on a connection of its own, and beside pgbench running that select (-M prepared,
// -n -c 8 -j 8 -T 10). Needs the test server (VESK_TEST_PG_*) and pgbench:
//   scripts/with-test-servers.sh build/bench/global_rules_pgsql_bench
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "pgbench_peer.hpp"
#include "pgstorage_bench_env.hpp"

namespace {

namespace pgsql2 = vesk::plugins::mailstorage::pgsql2;

constexpr const char* kRoot = "plugins|2|pgStorage";
constexpr const char* kDomain = "bench.example";
constexpr const char* kSelect = "select rule from global_rules where domain = $1 order by id;";

const vesk::Context& Ctx() {
  static const vesk::Context ctx =
      WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  return ctx;
}

// 100 rules of the domain and 1,000 of others, each with two conditions and an action.
constexpr const char* kFill = R"(
insert into global_rules (rule, domain)
  select json_build_object('Name', format('rule %s', g), 'Disabled', false,
           'Condition', json_build_object('Op', 'and', 'Conditions',
             json_build_array(json_build_array('from', 'contains', format('sender%s@example.com', g)),
                              json_build_array('subject', 'contains', 'invoice'))),
           'Action', json_build_object('Actions', json_build_array(json_build_array('move', 'Invoices'))))::text,
         case when g <= 100 then 'bench.example' else format('d%s.example', g % 10) end
  from generate_series(1, 1100) g;
analyze;
)";

struct Setup {
  vesk::bench::StorageBenchEnv env{Ctx(), "vesk_bench_global_rules", kRoot, kDomain, kFill};
  pgsql2::pgStorage storage;
};

Setup& Env() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->storage.Init(Ctx());
    return s;
  }();
  return *setup;
}

void BM_GetParsedGlobalRules(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    auto r = env.storage.GetParsedGlobalRules(Ctx(), kDomain);
    if (!r || r->size() != 100) state.SkipWithError("GetParsedGlobalRules failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer: the same statement on one connection, the rows left undecoded.
void BM_BareSelect(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    auto r = env.env.admin->Query(Ctx(), kSelect, {std::string(kDomain)});
    if (!r || r->Size() != 100) state.SkipWithError("bare select failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetParsedGlobalRules)->Name("GetParsedGlobalRules")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareSelect)->Name("BareSelect")->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env();
  vesk::bench::Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](std::string_view op, int threads) {
    return reporter.perSecond[fmt::format("{}/real_time/threads:{}", op, threads)];
  };
  const double peer = vesk::bench::Pgbench(Env().env.db->GetServer(), Env().env.db->Name(), "GlobalRules",
                                           "select rule from global_rules where domain = :domain order by id;",
                                           "-M prepared -D domain=bench.example");
  std::cout << fmt::format("\n{:<40} {:>12} {:>12} {:>8}\n", "operation", "ours/s", "peer/s", "ratio");
  auto line = [](std::string_view what, double ours, double other) {
    std::cout << fmt::format("{:<40} {:>12.0f} {:>12.0f} {:>7.2f}x\n", what, ours, other,
                             ours > 0 ? other / ours : 0.0);
  };
  line("100 rules, 1 thr / bare select, 1 conn", rate("GetParsedGlobalRules", 1), rate("BareSelect", 1));
  line("100 rules, 8 thr / pgbench -c8", rate("GetParsedGlobalRules", 8), peer);
  std::cout << "ratio: the peer's rate over ours; how many times slower ours is.\n";
  benchmark::Shutdown();
  return 0;
}
