// The PostgreSQL storage's delegated-access check: CheckMailboxSharedAccess of a user's address
// and two of its groups (one of them granted) on a mailbox with 1,000 grants, by 1 and 8 callers
// at once, beside pgbench running the same bound statement (-M extended, 8 clients, 10 seconds).
// Needs the test server (VESK_TEST_PG_*) and pgbench:
//   scripts/with-test-servers.sh build/bench/delegated_access_bench
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pgbench_peer.hpp"
#include "pgstorage_bench_env.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/delegated_access.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace {

namespace pgsql2 = vesk::plugins::mailstorage::pgsql2;

const std::string kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";
const std::string kOwner = "owner@bench.example";
// Of these three only staff has a grant; the rows made in Env are user1 to user999 and staff. The
// order matches the variables a, b and c given to pgbench.
const std::vector<std::string> kGrantees = {"reader@bench.example", "sales", "staff"};

// A local static is initialised once even when several threads arrive together, so the benchmark
// threads share one context.
const vesk::Context& Ctx() {
  static const vesk::Context ctx =
      WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  return ctx;
}

// env is declared first and so is built before prefix.
struct Setup {
  vesk::bench::StorageBenchEnv env{Ctx(), "vesk_bench_delegated", kRoot, kDomain, "select 1"};
  std::string prefix = pgsql2::tools::GetPrefix(kOwner);
};

// The first caller builds the mailbox and later callers get the same one. main calls it before the
// benchmarks run, which keeps the setup out of the measured time.
Setup& Env() {
  static Setup* setup = [] {
    auto* s = new Setup;
    auto main = s->env.pools->Get(Ctx(), kDomain, "");
    if (!main) vesk::bench::StorageBenchEnv::die(main.error().Message());
    // The mailbox is registered in the main database and then migrated there, which must come
    // before the insert into its grants table.
    if (auto st = pgsql2::sql::RegisterMbox(Ctx(), **main, kDomain, kOwner, s->prefix, "KeyA"); !st) {
      vesk::bench::StorageBenchEnv::die(st.error().Message());
    }
    if (auto st = pgsql2::migrate::MboxMigrate(Ctx(), **main, s->prefix); !st) {
      vesk::bench::StorageBenchEnv::die(st.error().Message());
    }
    const std::string table = fmt::format("\"{}_mailbox_shared_access\"", s->prefix);
    // 999 generated users and staff make the 1,000 grants. The analyze follows so that the planner
    // knows the table's new size.
    for (const std::string& sql :
         {fmt::format("insert into {}(access_to, type) select format('user%s@bench.example', i), 'read' "
                      "from generate_series(1, 999) i union all select 'staff', 'read'",
                      table),
          fmt::format("analyze {}", table)}) {
      if (auto r = (*main)->Exec(Ctx(), sql); !r) vesk::bench::StorageBenchEnv::die(r.error().Message());
    }
    return s;
  }();
  return *setup;
}

void BM_Check(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    // An answer of "no access" counts as a failure just like an error, because staff holds a read
    // grant.
    auto held = pgsql2::sql::CheckMailboxSharedAccess(Ctx(), *env.env.pools, kDomain, env.prefix, kGrantees);
    if (!held || !*held) state.SkipWithError("CheckMailboxSharedAccess failed");
  }
  // Each thread reports its own iterations, and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}

// The library appends /real_time and /threads:N to this name, and rate in main looks results up by
// that full name, so a rename has to be made in both places.
BENCHMARK(BM_Check)->Name("CheckMailboxSharedAccess")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& env = Env();
  vesk::bench::Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](int threads) {
    return reporter.perSecond[fmt::format("CheckMailboxSharedAccess/real_time/threads:{}", threads)];
  };
  // In extended mode pgbench sends :a, :b and :c as bound parameters, which is why they stand
  // without quotes in the statement. Pasted in as text, the addresses would not be valid SQL.
  const double peer = vesk::bench::Pgbench(
      env.env.db->GetServer(), env.env.db->Name(), "delegated_check",
      fmt::format("select count(1) from \"{}_mailbox_shared_access\" where access_to in (:a,:b,:c);", env.prefix),
      fmt::format("-M extended -D a={} -D b={} -D c={}", kGrantees[0], kGrantees[1], kGrantees[2]));
  std::cout << fmt::format("\n{:<40} {:>12} {:>12} {:>8}\n", "operation", "ours/s", "peer/s", "ratio");
  // With 10,000 checks per second here and 30,000 from pgbench the ratio prints as 3.00x. A rate
  // of 0 prints 0.00x instead of dividing by zero.
  std::cout << fmt::format("{:<40} {:>12.0f} {:>12.0f} {:>7.2f}x\n", "CheckMailboxSharedAccess, 8 thr / pgbench -c8",
                           rate(8), peer, rate(8) > 0 ? peer / rate(8) : 0.0);
  std::cout << fmt::format("{:<40} {:>12.0f}\n", "CheckMailboxSharedAccess, 1 thr", rate(1));
  std::cout << "ratio: the peer's rate over ours; how many times slower ours is.\n";
  benchmark::Shutdown();
  return 0;
}
