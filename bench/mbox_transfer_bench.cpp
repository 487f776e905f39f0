// Mailbox transfer benchmark, run by hand through bench/mbox_transfer_bench.sh: fills a mailbox of
// N messages (default 10,000 with 20 KB of random payload each) on database A, moves it to database B with the
// storage's transfer, then copies the same 13 tables back from B into fresh tables on A with
// psql's "copy ... to stdout | copy ... from stdin", and prints both rates over the tables' size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/transfer/transfer.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

namespace {

namespace pgdb = vesk::common::pgdb;
namespace mig = vesk::plugins::mailstorage::pgsql2::migrate;
namespace tr = vesk::plugins::mailstorage::pgsql2::transfer;

// The prefix starts with a digit, so every table name built from it has to be double-quoted in
// SQL. The same prefix is used on A and on B.
constexpr const char* kPrefix = "00000000000000000000000000000000000be7c4";

// Turns a Status into a bool so that calls can be chained with || and &&; the error goes to stderr
// with `what` naming the failed step.
bool check(const vesk::Status& st, const char* what) {
  if (st) return true;
  std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
  return false;
}

// The failed statement itself is printed before its error, since fill runs many of them and a
// label would not tell them apart.
bool exec(const vesk::Context& ctx, pgdb::Pool& pool, const std::string& sql) {
  auto r = pool.Exec(ctx, sql);
  if (r) return true;
  std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Message().c_str());
  return false;
}

// Reads one number from the first column of a single-row result. The value is fetched as a string,
// so the queries cast to ::text; a failed query gives -1.
double scalar(const vesk::Context& ctx, pgdb::Pool& pool, const std::string& sql) {
  auto rows = pool.Query(ctx, sql);
  if (!rows) return -1;
  return std::stod(rows->One().value().At<std::string>(0).value());
}

// Gives the quoted table name, for example "00000000000000000000000000000000000be7c4_folder" with
// its double quotes.
std::string t(const char* table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

// Makes one shell word: the text goes between single quotes, and an inner quote closes the word,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'. It can be applied to its
// own result, which main does for the psql script.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The migrated state is dropped by prefix alone, with no pool given, while main migrates this one
// prefix on A, on B and then on A again. Without the reset, what was recorded for one database
// could stand for the other.
bool migrateMbox(const vesk::Context& ctx, pgdb::Pool& pool) {
  mig::migratedState().DeleteMigrated(kPrefix);
  return check(mig::MboxMigrate(ctx, pool, kPrefix), "MboxMigrate");
}

// Runs the inserts in order and stops at the first failure. Messages take ids 1 to n, and the
// later tables reuse the same series as message_id, so the rows match without a join. Folders
// rotate by 1 + i % 3: message 1 goes to folder 2, message 2 to 3, message 3 to 1. Each payload
// joins 1250 md5 strings of 32 hex digits, which decode to 16 bytes each, so 20,000 bytes, the
// size stored in the message row. Using i inside the subquery makes it run again for each message.
// The doubled braces are fmt escapes for '{1}'.
bool fill(const vesk::Context& ctx, pgdb::Pool& a, int n) {
  const std::string series = fmt::format("generate_series(1, {}) i", n);
  return exec(ctx, a, "insert into " + t("folder") + " (id, name) values (1, 'INBOX'), (2, 'Sent'), (3, 'Trash')") &&
         exec(ctx, a, "insert into " + t("flag") + " (id, name) values (1, '\\Seen'), (2, '\\Deleted')") &&
         exec(ctx, a, fmt::format("insert into {} (id, folder_id, date, size, uid, num) "
                                  "select i, 1 + i % 3, 1700000000 + i, 20000, i, i from {}",
                                  t("message"), series)) &&
         exec(ctx, a, fmt::format("insert into {} (message_id, flags) select i, '{{1}}' from {}", t("message_flag"),
                                  series)) &&
         exec(ctx, a, fmt::format("insert into {} (message_id, section, name, raw_value, ts_field) "
                                  "select i, '{{1}}', h, 'value of ' || h || ' ' || i, "
                                  "to_tsvector('simple', 'value of ' || h || ' ' || i) "
                                  "from {}, unnest(array['From', 'To', 'Subject', 'Date', 'Message-ID']) h",
                                  t("message_header"), series)) &&
         exec(ctx, a, fmt::format("insert into {} (message_id, ts_field) select i, "
                                  "to_tsvector('simple', repeat('word' || i || ' text ', 40)) from {}",
                                  t("message_part_tsvector"), series)) &&
         exec(ctx, a, fmt::format("insert into {} (message_id, data) select i, "
                                  "(select decode(string_agg(md5(random()::text || i || g), ''), 'hex') "
                                  "from generate_series(1, 1250) g) from {}",
                                  t("message_payload"), series)) &&
         exec(ctx, a, fmt::format("insert into {} (message_id, data) select i, repeat('(envelope) ', 30) from {}",
                                  t("envelope"), series)) &&
         exec(ctx, a, fmt::format("insert into {} (message_id, struct, struct_ext) select i, "
                                  "repeat('(struct) ', 30), repeat('(ext) ', 30) from {}",
                                  t("bodysrtucture"), series));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto dbA = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_transfer_a");
  auto dbB = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_transfer_b");
  if (!dbA || !dbB) return 1;
  auto pa = pgdb::Pool::New(dbA->PoolConfig(4));
  auto pb = pgdb::Pool::New(dbB->PoolConfig(4));
  if (!pa || !pb) return 1;
  auto a = std::make_shared<pgdb::Pool>(std::move(*pa));
  auto b = std::make_shared<pgdb::Pool>(std::move(*pb));
  const auto ctx = vesk::Context::Background();
  // Order matters: the general tables come before the mailbox tables, and those before the rows.
  // The vacuum comes last, so that its work and fresh statistics are in place before anything is
  // timed.
  if (!check(mig::GeneralMigrate(ctx, *a), "GeneralMigrate") || !check(mig::GeneralMigrate(ctx, *b), "GeneralMigrate") ||
      !migrateMbox(ctx, *a) || !migrateMbox(ctx, *b) || !fill(ctx, *a, n) ||
      !exec(ctx, *a, fmt::format("insert into mailboxes (email, domain, prefix) values ('u@x', 'x', '{}')", kPrefix)) ||
      !exec(ctx, *a, "vacuum analyze")) {
    return 1;
  }
  // pg_total_relation_size already includes indexes and TOAST data, so only ordinary tables
  // (relkind 'r') are summed; listing indexes too would count them twice.
  const std::string sizeQuery = fmt::format(
      "select sum(pg_total_relation_size(c.oid))::text from pg_class c where c.relkind = 'r' and c.relname like '{}%' "
      "and c.relname != '{}_schema_migrations'",
      kPrefix, kPrefix);
  // Taken before the transfer moves the tables away. Both rates later divide by this one figure.
  const double bytes = scalar(ctx, *a, sizeQuery);
  const double payload = scalar(ctx, *a, "select sum(octet_length(data))::text from " + t("message_payload"));
  const double mb = bytes / 1e6;
  fmt::print("mailbox: {} messages, {:.1f} MB of payloads, {:.1f} MB of tables with indexes\n", n, payload / 1e6, mb);

  // The progress callback does nothing and returns an empty Status, so reporting adds next to
  // nothing to the time.
  auto transfer = tr::NewMboxTransfer("x", kPrefix, "KeyB", a, a, b,
                                      [](const vesk::Context&, double, std::string_view) -> vesk::Status { return {}; });
  auto start = std::chrono::steady_clock::now();
  if (!check(transfer.Do(ctx), "transfer")) return 1;
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("transfer: {:.2f} s, {:.1f} MB/s\n", ours, mb / ours);

  // psql copies the same tables from B back into fresh, empty tables on A, one pipe per table.
  if (!migrateMbox(ctx, *a)) return 1;
  const auto& s = dbA->GetServer();
  // -X skips the user's psqlrc, and ON_ERROR_STOP makes psql exit with a nonzero status when a
  // statement fails.
  const std::string psql = fmt::format("psql -X -q -v ON_ERROR_STOP=1 -h {} -p {} -U {}", quote(s.host), s.port,
                                       quote(s.user));
  std::string script = "set -e; export PGPASSWORD=" + quote(s.password) + "; ";
  // The tables and columns come from the transfer's own step list. The explicit column list stands
  // on both sides of the pipe, so the values line up whatever the physical column order is.
  for (const auto& step : tr::transferMboxSteps()) {
    const std::string table = fmt::format("\"{}_{}\"({})", kPrefix, step.canonicalTableName, step.fields);
    script += fmt::format("{} -d {} -c {} | {} -d {} -c {}; ", psql, quote(dbB->Name()),
                          quote("copy " + table + " to stdout"), psql, quote(dbA->Name()),
                          quote("copy " + table + " from stdin"));
  }
  start = std::chrono::steady_clock::now();
  // std::system hands the line to sh, so the whole script is quoted once more to reach bash as one
  // argument. The time includes starting two psql processes and their connections for each table.
  if (std::system(("bash -c " + quote(script)).c_str()) != 0) {
    std::fprintf(stderr, "psql copy failed\n");
    return 1;
  }
  const double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("psql copy: {:.2f} s, {:.1f} MB/s\n", peer, mb / peer);
  // Both runs share the same megabytes, so the ratio of times is enough: 2 s against 4 s prints
  // 0.50, and below 1 the transfer is faster.
  fmt::print("ratio (transfer time / psql time): {:.2f}\n", ours / peer);
  return 0;
}
