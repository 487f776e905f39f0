// Expunge and truncation benchmark, run by hand through bench/folder_expunge_bench.sh:
// ExpungeFolder of 10,000 \Deleted messages among 100,000 and TruncateFolder of 100,000, each in
// both modes (delete, mark for background deletion), beside one bare statement over the same rows
// ("delete ... where id = any($1)" / "update ... set deleted = true where id = any($1)"), which
// neither renumbers nor recounts the folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

#include "pgstorage_bench_env.hpp"

namespace {

namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace pgdb = vesk::common::pgdb;

// Builds one mailbox in a test database, then for each mode times four runs on folder F: the
// storage's expunge, its bare statement, the storage's truncate, its bare statement. fill rebuilds
// F before each run, because a run uses up the rows it works on, and ids reads the bare
// statement's targets before its clock starts. Settings are stored before the pool is opened, and
// the mailbox's tables and flags exist before the first fill. A timed run that fails its check
// ends the program with status 1 before its ratio is printed.
constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";
constexpr std::string_view kPrefix = "0123456789abcdef0123456789abcdef01234567";

// The quotes are required because an unquoted PostgreSQL identifier cannot begin with a digit, as
// kPrefix does.
std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

using vesk::bench::exec;
using vesk::bench::must;

// A new folder "F" of `n` messages, every `deletedEvery`-th one flagged \Deleted (0: none).
void fill(const vesk::Context& ctx, pg2::pool::Pool& pools, pgdb::Pool& pool, int n, int deletedEvery) {
  must(pg2::sql::DeleteFolder(ctx, pools, kDomain, kPrefix, "F"), "DeleteFolder");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, kPrefix, "F", false), "AddFolder");
  // uid and num both run from 1 to n without gaps, so the modulo tests on uid here and in ids pick
  // exactly n / deletedEvery rows.
  exec(ctx, pool,
       fmt::format("insert into {0}(folder_id, date, size, uid, num) select f.id, g, 10, g, g from {1} f, "
                   "generate_series(1, {2}) g where f.name = 'F'",
                   t("message"), t("folder"), n));
  // Gives each message one flag row. The select has no folder condition, so it counts on the
  // message table holding just F's new rows. With deletedEvery 10, uids 10, 20, 30 and so on get
  // the \Deleted id; with 0 each row gets the empty array.
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, flags) select m.id, case when {3} > 0 and m.uid % {3} = 0 then "
                   "array[(select id from {1} where name = '\\Deleted')] else '{{}}' end from {2} m",
                   t("message_flag"), t("flag"), t("message"), deletedEvery));
  // The rows above were inserted directly, so the folder's counters are set by hand to agree with
  // them: for 100,000 messages uid_next is 100,001.
  exec(ctx, pool, fmt::format("update {} set uid_next = {}, msg_count = {} where name = 'F'", t("folder"), n + 1, n));
  // Clears dead rows left by the previous run and refreshes the planner's statistics, so one run's
  // leftovers do not weigh on the next timing. VACUUM cannot run inside a transaction block.
  exec(ctx, pool, "vacuum analyze");
}

// Uses the same modulo as fill, so 10 returns the ids of the flagged messages and 1 returns those
// of all messages. 0 is not valid here, unlike in fill, as it would divide by zero.
std::vector<int64_t> ids(const vesk::Context& ctx, pgdb::Pool& pool, int deletedEvery) {
  auto v = vesk::common::dbi::pgpool::Slice<int64_t>(pool).Query(
      ctx, fmt::format("select id from {} where uid % {} = 0", t("message"), deletedEvery));
  if (!v) std::exit(1);
  return *v;
}

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  auto db = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_expunge");
  if (!db) return 1;
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  vesk::testsupport::memsettings::ScopedActive active{store};
  const auto ctx = WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  const auto p = vesk::bench::MainStorageParams(*db, 4);
  must(pg2::settings::Set(ctx, kRoot, kDomain, p), "settings");
  pg2::pool::Pool pools{std::string(kRoot)};
  auto main = pools.Get(ctx, kDomain, "");
  if (!main) return 1;
  pgdb::Pool& pool = **main;
  exec(ctx, pool,
       fmt::format("insert into mailboxes(email, domain, prefix) values ('u@{0}', '{0}', '{1}')", kDomain, kPrefix));
  must(pg2::migrate::MboxMigrate(ctx, pool, kPrefix), "MboxMigrate");
  // fill looks up \Deleted by name in the flag table; without that row its subselect would yield
  // null and no message would carry the flag.
  must(pg2::sql::CreateDefaultFlags(ctx, pools, kDomain, kPrefix), "CreateDefaultFlags");

  for (bool bg : {false, true}) {
    const char* mode = bg ? "mark" : "delete";
    const std::string bare = bg ? fmt::format("update {} set deleted = true where id = any($1)", t("message"))
                                : fmt::format("delete from {} where id = any($1)", t("message"));

    fill(ctx, pools, pool, n, 10);
    const double expunge = seconds([&] {
      auto r = pg2::sql::ExpungeFolder(ctx, pools, kDomain, kPrefix, "F", bg);
      // Integer division matches the flagging: with n = 25, uids 10 and 20 are flagged and 2 ids
      // are expected.
      if (!r || r->ids.size() != static_cast<size_t>(n / 10)) std::exit(1);
    });
    fill(ctx, pools, pool, n, 10);
    // Has to follow the refill, since the ids of the expunged rows no longer name the rows now in
    // the folder.
    auto some = ids(ctx, pool, 10);
    const double bareSome = seconds([&] {
      if (!pool.Exec(ctx, bare, {pgdb::Param::Int64Array(some)})) std::exit(1);
    });
    // A ratio above 1 is the factor by which the storage call is slower than the bare statement.
    fmt::print("ExpungeFolder {:6} {} of {}: {:8.3f} s; one statement: {:8.3f} s; ratio {:.2f}\n", mode, n / 10, n,
               expunge, bareSome, expunge / bareSome);

    fill(ctx, pools, pool, n, 0);
    const double truncate = seconds([&] {
      auto r = pg2::sql::TruncateFolder(ctx, pools, kDomain, kPrefix, "F", bg);
      if (!r || r->size() != static_cast<size_t>(n)) std::exit(1);
    });
    fill(ctx, pools, pool, n, 0);
    auto all = ids(ctx, pool, 1);
    const double bareAll = seconds([&] {
      if (!pool.Exec(ctx, bare, {pgdb::Param::Int64Array(all)})) std::exit(1);
    });
    fmt::print("TruncateFolder {:6} {}: {:8.3f} s; one statement: {:8.3f} s; ratio {:.2f}\n", mode, n, truncate,
               bareAll, truncate / bareAll);
  }
  return 0;
}
