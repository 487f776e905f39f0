// The PostgreSQL storage's IP access map and approval poll. GetCIDRAccessAllIPs of the plug-in
// object over 1,000 pools (3 texts each, bound 10 to a group, 100 groups) on a miss (read and
// parse, the clock moved past the 30 seconds each time), beside pgbench running the same bound
// statement (-M prepared, -n -c 8 -j 8 -T 10); its hits from 1 and 8 threads beside a
// shared_mutex map lookup of the same value; and the approval poll handing out 10,000 ready events
// beside the bare update that clears them. Needs the test server (VESK_TEST_PG_*) and pgbench:
//   scripts/with-test-servers.sh build/bench/groupware_pgsql_bench
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/events.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "pgbench_peer.hpp"
#include "pgstorage_bench_env.hpp"

namespace {

namespace pgdb = vesk::common::pgdb;
namespace pgtest = vesk::testsupport::pgtest;
namespace memsettings = vesk::testsupport::memsettings;
namespace pgsql2 = vesk::plugins::mailstorage::pgsql2;

// Measures the plug-in object and the SQL layer against simpler peers on one shared setup, which
// Env builds once and main requests before the benchmarks start, so its cost stays out of the
// timings. The access map benchmarks share a manual clock: the miss advances it in each iteration,
// while the hit leaves it still. The poll and its peer both consume their events, so makeReady
// restores them each time with the timer paused. main collects the rates by benchmark name, runs
// pgbench afterwards and prints each pair as a ratio.
constexpr const char* kRoot = "plugins|2|pgStorage";
constexpr const char* kDomain = "bench.example";

const vesk::Context& Ctx() {
  static const vesk::Context ctx =
      WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  return ctx;
}

[[noreturn]] void Die(std::string_view what) { vesk::bench::StorageBenchEnv::die(what); }

constexpr const char* kFill = R"(
insert into cidr_access_pools (name, domain, ips)
  select format('pool%s', i), 'bench.example',
         jsonb_build_array(format('10.%s.%s.0/24', i / 256, i % 256), format('192.168.%s.%s', i / 256, i % 256),
                           format('2001:db8:%s::/48', i))
  from generate_series(1, 1000) i;
insert into cidr_access_policy (domain, group_name, pool_id)
  select 'bench.example', format('group%s', id % 100), id from cidr_access_pools;
insert into events_events (domain, creator, cal_object_uid, approval_duration_mins)
  select 'bench.example', 'alice@bench.example', 'u' || g, 60 from generate_series(1, 10000) g;
insert into events_external_approval_data (token, domain, event_id, email, timezone)
  select 't' || id, 'bench.example', id, 'x@example.com', case when id % 2 = 0 then '+03' else '' end
  from events_events;
analyze;
)";
// Two hours ago lies an hour beyond the 60 minutes of approval time that kFill gives each event,
// so all 10,000 are due at once.
constexpr const char* kMakeReady =
    "update events_events set approval_created_at = now() - interval '2 hours' where domain = 'bench.example'";

// The domain's storage, and the plug-in object whose map is kept on a manual clock.
struct Setup {
  // Members are initialised in the order of declaration: env must come before the two references
  // that dereference its pointers, and clock before the storage that receives it.
  vesk::bench::StorageBenchEnv env{Ctx(), "vesk_bench_groupware", kRoot, kDomain, kFill};
  // Shared with the storage, so advancing it here moves the time by which the storage judges the
  // age of its map.
  std::shared_ptr<vesk::testsupport::manualclock::ManualClock> clock =
      std::make_shared<vesk::testsupport::manualclock::ManualClock>();
  pgsql2::pgStorage storage{clock};
  vesk::plugins::mailstorage::pgsql2::pool::Pool& pools = *env.pools;
  pgdb::Conn& admin = *env.admin;
};

// The setup is allocated once and never deleted, so the references handed out stay valid until the
// process ends and no destructor runs during static teardown. Initialisation of the local static
// is thread-safe, so benchmark threads may call this freely.
Setup& Env() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->storage.Init(Ctx());
    return s;
  }();
  return *setup;
}

void BM_AllIPsMiss(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    // 31 seconds is just past the map's 30-second lifetime, so the call below has to read and
    // parse again; without this step the iterations after the first would measure hits.
    env.clock->Advance(std::chrono::seconds(31));
    auto r = env.storage.GetCIDRAccessAllIPs(Ctx(), kDomain);
    if (!r || r->size() != 100) state.SkipWithError("GetCIDRAccessAllIPs failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AllIPsHit(benchmark::State& state) {
  auto& env = Env();
  // Thread 0 fills the map before its loop. The threads wait for one another when their loops
  // start, so none of them times the initial read, and with the clock standing still the entry
  // does not expire.
  if (state.thread_index() == 0 && !env.storage.GetCIDRAccessAllIPs(Ctx(), kDomain)) Die("GetCIDRAccessAllIPs");
  for (auto _ : state) {
    auto r = env.storage.GetCIDRAccessAllIPs(Ctx(), kDomain);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer of a hit: the same value behind a shared_mutex, copied out as ours is.
void BM_SharedMutexMap(benchmark::State& state) {
  static std::shared_mutex mu;
  // Built by the first thread to arrive and never written afterwards, so the loop takes just
  // shared locks and readers never wait for a writer.
  static std::map<std::string, pgsql2::groupPrefixes> kept = [] {
    std::map<std::string, pgsql2::groupPrefixes> m;
    m[kDomain] = *Env().storage.GetCIDRAccessAllIPs(Ctx(), kDomain);
    return m;
  }();
  for (auto _ : state) {
    std::shared_lock lock(mu);
    // Declared after the lock, so the copy is made and also destroyed while the shared lock is
    // held.
    pgsql2::groupPrefixes copy = kept.find(kDomain)->second;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// Must be called inside the benchmark loop, since pausing needs a running timer. The update stays
// out of the measured time, and a failure ends the program.
void makeReady(benchmark::State& state) {
  state.PauseTiming();
  if (auto r = Env().admin.Exec(Ctx(), kMakeReady); !r) Die(r.error().Message());
  state.ResumeTiming();
}

void BM_ApprovalPoll(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    makeReady(state);
    auto r = pgsql2::sql::GetReadyApprovalEvents(Ctx(), env.pools, kDomain);
    if (!r || r->size() != 10000) state.SkipWithError("GetReadyApprovalEvents failed");
  }
  // Counts polls, not events: one poll of 10,000 events is one item, the same unit as in
  // BM_BareUpdate, so the two rates can be compared.
  state.SetItemsProcessed(state.iterations());
}

// The peer of the poll: clearing the same marks with one bare statement, nothing read back.
void BM_BareUpdate(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    makeReady(state);
    auto r = env.admin.Exec(Ctx(),
                             "update events_events set approval_created_at = null "
                             "where domain = $1 and approval_created_at is not null",
                             {kDomain});
    // Exec yields the number of rows changed; anything other than 10,000 means that the marks were
    // not all set beforehand.
    if (!r || *r != 10000) state.SkipWithError("bare update failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Name, UseRealTime and Threads together form the reported name, here
// AllIPsMiss/real_time/threads:1. rate in main rebuilds that string, so a change to any of them
// must be made there too.
BENCHMARK(BM_AllIPsMiss)->Name("AllIPsMiss")->Threads(1)->UseRealTime();
BENCHMARK(BM_AllIPsHit)->Name("AllIPsHit")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedMutexMap)->Name("SharedMutexMap")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ApprovalPoll)->Name("ApprovalPoll")->Threads(1)->UseRealTime();
BENCHMARK(BM_BareUpdate)->Name("BareUpdate")->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env();
  vesk::bench::Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](std::string_view op, int threads) {
    return reporter.perSecond[fmt::format("{}/real_time/threads:{}", op, threads)];
  };
  // pgbench replaces :domain with the value given by -D and, in prepared mode, sends it as a bound
  // parameter.
  const double peer = vesk::bench::Pgbench(
      Env().env.db->GetServer(), Env().env.db->Name(), "AllIPs",
      "select group_name, ips from cidr_access_policy p join cidr_access_pools pl on p.pool_id = pl.id "
      "and pl.domain = p.domain where p.domain = :domain order by pl.id;",
      "-M prepared -D domain=bench.example");
  std::cout << fmt::format("\n{:<34} {:>14} {:>14} {:>8}\n", "operation", "ours/s", "peer/s", "ratio");
  // Prints other / ours, so 200 against a peer's 500 shows 2.50x. A rate of zero for ours prints
  // 0.00x instead of dividing by zero.
  auto line = [](std::string_view what, double ours, double other) {
    std::cout << fmt::format("{:<34} {:>14.0f} {:>14.0f} {:>7.2f}x\n", what, ours, other,
                             ours > 0 ? other / ours : 0.0);
  };
  // Sets one thread of ours against eight pgbench clients, so this ratio is not a comparison per
  // connection.
  line("AllIPs miss, 1 thr / pgbench -c8", rate("AllIPsMiss", 1), peer);
  line("AllIPs hit / shared_mutex, 1 thr", rate("AllIPsHit", 1), rate("SharedMutexMap", 1));
  line("AllIPs hit / shared_mutex, 8 thr", rate("AllIPsHit", 8), rate("SharedMutexMap", 8));
  line("ApprovalPoll / bare update", rate("ApprovalPoll", 1), rate("BareUpdate", 1));
  std::cout << "ratio: the peer's rate over ours; how many times slower ours is.\n";
  benchmark::Shutdown();
  return 0;
}
