// Per-mailbox schema benchmark, run by hand through bench/mbox_migrate_bench.sh: MboxMigrate of N
// new mailboxes on a database of its own, printing the time per mailbox and how much the catalog
// and the database grew.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace {

namespace mig = vesk::plugins::mailstorage::pgsql2::migrate;

// Reads the first column of the single row as a string, which is why the callers cast to text in
// SQL. The statement must return exactly one row, as a bare count(*) does.
std::string scalar(const vesk::Context& ctx, vesk::common::pgdb::Pool& pool, const char* sql) {
  auto rows = pool.Query(ctx, sql);
  if (!rows) return "?";
  return rows->One().value().At<std::string>(0).value();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto db = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_mbox");
  if (!db) return 1;
  // The mailboxes are migrated one after another, so the time per mailbox is that of a single
  // caller, whatever the pool size.
  auto pool = vesk::common::pgdb::Pool::New(db->PoolConfig(4));
  if (!pool) return 1;
  const auto ctx = vesk::Context::Background();
  // The shared schema has to exist before the first readings; otherwise its relations and bytes
  // would be charged to the mailboxes.
  if (auto st = mig::GeneralMigrate(ctx, *pool); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  // pg_class holds a row for every table, index and sequence, so its growth counts the relations
  // each mailbox adds.
  const auto classesBefore = scalar(ctx, *pool, "select count(*)::text from pg_class");
  const auto sizeBefore = scalar(ctx, *pool, "select pg_database_size(current_database())::text");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // The prefix is i + 1 as 40 hexadecimal digits, so each is unique: i = 254 gives 38 zeros and
    // "ff".
    if (auto st = mig::MboxMigrate(ctx, *pool, fmt::format("{:040x}", i + 1)); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  // The clock stops before the closing catalog queries, which keeps them out of the figure.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto classesAfter = scalar(ctx, *pool, "select count(*)::text from pg_class");
  const auto sizeAfter = scalar(ctx, *pool, "select pg_database_size(current_database())::text");
  // 1000 mailboxes in 25 s print as 25.0 ms each.
  fmt::print("MboxMigrate: {} mailboxes in {:.2f} s, {:.1f} ms per mailbox\n", n, secs, secs * 1000 / n);
  fmt::print("catalog: pg_class {} -> {} ({:.1f} relations per mailbox); database {} -> {} bytes ({:.0f} KiB per mailbox)\n",
             classesBefore, classesAfter, (std::stod(classesAfter) - std::stod(classesBefore)) / n, sizeBefore,
             sizeAfter, (std::stod(sizeAfter) - std::stod(sizeBefore)) / 1024 / n);
  return 0;
}
