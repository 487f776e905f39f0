// FETCH of the PostgreSQL storage, run by hand through bench/pgsql_fetch_bench.sh:
//   pgsql_fetch_bench DIR MESSAGES
// appends the messages of DIR/vesk/cur (made by maildir_fetch_bench) with AddMsg, up to 400 of
// them, and copies their rows in SQL until the folder holds MESSAGES; then times UID FETCH 1:* of
// (FLAGS UID RFC822.SIZE), (ENVELOPE BODYSTRUCTURE) and BODY.PEEK[] through NewFetchIter (warm:
// median of 5 after one run), beside psql's "\copy (select ...) to /dev/null" of the same columns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/append_input_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/inbox_mbox_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "pgstorage_fill.hpp"
#include "pgstorage_bench_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace pgdb = vesk::common::pgdb;
using vesk::bench::exec;
using vesk::bench::FillInbox;
using vesk::bench::must;

// Fills one INBOX with the requested number of messages, then measures three FETCH item lists,
// each against a plain SQL select of the matching columns. Settings, pool, mailbox row, tables,
// flags and folder are set up in that order, since each step uses what the earlier ones made. For
// each list, main runs the iterator and then psql on the same server and database, and prints both
// medians and their ratio.
constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "example.org";  // the domain of sql::InboxMBox
// Written into the mailboxes row and used as the start of the mailbox's table names, so the row,
// the migration and the hand-written selects must share this value.
constexpr std::string_view kPrefix = "0123456789abcdef0123456789abcdef01234567";
constexpr size_t kDistinct = 400;

// t("folder") gives the prefix, an underscore and folder, inside double quotes. The quotes are
// needed because the name starts with a digit, which PostgreSQL does not accept in a bare
// identifier.
std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order is kept. Five values give index 2, the middle one; an
// even count gives the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pgsql_fetch_bench DIR [MESSAGES]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 10'000;
  auto db = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_fetch");
  if (!db) return 1;
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  // Puts the in-memory settings in place before the storage parameters are written, and keeps them
  // there until main ends.
  vesk::testsupport::memsettings::ScopedActive active{store};
  const auto ctx = WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  const auto& server = db->GetServer();
  const auto p = vesk::bench::MainStorageParams(*db, 4);
  must(pg2::settings::Set(ctx, kRoot, kDomain, p), "settings");
  // Uses the same root as the settings written above, which is how the pool finds the connection
  // parameters for the domain.
  pg2::pool::Pool pools{std::string(kRoot)};
  auto main = pools.Get(ctx, kDomain, "");
  if (!main) return 1;
  pgdb::Pool& pool = **main;
  exec(ctx, pool,
       fmt::format("insert into mailboxes(email, domain, prefix) values ('u@{0}', '{0}', '{1}')", kDomain, kPrefix));
  must(pg2::migrate::MboxMigrate(ctx, pool, kPrefix), "MboxMigrate");
  must(pg2::sql::CreateDefaultFlags(ctx, pools, kDomain, kPrefix), "CreateDefaultFlags");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, kPrefix, "INBOX", false), "AddFolder");
  FillInbox(ctx, pools, pool, kDomain, kPrefix, dir / "vesk" / "cur", n, kDistinct);

  // Shared by the three selects: the undeleted INBOX messages in order of their number, to match
  // what 1:* asks for.
  const std::string where = fmt::format(
      "where m.folder_id in (select id from {} where name = 'INBOX') and m.deleted = false order by m.num",
      t("folder"));
  struct Command {
    std::string items;
    std::string bare;
  };
  // The first select calls the mailbox's own flags function for each row, while the other two join
  // the tables that hold the stored parts. Each list is paired with the columns its answer is
  // built from.
  const std::vector<Command> commands = {
      {"(FLAGS UID RFC822.SIZE)",
       fmt::format("select m.num, \"{}_imap_fetch_flags\"(m.id, 'f', 't', '\\Seen'), m.uid, m.size from {} as m {}",
                   kPrefix, t("message"), where)},
      {"(ENVELOPE BODYSTRUCTURE)",
       fmt::format("select m.uid, m.num, e.data, bs_long.struct_ext from {} as m join {} as e on (m.id = e.message_id) "
                   "join {} as bs_long on (m.id = bs_long.message_id) {}",
                   t("message"), t("envelope"), t("bodysrtucture"), where)},
      {"BODY.PEEK[]", fmt::format("select m.uid, m.num, mp.data from {} as m join {} as mp on (m.id = mp.message_id) {}",
                                  t("message"), t("message_payload"), where)},
  };
  for (const auto& c : commands) {
    size_t bytes = 0, answered = 0;
    auto once = [&] {
      // Cleared at the start of each run, so the printed counts are those of one run and not the
      // sum of six.
      bytes = answered = 0;
      // The mailbox object and the iterator are made anew each time, so preparing the fetch is
      // part of the measured time.
      pg2::sql::InboxMBox mbox(pool, std::string(kPrefix));
      auto it = pg2::iterators::NewFetchIter(ctx, mbox, "1:*", c.items, true, pools);
      if (!it) must(vesk::Fail(it.error()), "NewFetchIter");
      (*it)([&](const vesk::types::FetchIterValue* v, const vesk::Error& err) {
        if (err) must(vesk::Fail(err), "FETCH");
        bytes += v->Res.size();
        ++answered;
        return true;
      });
    };
    // This untimed run warms the caches, so that the five below are comparable.
    once();
    std::vector<double> warm;
    for (int i = 0; i < 5; ++i) warm.push_back(seconds(once));
    // psql reads the same columns and writes them nowhere.
    const fs::path script = dir / "pgsql_fetch_bench.sql";
    // psql reads \copy up to the end of the line, so the select has to stay on one line. The
    // temporary stream is destroyed at the end of this statement, which writes and closes the file
    // before psql opens it.
    std::ofstream(script) << "\\copy (" << c.bare << ") to /dev/null\n";
    // -X skips the user's psqlrc, and ON_ERROR_STOP gives psql a non-zero exit status when the
    // script fails, which the check below depends on.
    const std::string psql =
        fmt::format("PGPASSWORD='{}' psql -X -q -v ON_ERROR_STOP=1 -h '{}' -p {} -U '{}' -d '{}' -f '{}'",
                    server.password, server.host, server.port, server.user, db->Name(), script.string());
    std::vector<double> bare;
    // Six runs with the first dropped leave five, as for the iterator. Each includes starting psql
    // and connecting.
    for (int i = 0; i < 6; ++i) {
      const double s = seconds([&] {
        if (std::system(psql.c_str()) != 0) must(vesk::Fail(vesk::NewError("psql failed")), c.bare);
      });
      if (i > 0) bare.push_back(s);
    }
    // Seconds become milliseconds. A ratio of 2.00 means that the fetch took twice as long as the
    // psql run.
    const double ours = median(warm) * 1000, copy = median(bare) * 1000;
    std::printf("pgsql   UID FETCH 1:* %s, %zu messages, %zu bytes: warm %.1f ms (median of 5); "
                "psql \\copy of its columns %.1f ms; ratio %.2f\n",
                c.items.c_str(), answered, bytes, ours, copy, ours / copy);
  }
  return 0;
}
