// Opening a mailbox's INBOX on the PostgreSQL storage while its defaults are cached (the path of
// every IMAP and SMTP session after the first in an hour): GetInbox of the plug-in object, beside
// one "select 1" round trip on the same pool, and the statements one cached opening sends,
// counted as the database's committed transactions (each statement outside a transaction is one)
// over 1,000 openings. Needs the test server (VESK_TEST_PG_*):
//   scripts/with-test-servers.sh build/bench/inbox_open_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "pgstorage_bench_env.hpp"

namespace {

namespace pgsql2 = vesk::plugins::mailstorage::pgsql2;

constexpr const char* kRoot = "plugins|2|pgStorage";
constexpr const char* kDomain = "bench.example";

const vesk::Context& Ctx() {
  static const vesk::Context ctx =
      WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  return ctx;
}

[[noreturn]] void Die(std::string_view what) { vesk::bench::StorageBenchEnv::die(what); }

struct Setup {
  vesk::bench::StorageBenchEnv env{Ctx(), "vesk_bench_inbox", kRoot, kDomain, "select 1;"};
  std::unique_ptr<pgsql2::pgStorage> storage = std::make_unique<pgsql2::pgStorage>();
};

Setup& Env() {
  static Setup* setup = [] {
    auto* s = new Setup;
    s->storage->Init(Ctx());
    // The first opening makes the mailbox and caches its defaults.
    if (auto inbox = s->storage->GetInbox(Ctx(), kDomain, "bob"); !inbox) Die(inbox.error().Message());
    return s;
  }();
  return *setup;
}

void BM_GetInboxCached(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    auto inbox = env.storage->GetInbox(Ctx(), kDomain, "bob");
    if (!inbox) state.SkipWithError("GetInbox failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SelectOne(benchmark::State& state) {
  auto& env = Env();
  auto pool = env.env.pools->Get(Ctx(), kDomain, "");
  if (!pool) Die(pool.error().Message());
  for (auto _ : state) {
    if (!(*pool)->Exec(Ctx(), "select 1")) state.SkipWithError("select 1 failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetInboxCached)->Name("GetInboxCached")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SelectOne)->Name("SelectOne")->Threads(1)->Threads(8)->UseRealTime();

// The database's committed transactions so far, read on a connection of its own.
int64_t Commits(vesk::common::pgdb::Conn& admin, const std::string& db) {
  auto rows = admin.Query(Ctx(), "select xact_commit from pg_stat_database where datname = $1", {db});
  if (!rows || rows->Empty()) Die("pg_stat_database");
  return (*rows)[0].At<int64_t>(0).value();
}

// Statements per cached opening: a plug-in object of its own opens the mailbox 1,000 times and is
// then destroyed, so that its connections end and their statistics reach pg_stat_database.
void CountStatements() {
  auto& env = Env();
  constexpr int kOpenings = 1000;
  auto& admin = *env.env.admin;
  const std::string db = env.env.db->Name();
  auto storage = std::make_unique<pgsql2::pgStorage>();
  storage->Init(Ctx());
  if (auto inbox = storage->GetInbox(Ctx(), kDomain, "bob"); !inbox) Die(inbox.error().Message());
  // Its migrator's first look at the domain's data version, a second after that opening.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  (void)admin.Exec(Ctx(), "select pg_stat_force_next_flush()");
  (void)admin.Exec(Ctx(), "select pg_stat_clear_snapshot()");
  const int64_t before = Commits(admin, db);
  for (int i = 0; i < kOpenings; ++i) {
    if (auto inbox = storage->GetInbox(Ctx(), kDomain, "bob"); !inbox) Die(inbox.error().Message());
  }
  storage.reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  (void)admin.Exec(Ctx(), "select pg_stat_clear_snapshot()");
  // The admin connection's own reads count too: two statements.
  const int64_t after = Commits(admin, db);
  std::cout << fmt::format("statements per cached GetInbox: {:.2f} ({} over {} openings)\n",
                           static_cast<double>(after - before - 2) / kOpenings, after - before - 2, kOpenings);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CountStatements();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
