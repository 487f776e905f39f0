// COPY benchmark, run by hand through bench/copy_bench.sh: ImapCopyMessageSet of N messages of
// each size from one mailbox into another on the same database and into one on a second database
// of the domain, beside psql doing the same rows by hand: one transaction of insert ... select per
// table on one database, and "copy (select ...) to stdout | copy ... from stdin" of the message and
// payload rows across the two. Neither peer renumbers, recounts, checks quota or maps flags.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/copy.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"

#include "pgstorage_bench_env.hpp"

namespace {

namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace pgdb = vesk::common::pgdb;

// The same root goes to settings::Set and to the pool set in main, so both work on one settings
// subtree.
constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";

// Both views are printed with an explicit length, because a string_view need not end in a null
// byte. std::exit does not return or unwind, which is what lets count end on a call to die without
// a return value.
[[noreturn]] void die(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
               why.data());
  std::exit(1);
}

// A Status that tests false carries the error; what names the step in the printed line.
void must(const vesk::Status& st, std::string_view what) {
  if (!st) die(what, st.error().Message());
}

// The statement text itself is the label for a failure, so the failing SQL is printed next to the
// server's message.
void exec(const vesk::Context& ctx, pgdb::Pool& pool, const std::string& sql) {
  if (auto r = pool.Exec(ctx, sql); !r) die(sql, r.error().Message());
}

// Reads column 0 of the first row as a 64-bit integer. The loop returns in its first pass, so
// further rows are ignored, and a result with no row ends the program instead of counting as 0.
int64_t count(const vesk::Context& ctx, pgdb::Pool& pool, const std::string& sql) {
  auto rows = pool.Query(ctx, sql);
  if (!rows) die(sql, rows.error().Message());
  for (const auto row : *rows) {
    auto v = row.At<int64_t>(0);
    if (!v) die(sql, v.error().Message());
    return *v;
  }
  die(sql, "no row");
}

// "\"<prefix>_<table>\"".
std::string t(const std::string& prefix, std::string_view table) { return fmt::format("\"{}_{}\"", prefix, table); }
// Gives a subquery rather than an id, so each statement looks the folder up when it runs and still
// fits after the folder was deleted and added again. For prefix x and folder F it is (select id
// from "x_folder" where name = 'F'). The name is pasted into a quoted literal and must hold no
// quote.
std::string fid(const std::string& prefix, std::string_view folder) {
  return fmt::format("(select id from {} where name = '{}')", t(prefix, "folder"), folder);
}

// Folder "F" of `prefix` holds `n` messages of `size` payload bytes (hex digits, so that they do not
// compress away), each with two header items, a text-index row, structures, an envelope and \Seen.
void fill(const vesk::Context& ctx, pg2::pool::Pool& pools, pgdb::Pool& pool, const std::string& p, int n,
          int size) {
  // Each size starts from a newly added folder. For the first size this program has not added F
  // yet, so DeleteFolder has to succeed on a folder that is absent.
  must(pg2::sql::DeleteFolder(ctx, pools, kDomain, p, "F"), "DeleteFolder");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, p, "F", false), "AddFolder");
  // g serves as both uid and num, so the messages are numbered 1 to n without gaps, with dates one
  // second apart. The copy condition and the peer's join both build on these uids.
  exec(ctx, pool,
       fmt::format("insert into {0}(folder_id, date, size, data_version, uid, num) select {1}, 1700000000 + g, {2}, "
                   "7, g, g from generate_series(1, {3}) g",
                   t(p, "message"), fid(p, "F"), size, n));
  // Each md5 gives 32 hex digits, and one more than size / 32 are joined, so there is enough text
  // to cut: for 4096 bytes 129 pieces make 4128 digits, and substr trims header and digits to
  // exactly 4096. Naming m.uid inside the inner select ties it to the message, so it runs per
  // message instead of once for the whole insert.
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, data) select m.id, convert_to(substr('Subject: message ' || m.uid || "
                   "E'\\r\\n\\r\\n' || (select string_agg(md5(random()::text || m.uid || i), '') from "
                   "generate_series(1, {2} / 32 + 1) i), 1, {2}), 'UTF8') from {1} m where m.folder_id = {3}",
                   t(p, "message_payload"), t(p, "message"), size, fid(p, "F")));
  // The cross join with two value rows gives two header rows per message, 20,000 for 10,000
  // messages. The doubled braces are fmt escapes: the server sees '{}' and '{1,2}'.
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, section, name, raw_value, ts_field) select m.id, s.section, s.name, "
                   "s.name || ' of ' || m.uid, to_tsvector('russian', s.name || ' письмо ' || m.uid) from {1} m, "
                   "(values ('{{}}'::smallint[], 'Subject'), ('{{1,2}}'::smallint[], 'From')) s(section, name) "
                   "where m.folder_id = {2}",
                   t(p, "message_header"), t(p, "message"), fid(p, "F")));
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, ts_field) select m.id, to_tsvector('russian', 'тело письма ' || "
                   "m.uid) from {1} m where m.folder_id = {2}",
                   t(p, "message_part_tsvector"), t(p, "message"), fid(p, "F")));
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, struct, struct_ext) select m.id, '(\"text\" \"plain\" ' || m.uid || "
                   "')', 'ext' from {1} m where m.folder_id = {2}",
                   t(p, "bodysrtucture"), t(p, "message"), fid(p, "F")));
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, data) select m.id, '(env ' || m.uid || ')' from {1} m "
                   "where m.folder_id = {2}",
                   t(p, "envelope"), t(p, "message"), fid(p, "F")));
  // array(select ...) yields an empty array when no flag row matches, without an error, so main
  // creates the default flags before the first fill.
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, flags) select m.id, array(select id from {1} where name = '\\Seen') "
                   "from {2} m where m.folder_id = {3}",
                   t(p, "message_flag"), t(p, "flag"), t(p, "message"), fid(p, "F")));
  // The rows went in by plain SQL, so the folder's counters are set to match them: uids 1 to 10000
  // give uid_next 10001 and msg_count 10000.
  exec(ctx, pool,
       fmt::format("update {} set uid_next = {}, msg_count = {} where name = 'F'", t(p, "folder"), n + 1, n));
  // Refreshes the planner's statistics and cleans up after the bulk load before anything is timed.
  // PostgreSQL refuses vacuum inside a transaction block, so it is sent as a statement of its own.
  exec(ctx, pool, "vacuum analyze");
}

// Leaves an empty folder of that name, so that the row count taken after a copy covers that copy
// alone.
void freshFolder(const vesk::Context& ctx, pg2::pool::Pool& pools, const std::string& p, std::string_view name) {
  must(pg2::sql::DeleteFolder(ctx, pools, kDomain, p, name), "DeleteFolder");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, p, name, false), "AddFolder");
}

// The steady clock does not jump when the system time is adjusted. A failure inside fn ends the
// process through die, so no time is returned for a failed run.
double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Holds a reference, so the server object must outlive it; in main it belongs to db, which is
// declared earlier.
struct Psql {
  const vesk::testsupport::pgtest::Server& srv;
  // -X skips the user's psqlrc, and ON_ERROR_STOP makes psql leave with a nonzero status at the
  // first failed statement of a script, which run depends on. The password is not part of the
  // command; psql takes it from PGPASSWORD.
  std::string cmd(const std::string& db) const {
    return fmt::format("psql -X -q -v ON_ERROR_STOP=1 -h '{}' -p {} -U '{}' -d '{}'", srv.host, srv.port, srv.user,
                       db);
  }
  void run(const std::string& shell) const {
    // The shell is needed for the quoting and for the pipe of the two-database case. For a pipe
    // the status is that of its last command.
    if (std::system(shell.c_str()) != 0) die("psql", shell);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the number of messages, the others are payload sizes in bytes: "500 2048
  // 65536" copies 500 messages of 2 KB and then 500 of 64 KB.
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {4 * 1024, 100 * 1024};

  auto db = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_copy");
  if (!db) return 1;
  auto extraDb = vesk::testsupport::pgtest::TempDatabase::Create("vesk_bench_copy_extra");
  if (!extraDb) die("extra database", extraDb.error().Message());
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  // Store and scope are declared before the pool set, so they are destroyed after it.
  vesk::testsupport::memsettings::ScopedActive active{store};
  const auto ctx = WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  const auto& srv = db->GetServer();
  auto p = vesk::bench::MainStorageParams(*db, 4);
  // KeyB names the second database on the same server, so the two-database copy crosses
  // connections but no network between two database hosts.
  p.MultiStorageConnects = std::vector<vesk::plugins::mailstorage::MultiStorageParams>{
      {.AccessKey = "KeyB", .Host = srv.host, .Port = srv.port, .MboxesDb = extraDb->Name(), .User = srv.user,
       .Pass = srv.password, .MaxConn = 4, .MailboxDistributionPattern = ""}};
  must(pg2::settings::Set(ctx, kRoot, kDomain, p), "settings");
  pg2::pool::Pool pools{std::string(kRoot)};
  // These two pools serve registration, migration and the raw SQL here. The copy itself receives
  // the pool set and the mailbox prefixes.
  auto main = pools.Get(ctx, kDomain, "");
  if (!main) die("main pool", main.error().Message());
  auto extra = pools.GetByAccessKey(ctx, kDomain, "KeyB");
  if (!extra) die("extra pool", extra.error().Message());

  // src and near get their tables in the main database and far in the second, so src to near
  // measures one database and src to far measures two.
  const std::string src = pg2::tools::GetPrefix("alice@bench.example");
  const std::string near = pg2::tools::GetPrefix("carol@bench.example");
  const std::string far = pg2::tools::GetPrefix("bob@bench.example");
  // All three mailboxes are registered in the main database, bob too, although his tables are in
  // the second one; the key ties each mailbox to the database that holds it.
  for (auto [email, key] : {std::pair{"alice@bench.example", "KeyA"}, std::pair{"carol@bench.example", "KeyA"},
                            std::pair{"bob@bench.example", "KeyB"}}) {
    must(pg2::sql::RegisterMbox(ctx, **main, kDomain, email, pg2::tools::GetPrefix(email), key), "RegisterMbox");
  }
  // Migration runs on the database that is to hold the mailbox, and before the flags and folders
  // that are stored in its tables.
  must(pg2::migrate::MboxMigrate(ctx, **main, src), "MboxMigrate");
  must(pg2::migrate::MboxMigrate(ctx, **main, near), "MboxMigrate");
  must(pg2::migrate::MboxMigrate(ctx, **extra, far), "MboxMigrate");
  for (const auto& prefix : {src, near, far}) must(pg2::sql::CreateDefaultFlags(ctx, pools, kDomain, prefix), "flags");
  // A bare table without index or constraint keeps the peer's side at the cost of the transfer.
  // \copy is given no column list, so the column order here must match the select that feeds it.
  exec(ctx, **extra, "create table bench_copy_in(uid bigint, date bigint, size bigint, data bytea)");

  const Psql psql{srv};
  // libpq reads the password from this variable, and the shells started by Psql::run inherit it,
  // so it is set before the first run.
  setenv("PGPASSWORD", srv.password.c_str(), 1);
  const std::filesystem::path script = std::filesystem::temp_directory_path() / "vesk_copy_bench.sql";

  for (const int size : sizes) {
    fill(ctx, pools, **main, src, n, size);
    // Times the ImapCopyMessageSet call alone; making the folder and counting the rows stay
    // outside. A copy that is short by even one message ends the program, so no rate is printed
    // for it.
    const auto copy = [&](const std::string& dst, pgdb::Pool& dstPool) {
      freshFolder(ctx, pools, dst, "D");
      const double s = seconds([&] {
        // The single argument is bound to $2 of the condition. fill numbers from 1, so uid >= 1
        // selects the whole folder.
        const std::vector<std::string> args{"1"};
        auto r = pg2::sql::ImapCopyMessageSet(ctx, pools, kDomain, src, dst, "F", "D", 0, 0, 0, "Trash",
                                              "(m.uid >= $2)", args, false, false);
        if (!r) die("ImapCopyMessageSet", r.error().Message());
        if (*r != 0) die("ImapCopyMessageSet", "quota stop");
      });
      // The count runs on the pool passed by the caller, because the target's message table exists
      // in that database.
      if (count(ctx, dstPool, fmt::format("select count(*) from {} where folder_id = {}", t(dst, "message"),
                                          fid(dst, "D"))) != n) {
        die("ImapCopyMessageSet", "wrong count");
      }
      return s;
    };

    // One database: every table by insert ... select in one transaction; the copies keep the UIDs.
    const double oursOne = copy(near, **main);
    // The peer writes to its own folder P of the same mailbox, so both targets share tables while
    // the rows of D stay untouched.
    freshFolder(ctx, pools, near, "P");
    {
      // The enclosing block closes the stream, which flushes the script to disk before psql opens
      // it.
      std::ofstream f(script);
      // Has to come first: the statements after it find the new message ids by joining to these
      // rows.
      f << fmt::format("insert into {0}(folder_id, date, size, data_version, uid, num) select {1}, date, size, "
                       "data_version, uid, num from {2} where folder_id = {3} order by uid;\n",
                       t(near, "message"), fid(near, "P"), t(src, "message"), fid(src, "F"));
      // Maps an old message id to its new one through the uid, which the first insert kept: the
      // source row with uid 7 pairs with the row with uid 7 in P. The folder condition on d is
      // needed because D in the same table holds the same uids and would double each match.
      const std::string join = fmt::format("from {0} s join {1} d on d.uid = s.uid and d.folder_id = {2} ",
                                           t(src, "message"), t(near, "message"), fid(near, "P"));
      const std::string where = fmt::format(" where s.folder_id = {}", fid(src, "F"));
      f << fmt::format("insert into {0}(message_id, data) select d.id, x.data {1} join {2} x on x.message_id = s.id"
                       "{3};\n",
                       t(near, "message_payload"), join, t(src, "message_payload"), where);
      // A message has several header rows, so they are inserted in the order of their source ids.
      f << fmt::format("insert into {0}(message_id, section, name, raw_value, ts_field) select d.id, x.section, "
                       "x.name, x.raw_value, x.ts_field {1} join {2} x on x.message_id = s.id{3} order by x.id;\n",
                       t(near, "message_header"), join, t(src, "message_header"), where);
      f << fmt::format("insert into {0}(message_id, ts_field) select d.id, x.ts_field {1} join {2} x on "
                       "x.message_id = s.id{3};\n",
                       t(near, "message_part_tsvector"), join, t(src, "message_part_tsvector"), where);
      f << fmt::format("insert into {0}(message_id, struct, struct_ext) select d.id, x.struct, x.struct_ext {1} "
                       "join {2} x on x.message_id = s.id{3};\n",
                       t(near, "bodysrtucture"), join, t(src, "bodysrtucture"), where);
      f << fmt::format("insert into {0}(message_id, data) select d.id, x.data {1} join {2} x on x.message_id = "
                       "s.id{3};\n",
                       t(near, "envelope"), join, t(src, "envelope"), where);
      f << fmt::format("insert into {0}(message_id, flags) select d.id, x.flags {1} join {2} x on x.message_id = "
                       "s.id{3};\n",
                       t(near, "message_flag"), join, t(src, "message_flag"), where);
    }
    // -1 runs the file as one transaction, so the peer commits once and a failed statement undoes
    // the whole script.
    const std::string oneCmd = fmt::format("{} -1 -f '{}'", psql.cmd(db->Name()), script.string());
    // The peer's time includes starting the shell and psql and connecting, which weighs more when
    // n is small.
    const double peerOne = seconds([&] { psql.run(oneCmd); });

    // Two databases: the message and payload rows through psql's copy, the raw transfer floor.
    const double oursTwo = copy(far, **extra);
    // Empties the table from the size before, so the count below covers this transfer alone.
    exec(ctx, **extra, "truncate bench_copy_in");
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "vesk_copy_bench_out.sql";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // complete before psql reads it.
    std::ofstream(out) << fmt::format(
        "copy (select m.uid, m.date, m.size, p.data from {} m join {} p on p.message_id = m.id where m.folder_id = "
        "{} order by m.uid) to stdout;\n",
        t(src, "message"), t(src, "message_payload"), fid(src, "F"));
    // The first psql writes the rows to the pipe, and pstdin makes the second read them from its
    // own standard input. The single quotes keep the shell from touching the backslash.
    const std::string twoCmd = fmt::format("{} -f '{}' | {} -c '\\copy bench_copy_in from pstdin'",
                                           psql.cmd(db->Name()), out.string(), psql.cmd(extraDb->Name()));
    const double peerTwo = seconds([&] { psql.run(twoCmd); });
    std::filesystem::remove(out);
    // Also catches a failure of the first psql, since the pipe's status reports the second one.
    if (count(ctx, **extra, "select count(*) from bench_copy_in") != n) die("psql copy", "wrong count");

    fmt::print("{} messages of {} bytes:\n", n, size);
    // The ratio is our time over psql's: 10,000 messages in 2 s beside 1 s print as 5000 and 10000
    // msg/s with ratio 2.00.
    fmt::print("  one database:  ImapCopyMessageSet {:9.0f} msg/s ({:7.3f} s); psql insert ... select {:9.0f} msg/s "
               "({:7.3f} s); ratio {:.2f}\n",
               n / oursOne, oursOne, n / peerOne, peerOne, oursOne / peerOne);
    fmt::print("  two databases: ImapCopyMessageSet {:9.0f} msg/s ({:7.3f} s); psql copy | copy      {:9.0f} msg/s "
               "({:7.3f} s); ratio {:.2f}\n",
               n / oursTwo, oursTwo, n / peerTwo, peerTwo, oursTwo / peerTwo);
    // Shows the finished size at once when the output goes to a file or pipe, before the next long
    // fill.
    std::fflush(stdout);
    // Deletes the copies of this size now, so that they do not sit in the tables while the next
    // fill loads and vacuums the main database.
    freshFolder(ctx, pools, near, "D");
    freshFolder(ctx, pools, near, "P");
    freshFolder(ctx, pools, far, "D");
  }
  std::filesystem::remove(script);
  return 0;
}
