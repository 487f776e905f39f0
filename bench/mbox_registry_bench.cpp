// The PostgreSQL storage's registry list and sent counter, one caller at a time: GetMboxes for the
// first and the last page of 100 over 100,000 registry rows with a search text, and
// IncDailySentMsgCount of one mailbox. Then pgbench runs the same bound statements (-M extended,
// one client, 10 seconds) and the figures are printed side by side. Needs the test server
// (VESK_TEST_PG_*) and pgbench:
//   scripts/with-test-servers.sh build/bench/mbox_registry_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/rules.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

#include "pgstorage_bench_env.hpp"

namespace {

namespace pgsql2 = vesk::plugins::mailstorage::pgsql2;
namespace pgtest = vesk::testsupport::pgtest;
namespace memsettings = vesk::testsupport::memsettings;

constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";
// Of the numbers 1 to 100000 in the generated addresses, 40,951 contain a 7, so the search selects
// many rows and its last page lies deep in the result.
constexpr std::string_view kSearch = "7";
constexpr int64_t kPageSize = 100;
const std::string kCounterMbox = "counter@bench.example";

// Built once and then shared, so the timed loops do not pay for creating the context.
const vesk::Context& Ctx() {
  static const vesk::Context ctx =
      WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  return ctx;
}

[[noreturn]] void Die(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// Everything the benchmarks share, filled step by step by Env. The database and the store come
// first because the later members are set up from them.
struct Setup {
  std::optional<pgtest::TempDatabase> db = pgtest::ProgramDatabase("vesk_bench_registry");
  std::shared_ptr<memsettings::Store> store = std::make_shared<memsettings::Store>();
  std::optional<memsettings::ScopedActive> active;
  std::optional<pgsql2::pool::Pool> pools;
  std::string counterPrefix = pgsql2::tools::GetPrefix(kCounterMbox);
  int64_t lastPage = 0;
};

// Runs the whole setup on the first call and returns the same object afterwards. main calls it
// before the benchmarks start, so no timed loop includes it. A failed step ends the program.
Setup& Env() {
  static Setup* setup = [] {
    auto* s = new Setup;
    if (!s->db) Die("no database");
    // The store must be active before the settings are written, and the settings must be there
    // before the pool looks up the domain's storage.
    s->active.emplace(s->store);
    const auto p = vesk::bench::MainStorageParams(*s->db, 4);
    if (!pgsql2::settings::Set(Ctx(), kRoot, kDomain, p)) Die("settings");
    s->pools.emplace(std::string(kRoot));
    auto main = s->pools->Get(Ctx(), kDomain, "");
    if (!main) Die(main.error().Message());
    // A single statement creates user000001 to user100000, with the md5 of the number as a
    // distinct prefix. These rows get no mailbox tables, since listing needs only the registry.
    auto filled = (*main)->Exec(
        Ctx(),
        "insert into mailboxes(email, domain, prefix, multistorage_access_key) "
        "select format('user%s@bench.example', lpad(i::text, 6, '0')), 'bench.example', md5(i::text), 'KeyA' "
        "from generate_series(1, 100000) i");
    if (!filled) Die(filled.error().Message());
    // Gives the planner statistics for the new rows now, so the query plans do not depend on when
    // autovacuum gets to the table.
    if (!(*main)->Exec(Ctx(), "analyze mailboxes")) Die("analyze");
    // The counter benchmark updates a table named after the mailbox prefix, so this one mailbox is
    // also migrated, unlike the bulk rows.
    if (!pgsql2::sql::RegisterMbox(Ctx(), **main, kDomain, kCounterMbox, s->counterPrefix, "KeyA")) Die("register");
    if (!pgsql2::migrate::MboxMigrate(Ctx(), **main, s->counterPrefix)) Die("migrate");
    auto first = pgsql2::sql::GetMboxes(Ctx(), *s->pools, kDomain, "", 1, kPageSize, kSearch);
    if (!first || first->first.size() != kPageSize) Die("the first page is not full");
    // Rounds up: 40,951 matches give (40951 + 99) / 100 = 410 pages, the last holding 51 rows.
    s->lastPage = (first->second + kPageSize - 1) / kPageSize;
    std::cout << fmt::format("{} mailboxes match \"{}\": {} pages of {}\n", first->second, kSearch, s->lastPage,
                             kPageSize);
    return s;
  }();
  return *setup;
}

// Pages count from 1. An empty page is treated as an error, since it would time a query that
// returned nothing. The items processed produce the items_per_second counter that PerSecond
// collects.
void getMboxes(benchmark::State& state, int64_t page) {
  auto& env = Env();
  for (auto _ : state) {
    auto r = pgsql2::sql::GetMboxes(Ctx(), *env.pools, kDomain, "", page, kPageSize, kSearch);
    if (!r || r->first.empty()) state.SkipWithError("GetMboxes failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetMboxesFirst(benchmark::State& state) { getMboxes(state, 1); }
void BM_GetMboxesLast(benchmark::State& state) { getMboxes(state, Env().lastPage); }

// Adds 1 to one counter and 0 to the other, the same values main gives pgbench as i and e.
void BM_IncDailySentMsgCount(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    if (!pgsql2::sql::IncDailySentMsgCount(Ctx(), *env.pools, kDomain, env.counterPrefix, 1, 0)) {
      state.SkipWithError("IncDailySentMsgCount failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// MinTime and UseRealTime become part of the reported name, as in
// "GetMboxesFirst/min_time:3.000/real_time". main looks the figures up by that text, so a change
// here must be made there too.
BENCHMARK(BM_GetMboxesFirst)->Name("GetMboxesFirst")->UseRealTime()->MinTime(3);
BENCHMARK(BM_GetMboxesLast)->Name("GetMboxesLast")->UseRealTime()->MinTime(3);
BENCHMARK(BM_IncDailySentMsgCount)->Name("IncDailySentMsgCount")->UseRealTime()->MinTime(3);

// The calls per second of every run, by benchmark name.
class PerSecond : public benchmark::ConsoleReporter {
public:
  // Notes the figure of each run, then hands the runs to the base class so the usual console table
  // still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        figures[run.benchmark_name()] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> figures;
};

// The statement as our call binds it, with pgbench variables for the parameters; pgbench -M
// extended sends each as a bound parameter of an unnamed statement, as our calls do.
struct Peer {
  // Must equal the benchmark's registered name, because main builds the lookup key from it. It
  // also names the script file.
  std::string op;
  std::string statement;
  std::map<std::string, std::string> vars;
};

// pgbench's transactions per second for one client, or -1.
double RunPgbench(const Peer& peer) {
  const auto& srv = Env().db->GetServer();
  const std::filesystem::path script = std::filesystem::temp_directory_path() / fmt::format("vesk_{}.sql", peer.op);
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // pgbench opens it.
  std::ofstream(script) << peer.statement << "\n";
  std::string defines;
  // The single quotes carry a value such as %7% through the shell unchanged.
  for (const auto& [name, value] : peer.vars) defines += fmt::format(" -D '{}={}'", name, value);
  // pgbench inherits the password from the environment, which keeps it out of the command line
  // printed below.
  setenv("PGPASSWORD", srv.password.c_str(), 1);
  // -n skips the vacuum of pgbench's own standard tables, which this database does not have.
  const std::string cmd =
      fmt::format("pgbench -n -M extended -f '{}'{} -c 1 -j 1 -T 10 -h '{}' -p {} -U '{}' '{}' 2>&1", script.string(),
                  defines, srv.host, srv.port, srv.user, Env().db->Name());
  std::cout << "$ " << cmd << "\n";
  // sscanf changes tps only on a line starting with "tps = ", so -1 remains if pgbench fails
  // before printing one.
  double tps = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) std::sscanf(line, "tps = %lf", &tps);
    pclose(p);
  }
  std::filesystem::remove(script);
  return tps;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto& env = Env();
  PerSecond reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string list =
      "with q as (select email, prefix, archived, multistorage_access_key from mailboxes where domain = :domain  "
      "and email ilike :pattern order by email) select q.*, (select count(1) from q) from q limit :size offset "
      ":offset;";
  const std::map<std::string, std::string> listVars = {
      {"domain", std::string(kDomain)}, {"pattern", fmt::format("%{}%", kSearch)}, {"size", "100"}};
  // Turns a page into a row offset: page 1 gives 0, page 410 gives 40900.
  auto withOffset = [&](int64_t page) {
    auto vars = listVars;
    vars["offset"] = std::to_string(kPageSize * (page - 1));
    return vars;
  };
  const std::vector<Peer> peers = {
      {"GetMboxesFirst", list, withOffset(1)},
      {"GetMboxesLast", list, withOffset(env.lastPage)},
      {"IncDailySentMsgCount",
       fmt::format("update \"{}_daily_sent_msg_count\" set internal_count = :i + internal_count, "
                   "external_count = :e + external_count;",
                   env.counterPrefix),
       {{"i", "1"}, {"e", "0"}}},
  };
  std::vector<std::string> lines;
  for (const auto& peer : peers) {
    // A benchmark left out by a command-line filter has no entry, so the lookup yields 0 and the
    // ratio prints as 0.00 instead of dividing by zero. With 500 calls per second here and 1000 in
    // pgbench, it prints 2.00x.
    const double ours = reporter.figures[peer.op + "/min_time:3.000/real_time"];
    const double theirs = RunPgbench(peer);
    lines.push_back(fmt::format("{:<22} {:>12.0f} {:>12.0f} {:>7.2f}x", peer.op, ours, theirs,
                                ours > 0 ? theirs / ours : 0.0));
  }
  std::cout << fmt::format("\n{:<22} {:>12} {:>12} {:>8}\n", "operation", "ours/s", "pgbench/s", "ratio");
  for (const auto& line : lines) std::cout << line << "\n";
  std::cout << "ratio: pgbench (one client) over ours (one caller); how many times slower ours is.\n";
  benchmark::Shutdown();
  return 0;
}
