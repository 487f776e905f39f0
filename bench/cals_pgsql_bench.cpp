// The PostgreSQL storage's two heaviest calendar reads: busy time of one person over 50 free/busy
// calendars holding 10,000 objects (a 30-day range), and the shared calendars of a user who holds
// 1,000 grants (directly and through two groups; page 1 of 50 with the total). Then pgbench runs
// the same statements with the same values bound (-M prepared, -D variables), -n -c 8 -j 8 -T 10,
// and the figures are printed side by side. Needs the test server (VESK_TEST_PG_*) and pgbench:
//   scripts/with-test-servers.sh build/bench/cals_pgsql_bench
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/conn.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/calendar_objects.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "pgbench_peer.hpp"
#include "pgstorage_bench_env.hpp"

namespace {

namespace pgdb = vesk::common::pgdb;
namespace pgtest = vesk::testsupport::pgtest;
namespace memsettings = vesk::testsupport::memsettings;
namespace pgsql2 = vesk::plugins::mailstorage::pgsql2;
using vesk::common::timeutil::Time;

constexpr const char* kRoot = "plugins|2|pgStorage";
// The fill script and kPeerOptions repeat this domain and the group names below as literals. They
// have to change together, or the reads find no grants.
constexpr const char* kDomain = "bench.example";
const std::vector<std::string> kGroups = {"sales", "hr"};

// Built on first use, so it does not depend on the order in which globals are initialized.
const vesk::Context& Ctx() {
  static const vesk::Context ctx =
      WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  return ctx;
}

// 50 free/busy calendars of 50 owners, each shared with bob, holding 200 objects each over 2026
// (one every ~44 hours), organized by their owners; bob accepted every third and declined the
// rest. Then 1,000 calendars of carol's: 400 granted to carol herself, 300 to "sales", 300 to
// "hr" (100 of them through both a group and directly).
constexpr const char* kFill = R"(
do $$
declare
  cal bigint;
begin
  for i in 1..50 loop
    insert into cals_calendars (name, show_from_n_weeks, show_to_n_weeks, allow_freebusy) values (format('c%s', i), 0, 0, true) returning id into cal;
    insert into cals_calendars_access (cal_id, domain, access_to, is_owner, permissions)
      values (cal, 'bench.example', format('owner%s@bench.example', i), true, 'all'),
             (cal, 'bench.example', 'bob@bench.example', false, 'read');
    insert into cals_objects (uid, updated_at, start, "end", organizer, cal_id)
      select format('u%s-%s', i, k), now(), timestamptz '2026-01-01' + k * interval '44 hours',
             timestamptz '2026-01-01' + k * interval '44 hours' + interval '1 hour',
             format('owner%s@bench.example', i), cal from generate_series(1, 200) k;
  end loop;
  insert into cals_objects_attendees (object_uid, attendee, partstat)
    select uid, 'bob@bench.example', case when id % 3 = 0 then 'ACCEPTED' else 'DECLINED' end from cals_objects;
  for i in 1..1000 loop
    insert into cals_calendars (name, show_from_n_weeks, show_to_n_weeks) values (format('s%s', i), 0, 0) returning id into cal;
    insert into cals_calendars_access (cal_id, domain, access_to, is_owner, permissions)
      values (cal, 'bench.example', format('sharer%s@bench.example', i), true, 'all');
    insert into cals_calendars_access (cal_id, domain, access_to, is_owner, permissions, is_group)
      values (cal, 'bench.example', case when i <= 400 then 'carol@bench.example' when i <= 700 then 'sales' else 'hr' end,
              false, 'read', i > 400);
    if i > 900 then
      insert into cals_calendars_access (cal_id, domain, access_to, is_owner, permissions)
        values (cal, 'bench.example', 'carol@bench.example', false, 'write');
    end if;
  end loop;
  insert into mailboxes (email, domain, prefix) select format('sharer%s@bench.example', i), 'bench.example', 'p' || i
    from generate_series(1, 500) i;
end $$;
analyze;
)";

// What the two reads ask the server, with pgbench's variables where ours binds parameters.
const std::map<std::string, std::string> kPeerScripts = {
    {"BusyObjects",
     "with calendars_access as (select * from cals_calendars_access where domain = :domain and "
     "((is_group = false and access_to = :attendee)  or (is_group = true and access_to in (:g1, :g2)))), "
     "calendars as (select * from cals_calendars where id in (select cal_id from calendars_access) "
     "and allow_freebusy is true), "
     "timed_objects as (select * from cals_objects where cal_id in (select id from calendars) "
     "and start >= :start::timestamptz and start <= :end::timestamptz and transparent is false), "
     "attendee_objects as (select distinct on (o.id) o.id, o.uid, o.updated_at, o.start, o.\"end\", "
     "o.transparent, o.cal_id, o.scheduled "
     "from timed_objects o left join cals_objects_attendees a on o.uid = a.object_uid "
     "where (a.attendee = :attendee and a.partstat = 'ACCEPTED') or o.organizer = :attendee order by o.id) "
     "select * from attendee_objects;"},
    {"SharedCalendars",
     "with grants as (select distinct on (cal_id) cal_id, permissions from cals_calendars_access "
     "where domain = :domain and ((access_to = :user and is_group = false) or (is_group = true and access_to in "
     "(:g1, :g2))) order by cal_id, permissions), "
     "res as (select cals.id, cals.name, cals.show_from_n_weeks, cals.show_to_n_weeks, cals.allow_freebusy, "
     "cals.color, cals.notify_all_with_access, cals.updated_at, o.access_to as owner, g.permissions, "
     "(case when m.email is null then 'deleted' else "
     "(case when m.archived = true then 'archived' else '' end) end) as owner_status "
     "from grants g join cals_calendars cals on cals.id = g.cal_id "
     "join cals_calendars_access o on o.cal_id = cals.id and o.is_owner = true "
     "left join mailboxes m on o.access_to = m.email) "
     "select (select count(*) from res), * from res order by id, owner limit 50 offset 0;"},
};
// These repeat the arguments of the two benchmarks: the same attendee, user, groups and range as
// kStart to kEnd. If one side changes alone, the ratio compares different queries.
const char* kPeerOptions =
    "-M prepared -D domain=bench.example -D attendee=bob@bench.example -D user=carol@bench.example -D g1=sales -D g2=hr "
    "-D start=2026-06-01T00:00:00Z -D end=2026-06-30T23:59:59Z";

// Created and filled on the first call, which main makes before the benchmarks so that the fill is
// never timed. All threads share it, and it is never deleted, so no destructor runs at exit.
vesk::bench::StorageBenchEnv& Env() {
  static auto* env = new vesk::bench::StorageBenchEnv(Ctx(), "vesk_bench_cals", kRoot, kDomain, kFill);
  return *env;
}

// On a server set to UTC, a calendar's objects 83 to 98 start in this range: 83 x 44 = 3652 hours
// after New Year, where June begins at 3624, and 98 x 44 = 4312, where it ends at 4344. That makes
// 16 for each of 50 calendars, 800 in all, and bob accepted about a third of them.
const Time kStart = Time::ParseRFC3339("2026-06-01T00:00:00Z").value();
const Time kEnd = Time::ParseRFC3339("2026-06-30T23:59:59Z").value();

void BM_BusyObjects(benchmark::State& state) {
  auto& env = Env();
  for (auto _ : state) {
    auto r = pgsql2::sql::CalsGetBusyObjects(Ctx(), *env.pools, kDomain, "bob@bench.example", kGroups, kStart, kEnd);
    // The fill guarantees matches, so an empty answer is an error too; it would otherwise pass for
    // a very fast read.
    if (!r || r->empty()) state.SkipWithError("CalsGetBusyObjects failed");
  }
  // One item is one call, which makes the item rate the reads per second over all threads
  // together.
  state.SetItemsProcessed(state.iterations());
}

void BM_SharedCalendars(benchmark::State& state) {
  auto& env = Env();
  // The first page of 50, matching "limit 50 offset 0" in the pgbench statement.
  vesk::types::Pagination page;
  page.PageNum = 1;
  page.PageSize = 50;
  for (auto _ : state) {
    auto r = pgsql2::sql::CalsGetSharedCalendars(Ctx(), *env.pools, kDomain, "carol@bench.example", kGroups, 0, page);
    // The total is 400 grants to carol, 300 to sales and 300 to hr. Calendars 901 to 1000 are
    // granted both through hr and directly and must count once; a read that failed to merge them
    // would report 1100.
    if (!r || r->second != 1000 || r->first.size() != 50) state.SkipWithError("CalsGetSharedCalendars failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is the right base because the client mostly waits for the server, and CPU time would
// leave that wait out. UseRealTime also puts "/real_time" into the benchmark's name, which main
// uses to look up the rates.
BENCHMARK(BM_BusyObjects)->Name("BusyObjects")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedCalendars)->Name("SharedCalendars")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Sets up the database after the benchmark flags are parsed and before the first timed
  // iteration.
  Env();
  vesk::bench::Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << fmt::format("\n{:<16} {:>14} {:>14} {:>16} {:>8}\n", "operation", "ours 1 thr/s", "ours 8 thr/s",
                           "pgbench -c8 tx/s", "ratio");
  // Each name has to match both a registered benchmark and a key of kPeerScripts, where at()
  // throws for an unknown one.
  for (const char* op : {"BusyObjects", "SharedCalendars"}) {
    const double one = reporter.perSecond[fmt::format("{}/real_time/threads:1", op)];
    const double eight = reporter.perSecond[fmt::format("{}/real_time/threads:8", op)];
    // pgbench starts only after all the benchmarks have finished, so the two never compete for the
    // server.
    const double peer = vesk::bench::Pgbench(Env().db->GetServer(), Env().db->Name(), op, kPeerScripts.at(op),
                                              kPeerOptions);
    // With 3000 transactions from pgbench and 1500 reads of ours the ratio is 2.00x. If there is
    // no rate for 8 threads it prints 0.00x instead of dividing by zero.
    std::cout << fmt::format("{:<16} {:>14.0f} {:>14.0f} {:>16.0f} {:>7.2f}x\n", op, one, eight, peer,
                             eight > 0 ? peer / eight : 0.0);
  }
  std::cout << "ratio: pgbench (8 clients) over ours at 8 threads; how many times slower ours is.\n";
  benchmark::Shutdown();
  return 0;
}
