// Rows into records: pgpool::Struct<types::User> beside a hand loop over libpq's PQgetvalue (the
// floor), on the same 10,000 users. "Query" includes the round trip and the server's work;
// "Map" reads one result already in memory, which is the cost Struct adds.
// Benchmarks are named "<operation>/<subject>" so that bench/compare.py prints the two side by
// side. Needs the test server (VESK_TEST_PG_*), e.g.
//   scripts/with-test-servers.sh bench/compare.py build/bench/dbi_bench struct libpq
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/pgdb/array.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/types/directory.hpp"

namespace {

namespace pgdb = vesk::common::pgdb;
namespace pgpool = vesk::common::dbi::pgpool;
namespace pgtest = vesk::testsupport::pgtest;
using vesk::types::User;

// Must equal the row count written out in kFill; Select and check both compare with it.
constexpr int kUsers = 10000;

// Every third user has two alternate addresses, the others none (NULL).
constexpr const char* kFill =
    "INSERT INTO users SELECT gen_random_uuid(), 'user' || g || '@example.org', 'hash' || g, 'User number ' || g, "
    "CASE WHEN g % 3 = 0 THEN ARRAY['alt' || g || '@example.org', 'other' || g || '@example.org'] END, g "
    "FROM generate_series(1, 10000) g";
// handLoop reads these columns by position, 0 to 5, so a change of their order has to be made
// there too.
constexpr const char* kSelect = "SELECT id, email, password, display_name, alternate_emails, quota FROM users";

// Filled by main before any connection is opened; the helpers and benchmarks dereference it
// without a test.
std::optional<pgtest::TempDatabase> database;

// std::exit still destroys objects of static storage, such as database, but not the locals of the
// functions that were running.
void fail(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(1);
}

// A querier that answers every statement with one result held in memory.
class Cached final : public pgdb::Querier {
public:
  explicit Cached(pgdb::Rows rows) : rows_(std::move(rows)) {}

protected:
  // Ignores the statement and its parameters. The held rows are returned as a copy, so they stay
  // in place for the next iteration.
  vesk::Result<pgdb::Rows> query(const vesk::Context&, std::string_view, const pgdb::Params&) override { return rows_; }

private:
  pgdb::Rows rows_;
};

// The floor: every value read with PQgetvalue straight into the record.
std::vector<User> handLoop(const PGresult* r) {
  std::vector<User> out;
  const int n = PQntuples(r);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    User u;
    // Taking the length from libpq saves a scan for the terminating null. The columns read without
    // a null test are declared NOT NULL in main.
    u.Uid.assign(PQgetvalue(r, i, 0), static_cast<size_t>(PQgetlength(r, i, 0)));
    u.Email.assign(PQgetvalue(r, i, 1), static_cast<size_t>(PQgetlength(r, i, 1)));
    u.Password.assign(PQgetvalue(r, i, 2), static_cast<size_t>(PQgetlength(r, i, 2)));
    u.DisplayName.assign(PQgetvalue(r, i, 3), static_cast<size_t>(PQgetlength(r, i, 3)));
    // PQgetvalue gives an empty string for NULL, so NULL needs its own test; it leaves the
    // optional unset.
    if (!PQgetisnull(r, i, 4)) {
      auto items = pgdb::DecodeArray(PQgetvalue(r, i, 4));
      if (!items) fail(items.error().Message());
      // Engages the optional before the loop, so an empty array becomes an empty list and stays
      // distinct from NULL.
      u.AlternateEmails.emplace();
      for (auto& item : *items) u.AlternateEmails->push_back(std::move(*item));
    }
    u.Quota = std::strtoll(PQgetvalue(r, i, 5), nullptr, 10);
    out.push_back(std::move(u));
  }
  return out;
}

// A connection of its own for the libpq side, built from the same database configuration source as
// the pool.
struct PQConn {
  PGconn* conn;
  PQConn() {
    const auto cfg = database->ConnConfig();
    const std::string port = std::to_string(cfg.port);
    // Two parallel arrays, each ended by a null pointer. Their entries point into cfg and port,
    // which must live until the connect call returns.
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {cfg.host.c_str(), port.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                            cfg.database.c_str(), cfg.sslMode.c_str(), nullptr};
    conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) != CONNECTION_OK) fail(PQerrorMessage(conn));
  }
  ~PQConn() { PQfinish(conn); }
  // The caller owns the result and must PQclear it. The last argument, 0, asks for text format,
  // which handLoop needs for its strings, the array and strtoll.
  PGresult* Select() const {
    PGresult* r = PQexecParams(conn, kSelect, 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != kUsers) fail(PQresultErrorMessage(r));
    return r;
  }
};

pgdb::Pool openPool() {
  auto pool = pgdb::Pool::New(database->PoolConfig(1));
  if (!pool) fail(pool.error().Message());
  return std::move(*pool);
}

// The size is compared first, so the indexes are not used on a short result. The rows are expected
// in the order kFill inserted them: index 2 is user 3, who has two alternate addresses, and index
// 0 is user 1, who has none.
void check(benchmark::State& state, const std::vector<User>& users) {
  if (users.size() != kUsers || users[2].AlternateEmails->size() != 2 || users[0].AlternateEmails) {
    state.SkipWithError("wrong users");
  }
}

// The pool is opened before the loop, so its setup is not in the measured time.
void BM_Query_Struct(benchmark::State& state) {
  const auto ctx = vesk::Context::Background();
  auto pool = openPool();
  for (auto _ : state) {
    auto users = pgpool::Struct<User>(pool).Query(ctx, kSelect);
    if (!users) fail(users.error().Message());
    check(state, *users);
  }
  // Items are users, not queries: 100 iterations count as 1,000,000.
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_Query_Libpq(benchmark::State& state) {
  PQConn pq;
  for (auto _ : state) {
    PGresult* r = pq.Select();
    // The result is freed inside the loop, so its release is part of the measured cost.
    check(state, handLoop(r));
    PQclear(r);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// Runs the query once, outside the loop, and then maps the same rows again and again. The
// statement passed in the loop is not sent to the server.
void BM_Map_Struct(benchmark::State& state) {
  const auto ctx = vesk::Context::Background();
  auto pool = openPool();
  auto rows = pool.Query(ctx, kSelect);
  if (!rows) fail(rows.error().Message());
  Cached cached(std::move(*rows));
  for (auto _ : state) {
    auto users = pgpool::Struct<User>(cached).Query(ctx, kSelect);
    if (!users) fail(users.error().Message());
    check(state, *users);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_Map_Libpq(benchmark::State& state) {
  PQConn pq;
  PGresult* r = pq.Select();
  // The one result is read in each iteration and cleared after the loop, while its connection is
  // still open.
  for (auto _ : state) check(state, handLoop(r));
  PQclear(r);
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// Real time is used because waiting for the server does not show up in this process's CPU time.
BENCHMARK(BM_Query_Struct)->Name("Query/struct")->UseRealTime();
BENCHMARK(BM_Query_Libpq)->Name("Query/libpq")->UseRealTime();
BENCHMARK(BM_Map_Struct)->Name("Map/struct")->UseRealTime();
BENCHMARK(BM_Map_Libpq)->Name("Map/libpq")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv before anything else runs.
  benchmark::Initialize(&argc, argv);
  auto created = pgtest::ProgramDatabase("vesk_bench");
  if (!created) return 1;
  database.emplace(std::move(*created));
  {
    // The block closes the setup connection before the benchmarks start. ANALYZE comes last, so
    // that the statistics describe the filled table.
    PQConn pq;
    for (const char* sql : {"CREATE TABLE users (id uuid PRIMARY KEY, email text NOT NULL, password text NOT NULL, "
                            "display_name text NOT NULL, alternate_emails text[], quota bigint NOT NULL)",
                            kFill, "ANALYZE users"}) {
      PGresult* r = PQexec(pq.conn, sql);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(r));
      PQclear(r);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Releases the database while main is still running instead of during static destruction.
  database.reset();
  return 0;
}
