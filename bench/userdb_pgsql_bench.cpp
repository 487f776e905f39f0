// The PostgreSQL user directory's hot lookups per second, at 1 and 8 threads: Auth (one user's
// password), UserByEmail and ExpandAlias of a group tree 3 deep and 10 wide (a root group of 10
// groups of 10 groups of 10 users: 111 groups, 1000 users). Then pgbench runs the same SELECTs
// (for ExpandAlias the one recursive query that gives the same answer) with -n -c 8 -j 8 -T 10,
// and the figures are printed side by side. Needs the test server (VESK_TEST_PG_*) and pgbench:
//   scripts/with-test-servers.sh build/bench/userdb_pgsql_bench
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "pgbench_peer.hpp"

namespace {

namespace pgdb = vesk::common::pgdb;
namespace pgtest = vesk::testsupport::pgtest;
namespace memsettings = vesk::testsupport::memsettings;
using vesk::plugins::userdb::pgsql::pgsqlUserDB;

// Prepares one database and one directory object, runs the lookups through Google Benchmark, then
// gives the same database to pgbench and prints both rates. Env builds the shared state once, and
// the benchmark threads all use the same udb. The reporter keeps each run's rate under its
// benchmark name, and main finds the rates again by that name. An operation's name therefore has
// to match in the registration, in kPeerScripts and in main's list.
constexpr const char* kSource = "bench";

const vesk::Context& Ctx() {
  static const vesk::Context ctx = vesk::Context::Background();
  return ctx;
}

[[noreturn]] void Die(std::string_view what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// The directory: one login user and the group tree.
constexpr const char* kFill = R"(
create function pg_temp.add_group(main text) returns uuid language sql as $$
  with g as (insert into groups (name) values (main) returning id)
  insert into emails (email, main, group_id) select main, true, id from g returning group_id;
$$;
create function pg_temp.add_user(main text, pw text) returns uuid language sql as $$
  with u as (insert into users (password, display_name) values (encode(digest(pw, 'sha512'), 'hex'), main)
             returning id)
  insert into emails (email, main, user_id) select main, true, id from u returning user_id;
$$;
select pg_temp.add_user('login@bench.example', 'bench password');
do $$
declare
  root uuid := pg_temp.add_group('root@bench.example');
  mid uuid;
  leaf uuid;
begin
  for i in 1..10 loop
    mid := pg_temp.add_group(format('g%s@bench.example', i));
    insert into group_member_groups (group_id, member_group_id) values (root, mid);
    for j in 1..10 loop
      leaf := pg_temp.add_group(format('g%s-%s@bench.example', i, j));
      insert into group_member_groups (group_id, member_group_id) values (mid, leaf);
      for k in 1..10 loop
        insert into group_member_users (group_id, member_user_id)
        values (leaf, pg_temp.add_user(format('u%s-%s-%s@bench.example', i, j, k), 'pw'));
      end loop;
    end loop;
  end loop;
end $$;
)";

// The statements pgbench runs: what Auth, UserByEmail and ExpandAlias ask the server.
const std::map<std::string, std::string> kPeerScripts = {
    {"Auth",
     "select u.password from emails e join users u on e.user_id = u.id "
     "where e.email = 'login@bench.example' and e.main;"},
    {"UserByEmail", "select e.email from emails e where e.email = 'login@bench.example' and e.main;"},
    {"ExpandAlias",
     "with recursive tree(gid) as (select group_id from emails where email = 'root@bench.example' and main "
     "union select gmg.member_group_id from group_member_groups gmg join tree on gmg.group_id = tree.gid) "
     "select e.email from tree join group_member_users gmu on gmu.group_id = tree.gid "
     "join emails e on e.user_id = gmu.member_user_id and e.main order by 1;"},
};

// active starts empty and is filled by Env once the store exists. The database is requested while
// the Setup is being constructed, so Env checks db before anything else.
struct Setup {
  std::optional<pgtest::TempDatabase> db = pgtest::ProgramDatabase("vesk_bench_userdb");
  std::shared_ptr<memsettings::Store> store = std::make_shared<memsettings::Store>();
  std::optional<memsettings::ScopedActive> active;
  pgsqlUserDB udb;
};

// The static is initialized once even if several threads arrive together. The Setup is never
// deleted, so references to it stay valid until the process ends.
Setup& Env() {
  static Setup* setup = [] {
    auto* s = new Setup;
    if (!s->db) Die("no database");
    s->active.emplace(s->store);
    s->udb.Init(Ctx());
    const auto& srv = s->db->GetServer();
    // SetSettings is given no store, so the memory store is made active before this call. The
    // settings are saved under kSource, the name each later lookup passes.
    if (!vesk::plugins::userdb::pgsql::tools::SetSettings(
            Ctx(), vesk::plugins::userdb::pgsql::sdbPluginRoot, kSource,
            vesk::plugins::userdb::ConnParams{srv.host, srv.port, s->db->Name(), srv.user, srv.password, 10, ""})) {
      Die("settings");
    }
    // kFill inserts into the directory's tables but creates none of them, so the source is first
    // used through udb here, before the script runs.
    if (!s->udb.NormalEmail(Ctx(), kSource, "x@y.z")) Die("connecting the source failed");
    // The helper functions in kFill live in pg_temp, which belongs to one session, so the whole
    // script has to run on this one connection.
    auto admin = pgdb::Conn::Connect(Ctx(), s->db->ConnConfig());
    if (!admin) Die(admin.error().Message());
    if (auto st = admin->ExecScript(Ctx(), kFill); !st) Die(st.error().Message());
    // 10 x 10 x 10 leaf members make 1000. The login user is in no group, so it is not counted
    // although the users table holds 1001 rows.
    auto members = s->udb.ExpandAlias(Ctx(), kSource, "root@bench.example");
    if (!members || members->size() != 1000) Die("the group tree does not expand to 1000 users");
    return s;
  }();
  return *setup;
}

void BM_Auth(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    auto r = env.udb.Auth(Ctx(), kSource, "login@bench.example", "bench password", false);
    // A call can succeed and still refuse the password, so Ok is checked too; otherwise the rate
    // could be that of refused logins.
    if (!r || !r->Ok) state.SkipWithError("Auth failed");
  }
  // iterations() counts this thread's own loop and the library adds up the threads: 8 threads of
  // 500 iterations give 4000 items.
  state.SetItemsProcessed(state.iterations());
}

void BM_UserByEmail(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    if (!env.udb.UserByEmail(Ctx(), kSource, "login@bench.example")) state.SkipWithError("UserByEmail failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// One expansion of the whole tree counts as one item, not 1000, which matches pgbench counting one
// transaction for each run of its recursive query.
void BM_ExpandAlias(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    auto r = env.udb.ExpandAlias(Ctx(), kSource, "root@bench.example");
    // Checking the size on each pass makes a partial expansion an error instead of a faster
    // result.
    if (!r || r->size() != 1000) state.SkipWithError("ExpandAlias failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time is used because a lookup spends much of its time waiting for the server, which CPU
// time would leave out. UseRealTime and Threads also add the "/real_time/threads:N" suffix that
// main uses in its lookups.
BENCHMARK(BM_Auth)->Name("Auth")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_UserByEmail)->Name("UserByEmail")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ExpandAlias)->Name("ExpandAlias")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Building the environment here keeps the setup out of the first benchmark's time and ends the
  // program early if the server can't be used.
  Env();
  vesk::bench::Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << fmt::format("\n{:<12} {:>14} {:>14} {:>16} {:>8}\n", "operation", "ours 1 thr/s", "ours 8 thr/s",
                           "pgbench -c8 tx/s", "ratio");
  for (const char* op : {"Auth", "UserByEmail", "ExpandAlias"}) {
    const double one = reporter.perSecond[fmt::format("{}/real_time/threads:1", op)];
    const double eight = reporter.perSecond[fmt::format("{}/real_time/threads:8", op)];
    // pgbench starts after the benchmarks have finished, so the two loads don't compete for the
    // server. at() throws if an operation has no script.
    const double peer = vesk::bench::Pgbench(Env().db->GetServer(), Env().db->Name(), op, kPeerScripts.at(op));
    // The ratio takes 7 characters plus the "x", filling the header's 8. With pgbench at 40000 and
    // ours at 20000 it prints 2.00x; a missing or zero rate at 8 threads prints 0.00x instead of
    // dividing by zero.
    std::cout << fmt::format("{:<12} {:>14.0f} {:>14.0f} {:>16.0f} {:>7.2f}x\n", op, one, eight, peer,
                             eight > 0 ? peer / eight : 0.0);
  }
  std::cout << "ratio: pgbench (8 clients) over ours at 8 threads; how many times slower ours is.\n";
  benchmark::Shutdown();
  return 0;
}
