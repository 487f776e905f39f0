// Permanent deletion and Maildir export benchmark, run by hand through
// bench/perm_delete_export_bench.sh; every figure is the median of R rounds (default 5):
// - MailPermDelete of the tenth of N messages (default 100,000) that a "size" condition selects,
//   beside one bare "delete ... where id = any($1)" of the same rows (no search, no recount);
// - the export of M messages (default 10,000) of 20 KiB each (about 200 MB) by pgStorage
//   (StartExportMailbox until GetExportInfo reports it), beside psql's
//   "copy (select data ...) to stdout" of the same payloads into /dev/null, and beside the
//   Maildir storage's export of a mailbox whose INBOX holds the same messages as files.
// Neither export syncs its files; both read what the page cache holds after the first round.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/perm_delete.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

#include "pgstorage_bench_env.hpp"

namespace {

namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace pgdb = vesk::common::pgdb;
namespace fs = std::filesystem;

// The settings are saved under this root and the pool is opened with it, so both uses have to
// agree.
constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";
// The part after the @ has to equal kDomain, and the local part "u" is also the directory name in
// the Maildir tree built in main.
const std::string kEmail = "u@bench.example";

std::string t(std::string_view prefix, std::string_view table) { return fmt::format("\"{}_{}\"", prefix, table); }

using vesk::bench::exec;
using vesk::bench::must;

// `n` messages in INBOX, every tenth of size 7 (the others 10), each with a payload of `bytes`
// bytes and an empty flag row.
void fill(const vesk::Context& ctx, pg2::pool::Pool& pools, pgdb::Pool& pool, const std::string& prefix, int n,
          int bytes) {
  // INBOX is dropped and created again so that each round starts from the same state. The payload
  // and flag inserts below select from the whole message table, so no messages of an earlier round
  // may be left by then.
  must(pg2::sql::DeleteFolder(ctx, pools, kDomain, prefix, "INBOX"), "DeleteFolder");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, prefix, "INBOX", false), "AddFolder");
  // g serves as both uid and num. Sizes follow g % 10, so with n = 100,000 exactly 10,000 rows
  // have size 7, the ones the deletion looks for.
  exec(ctx, pool,
       fmt::format("insert into {0}(folder_id, date, size, uid, num) select f.id, 1700000000 + g, case when g % 10 "
                   "= 0 then 7 else 10 end, g, g from {1} f, generate_series(1, {2}) g where f.name = 'INBOX'",
                   t(prefix, "message"), t(prefix, "folder"), n));
  // The text is a Subject line with the row's id, a blank line and {2} times 'x'. A payload is
  // therefore a little longer than `bytes`: for id 12 the part before the filler takes 15 bytes.
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, data) select id, convert_to('Subject: ' || id || E'\\r\\n\\r\\n' "
                   "|| repeat('x', {2}), 'UTF8') from {1}",
                   t(prefix, "message_payload"), t(prefix, "message"), bytes));
  exec(ctx, pool, fmt::format("insert into {0}(message_id) select id from {1}", t(prefix, "message_flag"),
                              t(prefix, "message")));
  // The rows were inserted with plain SQL, so the folder's counters are set by hand to match: for
  // n = 100 the next uid is 101 and the count 100.
  exec(ctx, pool, fmt::format("update {} set uid_next = {}, msg_count = {} where name = 'INBOX'", t(prefix, "folder"),
                              n + 1, n));
  // Clears the dead rows of the round before and refreshes the statistics, so that later rounds do
  // not start from a worse table than the first.
  exec(ctx, pool, "vacuum analyze");
}

// Wall time of one call on the steady clock, which does not jump when the system time is changed.
double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, because sorting the caller's vector would break the pairing by round that ratios()
// needs. An even count averages the two middle values: {1, 2, 4, 10} gives 3. The vector must not
// be empty.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratios a[i] / b[i] of the rounds, each pair measured side by side.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  // Index i is the same round in both vectors, so b needs at least as many entries as a.
  std::vector<double> out;
  for (size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

// Gives the file's single line as it is, or an empty string if it cannot be read. It is printed
// around the measurements to show whether the machine was busy.
std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// Starts an export through `start` and waits until `report` no longer shows it active; fails the
// bench unless it finished.
template <typename Start, typename Report>
void runExport(std::string_view who, Start start, Report report) {
  // The export goes on after start() returns, so its end is only seen by asking for the report.
  must(start(), who);
  for (;;) {
    auto st = report();
    if (!st) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(who.size()), who.data(), st.error().Message().c_str());
      std::exit(1);
    }
    if (!st->Active) {
      // An export that is no longer active but below 100 percent has failed, and its own error
      // text is printed.
      if (st->Percent != 100) {
        std::fprintf(stderr, "%.*s: export failed: %s\n", static_cast<int>(who.size()), who.data(),
                     st->Error.c_str());
        std::exit(1);
      }
      return;
    }
    // The pause keeps polling cheap, but the end may be noticed about 5 ms late, which is then
    // part of the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 10'000;
  // At least one round, since median() needs a value to work on.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  auto db = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_permdel");
  if (!db) return 1;
  // The settings live in memory. The store is made active before Init, and the values written
  // through `store` further down are meant for the storages created later.
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  vesk::testsupport::memsettings::ScopedActive active{store};
  vesk::settings::Init();
  const auto ctx = WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  const auto& server = db->GetServer();
  const auto p = vesk::bench::MainStorageParams(*db, 4);
  must(pg2::settings::Set(ctx, kRoot, kDomain, p), "settings");
  // A directory source for the domain, which the export's shared-folder list asks.
  vesk::testsupport::fakeplugins::ScopedPool registry;
  // The name registered here has to match the PluginName setting written below for src1, and
  // MailDomain there ties that source to the bench domain.
  must(registry.registry->Set(ctx, "jsonFileUserDB", vesk::plugins::base::PTypeUserDB,
                              std::make_shared<vesk::testsupport::fakeplugins::UserDB>("jsonFileUserDB")),
       "userdb");
  must(store->StrListAppend(ctx, "UserDBProviders", "src1"), "userdb");
  for (auto [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"Name", "Office"}, {"MailDomain", std::string(kDomain)}, {"PluginName", "jsonFileUserDB"},
           {"PluginDesc", "desc"}}) {
    must(store->SetString(ctx, "UserDBProviders|src1|" + field, value), "userdb");
  }

  pg2::pool::Pool pools{std::string(kRoot)};
  auto main = pools.Get(ctx, kDomain, "");
  if (!main) return 1;
  // Only a reference; `main` owns the handle and stays in scope until the end of the function.
  pgdb::Pool& pool = **main;
  const std::string prefix = pg2::tools::GetPrefix(kEmail);
  // Ties the address to its table prefix. The prefix is computed from the address, and the tables
  // are then created under it before fill() writes to them.
  exec(ctx, pool,
       fmt::format("insert into mailboxes(email, domain, prefix) values ('{}', '{}', '{}')", kEmail, kDomain, prefix));
  must(pg2::migrate::MboxMigrate(ctx, pool, prefix), "MboxMigrate");
  must(pg2::sql::CreateDefaultFlags(ctx, pools, kDomain, prefix), "CreateDefaultFlags");

  fmt::print("load average before: {}\n", loadavg());
  // Deletion of a tenth.
  vesk::types::MailsPermDeletionInfo info;
  info.Condition.Op = "and";
  // One condition of field, operator and value. It matches the rows that fill() gave size 7, every
  // tenth message.
  info.Condition.Conditions = std::vector<std::vector<std::string>>{{"size", "=", "7"}};
  std::vector<double> ours, bare;
  for (int r = 0; r < rounds; ++r) {
    // Each deletion uses up its rows, so the mailbox is filled again before both measurements and
    // they start from equal data. Filling is not timed.
    fill(ctx, pools, pool, prefix, n, 10);
    int64_t deleted = 0;
    ours.push_back(seconds([&] {
      must(pg2::sql::MailPermDelete(ctx, pools, kDomain, {prefix}, info,
                                    [&](int64_t k) -> vesk::Status {
                                      deleted = k;
                                      return {};
                                    }),
           "MailPermDelete");
    }));
    // Checks the number given to the callback. Integer division fits fill(): 95 messages have 9
    // with g % 10 = 0, and 95 / 10 is 9.
    if (deleted != n / 10) return 1;
    fill(ctx, pools, pool, prefix, n, 10);
    // The ids are fetched outside the timer, so the bare statement is charged for the deletion
    // only and not for the search.
    auto ids = vesk::common::dbi::pgpool::Slice<int64_t>(pool).Query(
        ctx, fmt::format("select id from {} where size = 7", t(prefix, "message")));
    if (!ids) return 1;
    bare.push_back(seconds([&] {
      if (!pool.Exec(ctx, fmt::format("delete from {} where id = any($1)", t(prefix, "message")),
                     {pgdb::Param::Int64Array(*ids)})) {
        std::exit(1);
      }
    }));
  }
  // Two ratios are printed. The first divides the medians, which may come from different rounds;
  // the second takes the median of the per-round ratios, so a slow spell that hits both halves of
  // a round largely cancels out.
  fmt::print("MailPermDelete {} of {} (median of {}): {:.3f} s; one delete statement: {:.3f} s; ratio {:.2f} "
             "(median of the rounds' ratios {:.2f})\n",
             n / 10, n, rounds, median(ours), median(bare), median(ours) / median(bare),
             median(ratios(ours, bare)));
  fmt::print("load average: {}\n", loadavg());

  // Export.
  const int bytes = 20 * 1024;
  // The same mailbox is filled again, now with m messages and large payloads, for the export.
  fill(ctx, pools, pool, prefix, m, bytes);
  const fs::path work = fs::temp_directory_path() / fmt::format("vesk_export_bench_{}", ::getpid());
  fs::remove_all(work);
  // The Maildir storage's mailbox: its INBOX holds the same payloads as files, under the same dates.
  const fs::path mailRoot = work / "mail";
  const fs::path cur = mailRoot / kDomain / "u" / ".maildir" / "cur";
  // A Maildir consists of the three directories cur, new and tmp; the messages are written
  // straight into cur.
  for (auto sub : {"cur", "new", "tmp"}) fs::create_directories(cur.parent_path() / sub);
  auto rows = vesk::common::dbi::pgpool::Slice<int64_t>(pool).Query(
      ctx, fmt::format("select id from {} order by id", t(prefix, "message")));
  // Exactly m rows are expected, because the files are made from this list and compared with the
  // database below.
  if (!rows || rows->size() != static_cast<size_t>(m)) return 1;
  const std::string body(bytes, 'x');
  for (size_t i = 0; i < rows->size(); ++i) {
    const int64_t id = (*rows)[i];
    // The time in the name is the message date from fill(): i = 0 stands for g = 1, so 1700000001.
    // The ending ":2," is Maildir's info part with no flags set. The temporary stream is closed at
    // the end of the statement, so the data is written out before the sizes are added up.
    std::ofstream(cur / fmt::format("{}.{}-bench:2,", 1700000001 + static_cast<int64_t>(i), id), std::ios::binary)
        << "Subject: " << id << "\r\n\r\n" << body;
  }
  // The files hold exactly the stored payloads' bytes.
  auto storedBytes = vesk::common::dbi::pgpool::Slice<int64_t>(pool).Query(
      ctx, fmt::format("select sum(octet_length(data))::bigint from {}", t(prefix, "message_payload")));
  uintmax_t fileBytes = 0;
  for (const auto& e : fs::directory_iterator(cur)) fileBytes += e.file_size();
  if (!storedBytes || storedBytes->size() != 1 || static_cast<uintmax_t>((*storedBytes)[0]) != fileBytes) {
    std::fprintf(stderr, "the Maildir files differ from the stored payloads\n");
    return 1;
  }
  // Points the Maildir storage at the tree just built for this domain; it is set before that
  // storage is initialised.
  must(store->SetString(ctx, vesk::plugins::mailstorage::maildir::sdbPluginRoot + "|" + std::string(kDomain) +
                                 "|MailDirRoot",
                        mailRoot.string()),
       "MailDirRoot");
  const double payloadMb = static_cast<double>(fileBytes) / 1e6;

  pg2::pgStorage storage;
  storage.Init(ctx);
  vesk::plugins::mailstorage::maildir::maildirStorage maildirStorage;
  maildirStorage.Init(ctx);
  // The table name carries double quotes, which pass unchanged inside the single-quoted -c
  // argument. In copy's text format psql receives bytea in escaped text form, with hex output two
  // characters for each byte, while the rate is still counted over the stored bytes.
  const std::string copy = fmt::format(
      "PGPASSWORD='{}' psql -X -q -h '{}' -p {} -U '{}' -d '{}' -c 'copy (select data from {}) to stdout' > /dev/null",
      server.password, server.host, server.port, server.user, db->Name(), t(prefix, "message_payload"));
  std::vector<double> pgSecs, copySecs, mdSecs;
  // The three subjects run one after another within a round, so that the ratios compare times
  // taken close together.
  for (int r = 0; r < rounds; ++r) {
    const fs::path target = work / "out";
    pgSecs.push_back(seconds([&] {
      runExport(
          "pgStorage export", [&] { return storage.StartExportMailbox(ctx, kDomain, kEmail, target.string()); },
          [&] { return storage.GetExportInfo(ctx, kDomain, kEmail); });
    }));
    // Both exports write to the same path, so it is emptied between them, outside the timers, and
    // each starts without a target directory.
    fs::remove_all(target);
    copySecs.push_back(seconds([&] {
      if (std::system(copy.c_str()) != 0) std::exit(1);
    }));
    mdSecs.push_back(seconds([&] {
      runExport(
          "maildirStorage export",
          [&] { return maildirStorage.StartExportMailbox(ctx, kDomain, kEmail, target.string()); },
          [&] { return maildirStorage.GetExportInfo(ctx, kDomain, kEmail); });
    }));
    // Counts the files in the exported INBOX, so an incomplete export ends the bench and is not
    // reported as a fast one.
    if (std::distance(fs::directory_iterator(target / ".maildir" / "cur"), fs::directory_iterator()) != m) {
      std::fprintf(stderr, "the Maildir export wrote another number of messages\n");
      return 1;
    }
    fs::remove_all(target);
  }
  fs::remove_all(work);
  // The rates divide the same payload megabytes by each median: 200 MB in 0.5 s prints 400 MB/s.
  const double pgMed = median(pgSecs), copyMed = median(copySecs), mdMed = median(mdSecs);
  fmt::print("Export of {} messages ({:.0f} MB of payloads), median of {}:\n", m, payloadMb, rounds);
  fmt::print("  pgStorage export:              {:.3f} s ({:.0f} MB/s)\n", pgMed, payloadMb / pgMed);
  fmt::print("  psql copy of the payloads:     {:.3f} s ({:.0f} MB/s)\n", copyMed, payloadMb / copyMed);
  fmt::print("  maildirStorage export:         {:.3f} s ({:.0f} MB/s)\n", mdMed, payloadMb / mdMed);
  fmt::print("  ratios (of medians; median of the rounds' ratios): pgStorage/psql {:.2f} ({:.2f}), "
             "pgStorage/maildirStorage {:.2f} ({:.2f}), maildirStorage/psql {:.2f} ({:.2f})\n",
             pgMed / copyMed, median(ratios(pgSecs, copySecs)), pgMed / mdMed, median(ratios(pgSecs, mdSecs)),
             mdMed / copyMed, median(ratios(mdSecs, copySecs)));
  fmt::print("load average after: {}\n", loadavg());
  return 0;
}
