// The PostgreSQL settings store beside plain libpq doing the same work on the same rows: 10,000
// string settings written one transaction each (upsert of "settings"; libpq both waiting for each
// statement and with the transaction's three statements pipelined), and read back one
// statement each through a store whose caches are cold (and, for the store alone, once more
// from its caches).
// Benchmarks are named "<operation>/<subject>" so that bench/compare.py prints the two side by
// side. Needs the test server (VESK_TEST_PG_*), e.g.
//   scripts/with-test-servers.sh bench/compare.py build/bench/pgsql_settings_bench store libpq
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/pgdb/array.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace {

namespace pgsql = vesk::plugins::settingsdb::pgsql;
namespace pgtest = vesk::testsupport::pgtest;

constexpr int kSettings = 10000;

struct Rows {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::string> arrays;  // each value as the one-element text[] literal the store writes
};

const Rows& TheRows() {
  static const Rows rows = [] {
    Rows r;
    for (int i = 0; i < kSettings; ++i) {
      r.keys.push_back(fmt::format("bench|setting|{}", i));
      r.values.push_back(fmt::format("value number {}", i));
      const std::string one[] = {r.values.back()};
      r.arrays.push_back(vesk::common::pgdb::EncodeArray(one).value());
    }
    return r;
  }();
  return rows;
}

// The database both subjects work on, made by main and dropped when the program ends.
std::optional<pgtest::TempDatabase> database;

std::map<std::string, std::string> StoreParams() {
  return database->StoreParams();
}

std::shared_ptr<pgsql::pgsqlSettingsDb> OpenStore(const vesk::Context& ctx) {
  auto store = std::make_shared<pgsql::pgsqlSettingsDb>();
  store->Init(ctx);
  if (auto st = store->Open(ctx, StoreParams()); !st) {
    std::cerr << st.error().Message() << "\n";
    std::exit(1);
  }
  return store;
}

struct PQConn {
  PGconn* conn;
  PQConn() {
    const auto& s = database->GetServer();
    const std::string port = std::to_string(s.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {s.host.c_str(), port.c_str(), s.user.c_str(), s.password.c_str(), database->Name().c_str(),
                            "prefer", nullptr};
    conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) != CONNECTION_OK) {
      std::cerr << PQerrorMessage(conn);
      std::exit(1);
    }
  }
  ~PQConn() { PQfinish(conn); }
  void Exec(const char* sql, int n = 0, const char* const* params = nullptr) {
    PGresult* r = PQexecParams(conn, sql, n, nullptr, params, nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::cerr << PQresultErrorMessage(r);
      std::exit(1);
    }
    PQclear(r);
  }
};

// Each benchmark runs 10,000 iterations, one setting each, so that ns/op is the cost of one
// operation.
void BM_Write_Store(benchmark::State& state) {
  const auto ctx = vesk::Context::Background();
  auto store = OpenStore(ctx);
  const Rows& rows = TheRows();
  int i = 0;
  for (auto _ : state) {
    if (!store->SetString(ctx, rows.keys[i], rows.values[i])) state.SkipWithError("SetString failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  (void)store->Close(ctx);
}

void BM_Write_Libpq(benchmark::State& state) {
  PQConn pq;
  const Rows& rows = TheRows();
  int i = 0;
  for (auto _ : state) {
    const char* params[] = {rows.keys[i].c_str(), rows.arrays[i].c_str()};
    pq.Exec("begin");
    pq.Exec("insert into settings(name, str_value) values($1, $2) on conflict (name) do "
            "update set str_value = $2;",
            2, params);
    pq.Exec("commit");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor of a write on one connection: BEGIN, the upsert and COMMIT sent together in
// libpq's pipeline mode, one wait for the three results.
void BM_Write_LibpqPipeline(benchmark::State& state) {
  PQConn pq;
  const Rows& rows = TheRows();
  PQenterPipelineMode(pq.conn);
  int i = 0;
  for (auto _ : state) {
    const char* params[] = {rows.keys[i].c_str(), rows.arrays[i].c_str()};
    PQsendQueryParams(pq.conn, "begin", 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQsendQueryParams(pq.conn,
                      "insert into settings(name, str_value) values($1, $2) on conflict (name) do "
                      "update set str_value = $2;",
                      2, nullptr, params, nullptr, nullptr, 0);
    PQsendQueryParams(pq.conn, "commit", 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQpipelineSync(pq.conn);
    for (int results = 0; results < 3;) {
      PGresult* r = PQgetResult(pq.conn);
      if (r == nullptr) {
        ++results;
        continue;
      }
      if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(r));
      PQclear(r);
    }
    PGresult* sync = PQgetResult(pq.conn);
    if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) state.SkipWithError("no sync");
    PQclear(sync);
    ++i;
  }
  PQexitPipelineMode(pq.conn);
  state.SetItemsProcessed(state.iterations());
}

// Every key is read once, so the store's caches never answer.
void BM_Read_Store(benchmark::State& state) {
  const auto ctx = vesk::Context::Background();
  auto store = OpenStore(ctx);
  const Rows& rows = TheRows();
  int i = 0;
  for (auto _ : state) {
    auto v = store->GetString(ctx, rows.keys[i]);
    if (!v || *v != rows.values[i]) state.SkipWithError("GetString failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  (void)store->Close(ctx);
}

void BM_Read_Libpq(benchmark::State& state) {
  PQConn pq;
  const Rows& rows = TheRows();
  int i = 0;
  for (auto _ : state) {
    const char* params[] = {rows.keys[i].c_str()};
    PGresult* r = PQexecParams(pq.conn, "select str_value from settings where name = $1", 1, nullptr, params,
                               nullptr, nullptr, 0);
    auto items = vesk::common::pgdb::DecodeArray(PQgetvalue(r, 0, 0));
    if (PQresultStatus(r) != PGRES_TUPLES_OK || !items || items->size() != 1) state.SkipWithError("select failed");
    PQclear(r);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

// Reads answered by the value caches: a setting read again within 10 s.
void BM_ReadCached_Store(benchmark::State& state) {
  const auto ctx = vesk::Context::Background();
  auto store = OpenStore(ctx);
  const Rows& rows = TheRows();
  for (int k = 0; k < kSettings; ++k) (void)store->GetString(ctx, rows.keys[k]);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store->GetString(ctx, rows.keys[i++]));
  state.SetItemsProcessed(state.iterations());
  (void)store->Close(ctx);
}

BENCHMARK(BM_Write_Store)->Name("Write/store")->Iterations(kSettings)->UseRealTime();
BENCHMARK(BM_Write_Libpq)->Name("Write/libpq")->Iterations(kSettings)->UseRealTime();
BENCHMARK(BM_Write_LibpqPipeline)->Name("Write/libpq_pipelined")->Iterations(kSettings)->UseRealTime();
BENCHMARK(BM_Read_Store)->Name("Read/store")->Iterations(kSettings)->UseRealTime();
BENCHMARK(BM_Read_Libpq)->Name("Read/libpq")->Iterations(kSettings)->UseRealTime();
BENCHMARK(BM_ReadCached_Store)->Name("ReadCached/store")->Iterations(kSettings)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto created = pgtest::ProgramDatabase("vesk_bench");
  if (!created) return 1;
  database.emplace(std::move(*created));
  {
    // The schema, and the rows the reads find whichever benchmarks run.
    (void)OpenStore(vesk::Context::Background())->Close(vesk::Context::Background());
    PQConn pq;
    const Rows& rows = TheRows();
    pq.Exec("begin");
    for (int i = 0; i < kSettings; ++i) {
      const char* params[] = {rows.keys[i].c_str(), rows.arrays[i].c_str()};
      pq.Exec("insert into settings(name, str_value) values($1, $2)", 2, params);
    }
    pq.Exec("commit");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  database.reset();
  return 0;
}
