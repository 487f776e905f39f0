// Failed logins counted per second by 8 threads at once through each settings store's
// IncreaseCount, beside its floor: the same upsert on plain libpq (a connection per thread, each
// upsert in a transaction of its own, as the store runs it) and on one plain sqlite3 connection
// shared by the threads (the statement prepared once, each upsert its own transaction).
// Each thread cycles through 100 addresses of its own, so the runs mix new rows and updates.
// Benchmarks are named "IncreaseCount/<subject>" for bench/compare.py; needs the test server
// (VESK_TEST_PG_*) for the PostgreSQL pair, e.g.
//   scripts/with-test-servers.sh bench/compare.py build/bench/security_lists_bench pgsql_store libpq
//   bench/compare.py build/bench/security_lists_bench sqlite_store sqlite3 --benchmark_filter=sqlite
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace {

namespace pgsql = vesk::plugins::settingsdb::pgsql;
namespace sqlite = vesk::plugins::settingsdb::sqlite;
namespace pgtest = vesk::testsupport::pgtest;
namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kIterations = 2000;  // per thread
constexpr int kAddresses = 100;    // per thread

const vesk::Context& Ctx() {
  static const vesk::Context ctx = vesk::Context::Background();
  return ctx;
}

// The addresses of one thread.
const std::vector<std::string>& Addresses(int thread) {
  static const std::vector<std::vector<std::string>> all = [] {
    std::vector<std::vector<std::string>> out(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      for (int a = 0; a < kAddresses; ++a) out[t].push_back(fmt::format("10.{}.{}.{}", t, a / 250, a % 250));
    }
    return out;
  }();
  return all[thread];
}

[[noreturn]] void Die(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// The shared store and list of the threads of one store benchmark: thread 0 opens the store
// with `open` before the threads start together, and closes it after they have all stopped.
std::shared_ptr<vesk::plugins::settingsdb::Plugin> store;
std::shared_ptr<vesk::plugins::settingsdb::FailedAuthList> list;

void RunStore(benchmark::State& state,
              const std::function<std::shared_ptr<vesk::plugins::settingsdb::Plugin>()>& open) {
  if (state.thread_index() == 0) {
    store = open();
    list = store->GetFailedAuthList(Ctx());
  }
  const auto& addresses = Addresses(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    if (!list->IncreaseCount(Ctx(), addresses[i++ % kAddresses])) state.SkipWithError("IncreaseCount failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    list.reset();
    (void)store->Close(Ctx());
    store.reset();
  }
}

// --- PostgreSQL ------------------------------------------------------------------------------

std::optional<pgtest::TempDatabase> database;  // made by main when the test server is configured

std::map<std::string, std::string> StoreParams(int maxConn) {
  return database->StoreParams(maxConn);
}

void BM_Pgsql_Store(benchmark::State& state) {
  if (!database) {
    state.SkipWithError("no test server (VESK_TEST_PG_*)");
    return;
  }
  RunStore(state, [] {
    auto s = std::make_shared<pgsql::pgsqlSettingsDb>();
    s->Init(Ctx());
    // A connection for each thread, as the floor has.
    if (auto st = s->Open(Ctx(), StoreParams(kThreads)); !st) Die(st.error().Message());
    return s;
  });
}

PGconn* Connect() {
  const auto& s = database->GetServer();
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {s.host.c_str(), port.c_str(), s.user.c_str(), s.password.c_str(), database->Name().c_str(),
                          "prefer", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) Die(PQerrorMessage(conn));
  return conn;
}

bool Run(PGconn* conn, const char* sql, const char* param = nullptr) {
  PGresult* r = PQexecParams(conn, sql, param ? 1 : 0, nullptr, &param, nullptr, nullptr, 0);
  const auto status = PQresultStatus(r);
  PQclear(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

void BM_Pgsql_Libpq(benchmark::State& state) {
  if (!database) {
    state.SkipWithError("no test server (VESK_TEST_PG_*)");
    return;
  }
  PGconn* conn = Connect();
  const auto& addresses = Addresses(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    const bool ok = Run(conn, "begin") &&
                    Run(conn,
                        "insert into failed_auth(ip) values($1) on conflict(ip) do update "
                        "set attempts = failed_auth.attempts + 1, last_attempt_at = now() returning attempts",
                        addresses[i++ % kAddresses].c_str()) &&
                    Run(conn, "commit");
    if (!ok) state.SkipWithError(PQerrorMessage(conn));
  }
  state.SetItemsProcessed(state.iterations());
  PQfinish(conn);
}

// --- SQLite ----------------------------------------------------------------------------------

fs::path sqliteDir;  // a folder of its own for each subject's file

fs::path FreshDir(std::string_view name) {
  const fs::path dir = sqliteDir / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_Sqlite_Store(benchmark::State& state) {
  RunStore(state, [] {
    auto s = std::make_shared<sqlite::sqliteSetingsDb>();
    if (auto st = s->Open(Ctx(), {{"DatabaseDir", FreshDir("store").string()}}); !st) Die(st.error().Message());
    return s;
  });
}

struct RawSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;
  std::mutex mu;  // one statement object, one thread at a time
};
std::unique_ptr<RawSqlite> raw;

void BM_Sqlite_Sqlite3(benchmark::State& state) {
  if (state.thread_index() == 0) {
    raw = std::make_unique<RawSqlite>();
    const std::string path = (FreshDir("sqlite3") / "floor.sqlite3").string();
    if (sqlite3_open_v2(path.c_str(), &raw->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(raw->db,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "CREATE TABLE failed_auth (ip TEXT NOT NULL PRIMARY KEY, attempts INTEGER NOT NULL DEFAULT 1,"
                     " last_attempt_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(raw->db,
                           "insert into failed_auth(ip) values(?) on conflict(ip) do update "
                           "set attempts = attempts + 1, last_attempt_at = current_timestamp returning attempts",
                           -1, &raw->upsert, nullptr) != SQLITE_OK) {
      Die(sqlite3_errmsg(raw->db));
    }
  }
  const auto& addresses = Addresses(state.thread_index());
  int i = 0;
  for (auto _ : state) {
    std::lock_guard lock(raw->mu);
    const std::string& ip = addresses[i++ % kAddresses];
    sqlite3_bind_text(raw->upsert, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_STATIC);
    int rc = sqlite3_step(raw->upsert);
    benchmark::DoNotOptimize(sqlite3_column_int64(raw->upsert, 0));
    while (rc == SQLITE_ROW) rc = sqlite3_step(raw->upsert);
    if (rc != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(raw->db));
    sqlite3_reset(raw->upsert);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    sqlite3_finalize(raw->upsert);
    sqlite3_close(raw->db);
    raw.reset();
  }
}

BENCHMARK(BM_Pgsql_Store)->Name("IncreaseCount/pgsql_store")->Threads(kThreads)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_Pgsql_Libpq)->Name("IncreaseCount/libpq")->Threads(kThreads)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_Sqlite_Store)->Name("IncreaseCount/sqlite_store")->Threads(kThreads)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_Sqlite_Sqlite3)->Name("IncreaseCount/sqlite3")->Threads(kThreads)->Iterations(kIterations)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (pgtest::ServerFromEnv()) {
    auto created = pgtest::ProgramDatabase("vesk_bench");
    if (!created) return 1;
    database.emplace(std::move(*created));
    // The schema.
    pgsql::pgsqlSettingsDb schema;
    if (auto st = schema.Open(Ctx(), StoreParams(1)); !st) Die(st.error().Message());
    (void)schema.Close(Ctx());
  }
  sqliteDir = fs::temp_directory_path() / fmt::format("vesk-security-bench-{}-{}", getpid(), std::random_device{}());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(sqliteDir);
  database.reset();
  return 0;
}
