// Background tasks drained per second from one queue, batch 100, with a handler that does
// nothing: through the PostgreSQL settings store with one and with two store objects (two nodes)
// registered for the pair, beside its floor, a bare "delete ... for update skip locked ...
// returning" loop on plain libpq with one and with two connections (each in a thread of its own).
// The stores' processors wait a second between cycles on the store's clock; here a clock that a
// thread moves on every millisecond stands in, so that the figures show the work of a cycle
// rather than the pause. Each run queues 5,000 tasks (not timed) and times their draining.
// Benchmarks are named "Drain<nodes>/<subject>" for bench/compare.py; needs the test server:
//   scripts/with-test-servers.sh bench/compare.py build/bench/task_queue_bench store libpq
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace {

namespace pgsql = vesk::plugins::settingsdb::pgsql;
namespace pgdb = vesk::common::pgdb;
namespace pgtest = vesk::testsupport::pgtest;
using vesk::Context;
using namespace std::chrono_literals;

constexpr int kTasks = 5000;
constexpr int kBatch = 100;

std::optional<pgtest::TempDatabase> database;  // made by main when the test server is configured

[[noreturn]] void Die(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// A pool of our own for queueing and counting outside what is measured.
pgdb::Pool& Admin() {
  static pgdb::Pool pool = [] {
    auto p = pgdb::Pool::New(database->PoolConfig(2));
    if (!p) Die(p.error().Message());
    return std::move(*p);
  }();
  return pool;
}

void Queue(std::string_view module) {
  auto r = Admin().Exec(Context::Background(),
                        "insert into tasks (method, module_id, data) "
                        "select 'bench', $1, convert_to('{\"n\":' || n || '}', 'UTF8') from generate_series(1, $2::int) n",
                        {module, kTasks});
  if (!r) Die(r.error().Message());
}

int64_t Left(std::string_view module) {
  auto rows = Admin().Query(Context::Background(), "select count(*) from tasks where module_id = $1", {module});
  if (!rows) Die(rows.error().Message());
  return (*rows)[0].At<int64_t>(0).value();
}

void BM_Drain_Store(benchmark::State& state) {
  if (!database) {
    state.SkipWithError("no test server (VESK_TEST_PG_*)");
    return;
  }
  const int nodes = static_cast<int>(state.range(0));
  const std::string module = "store" + std::to_string(nodes);
  auto [ctx, cancel] = vesk::WithCancel(Context::Background());
  auto clock = std::make_shared<vesk::testsupport::manualclock::ManualClock>();
  std::vector<std::shared_ptr<pgsql::pgsqlSettingsDb>> stores;
  for (int i = 0; i < nodes; ++i) {
    auto store = std::make_shared<pgsql::pgsqlSettingsDb>(pgsql::Clocks{.steady = clock, .wall = {}});
    store->Init(ctx);
    if (auto st = store->Open(ctx, database->StoreParams()); !st) {
      Die(st.error().Message());
    }
    auto handler = [](const Context&, const vesk::types::BGTask&) -> vesk::Status { return {}; };
    if (auto st = store->RegisterBGTaskQueueHandler(ctx, module, "bench", handler, nullptr, kBatch); !st) {
      Die(st.error().Message());
    }
    stores.push_back(store);
  }
  for (auto _ : state) {
    Queue(module);
    const auto start = std::chrono::steady_clock::now();
    std::jthread ticker([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        clock->Advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
    while (Left(module) > 0) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  cancel();
  for (const auto& store : stores) (void)store->Close(Context::Background());
}

PGconn* Connect() {
  const auto& s = database->GetServer();
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(), port.c_str(), s.user.c_str(), s.password.c_str(), database->Name().c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) Die(PQerrorMessage(conn));
  return conn;
}

// Deletes batches until the pair has no unlocked task left.
void DrainRaw(PGconn* conn, const std::string& module) {
  const std::string batch = std::to_string(kBatch);
  const char* params[] = {module.c_str(), batch.c_str()};
  while (true) {
    PGresult* r = PQexecParams(conn,
                               "delete from tasks where id in (select id from tasks where method = 'bench' and "
                               "module_id = $1 order by id limit $2::int for update skip locked) returning id, data",
                               2, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQresultErrorMessage(r));
    const int n = PQntuples(r);
    PQclear(r);
    if (n == 0) return;
  }
}

void BM_Drain_Libpq(benchmark::State& state) {
  if (!database) {
    state.SkipWithError("no test server (VESK_TEST_PG_*)");
    return;
  }
  const int conns = static_cast<int>(state.range(0));
  const std::string module = "libpq" + std::to_string(conns);
  std::vector<PGconn*> connections;
  for (int i = 0; i < conns; ++i) connections.push_back(Connect());
  for (auto _ : state) {
    Queue(module);
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> workers;
      for (PGconn* c : connections) workers.emplace_back([c, &module] { DrainRaw(c, module); });
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (Left(module) != 0) state.SkipWithError("tasks left behind");
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  for (PGconn* c : connections) PQfinish(c);
}

}  // namespace

BENCHMARK(BM_Drain_Store)->Name("Drain1/store")->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain_Libpq)->Name("Drain1/libpq")->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain_Store)->Name("Drain2/store")->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain_Libpq)->Name("Drain2/libpq")->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (pgtest::ServerFromEnv()) {
    auto created = pgtest::ProgramDatabase("vesk_bench");
    if (!created) return 1;
    database.emplace(std::move(*created));
    // The schema, also for a run of the libpq floor alone.
    pgsql::pgsqlSettingsDb schema;
    if (auto st = schema.Open(Context::Background(), database->StoreParams(1)); !st) {
      Die(st.error().Message());
    }
    (void)schema.Close(Context::Background());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  database.reset();
  return 0;
}
