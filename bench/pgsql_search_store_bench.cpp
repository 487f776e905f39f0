// SEARCH and STORE of the PostgreSQL storage beside the Maildir storage, run by hand through
// bench/pgsql_search_store_bench.sh (which adds Dovecot's figures):
//   pgsql_search_store_bench DIR [MESSAGES]
// DIR/distinct holds 400 messages of about 4 KB (made on first use): every tenth subject has
// "quarterly", every hundredth body "zanzibar", the Date fields 6 hours apart over 100 days.
// DIR/Maildir holds MESSAGES (default 100,000) messages, message N a copy of distinct file
// (N - 1) % 400, the first third unseen, the rest \Seen (files and index rows written at once and
// kept between runs); the PostgreSQL INBOX is filled with the same messages and flags on each run.
// Timed, warm (median of 5 after one run): UID SEARCH UNSEEN, SUBJECT quarterly, BODY zanzibar
// and SENTSINCE 4-Jan-2024 on both storages, beside explain analyze of the bare full-text lookups
// of the same words; STORE 1:* +FLAGS (\Seen) on both storages (the first third changes), beside
// one set-based update of the same rows; the unseen state is restored after each run, untimed.
// With VESK_BENCH_EXPLAIN set, the plans of the SEARCH statements (and the time the SENT criteria
// take to read the Date fields) are printed first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/search/search.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/inbox_mbox_test.hpp"
#include "pgstorage_bench_env.hpp"
#include "pgstorage_fill.hpp"

namespace {

namespace fs = std::filesystem;
namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace mbox = vesk::plugins::mailstorage::maildir::mbox;
using vesk::bench::exec;
using vesk::bench::must;

constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "example.org";  // the domain of sql::InboxMBox
constexpr std::string_view kPrefix = "0123456789abcdef0123456789abcdef01234567";
constexpr int kDistinct = 400;
constexpr int64_t kFirstDate = 1700000000;  // 14 Nov 2023 22:13:20 UTC; then 6 hours apart

const std::vector<std::string> kQueries = {"UNSEEN", "SUBJECT quarterly", "BODY zanzibar", "SENTSINCE 4-Jan-2024"};

std::string t(std::string_view table) { return fmt::format("\"{}_{}\"", kPrefix, table); }

std::string message(int i, std::mt19937& rng) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (int n = 0; n < 500; ++n) w.push_back(fmt::format("w{}ord{}", n % 37, n));
    return w;
  }();
  const std::time_t sent = kFirstDate + int64_t(i) * 6 * 3600;
  std::tm parts{};
  gmtime_r(&sent, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  std::string m = fmt::format(
      "From: Sender {0} <sender{0}@example.com>\r\nTo: user@example.com\r\nSubject: {1} note {0}\r\n"
      "Date: {2}\r\nMessage-ID: <{0}@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
      i, i % 10 == 0 ? "quarterly" : "weekly", date);
  std::string line;
  while (m.size() < 4096) {
    line += words[rng() % words.size()];
    line += ' ';
    if (line.size() > 70) {
      m += line + "\r\n";
      line.clear();
    }
  }
  if (i % 100 == 0) m += "see zanzibar for details\r\n";
  return m;
}

// The distinct messages and the Maildir folder, made when missing.
std::unique_ptr<mbox::folder> makeFolders(const vesk::Context& ctx, const fs::path& dir, int n) {
  const fs::path distinct = dir / "distinct", maildir = dir / "Maildir";
  if (!fs::exists(distinct)) {
    fs::create_directories(distinct);
    std::mt19937 rng(37);
    for (int i = 0; i < kDistinct; ++i) {
      std::ofstream(distinct / fmt::format("{:03}.eml", i), std::ios::binary) << message(i, rng);
    }
  }
  const bool made = fs::exists(maildir / "cur");
  fs::create_directories(maildir);
  auto f = mbox::NewFolder(ctx, maildir.string(), "INBOX", "example.com");
  if (!f) must(vesk::Fail(f.error()), "NewFolder");
  if (made) return std::move(*f);
  // Written at once with their index rows in one transaction: delivering one by one would time
  // the disk's fsync.
  std::vector<std::string> texts;
  for (int i = 0; i < kDistinct; ++i) texts.push_back(vesk::bench::readFile(distinct / fmt::format("{:03}.eml", i)));
  auto& index = (*f)->Index();
  bool ok = bool(index.Exec(ctx, "begin"));
  for (int i = 0; i < n && ok; ++i) {
    const std::string mid = fmt::format("{}.{}.bench", kFirstDate + int64_t(i) * 60, i);
    const std::string& text = texts[i % kDistinct];
    std::ofstream(maildir / "cur" / (mid + (i < n / 3 ? ":2," : ":2,S")), std::ios::binary) << text;
    ok = bool(index.Exec(ctx, "insert into info (mid, time, size) values (?, ?, ?)",
                         {mid, kFirstDate + int64_t(i) * 60, static_cast<int64_t>(text.size())}));
  }
  if (!ok || !index.Exec(ctx, "commit")) must(vesk::Fail(vesk::NewError("cannot fill the Maildir folder")), "");
  return std::move(*f);
}

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median in milliseconds of five runs after one, `reset` (untimed) before each.
double warmMedian(const std::function<void()>& fn, const std::function<void()>& reset = {}) {
  std::vector<double> runs;
  for (int i = 0; i < 6; ++i) {
    if (reset) reset();
    const double s = seconds(fn);
    if (i > 0) runs.push_back(s * 1000);
  }
  std::ranges::sort(runs);
  return runs[runs.size() / 2];
}

size_t drainSearch(const vesk::Result<vesk::types::ImapSearchIter>& it) {
  if (!it) must(vesk::Fail(it.error()), "SEARCH");
  size_t matched = 0;
  (*it)([&](std::span<const uint64_t> batch, const vesk::Error& err) {
    if (err) must(vesk::Fail(err), "SEARCH");
    for (uint64_t n : batch) matched += n != 0;
    return true;
  });
  return matched;
}

size_t drainStore(const vesk::Result<vesk::types::ImapStoreFlagsIter>& it) {
  if (!it) must(vesk::Fail(it.error()), "STORE");
  size_t answered = 0;
  (*it)([&](const vesk::types::StoreIterValue* v, const vesk::Error& err) {
    if (err) must(vesk::Fail(err), "STORE");
    answered += !v->Res.empty();
    return true;
  });
  return answered;
}

// "Execution Time: x ms" of an explain analyze.
double executionMs(const vesk::Context& ctx, vesk::common::pgdb::Pool& pool, const std::string& query) {
  auto rows = pool.Query(ctx, "explain (analyze, timing off) " + query);
  if (!rows) must(vesk::Fail(rows.error()), query);
  for (const auto& row : *rows) {
    auto line = row.At<std::string>(0);
    if (line && line->starts_with("Execution Time: ")) return std::stod(line->substr(16));
  }
  return -1;
}

// With VESK_BENCH_EXPLAIN set: the plan of the statement SEARCH renders for `query`.
void explainSearch(const vesk::Context& ctx, vesk::common::pgdb::Pool& pool,
                   const std::string& query) {
  pg2::sql::InboxMBox mbox(pool, std::string(kPrefix));
  pg2::search::Hooks hooks(mbox, pool);
  auto root = vesk::plugins::mailstorage::imap::search::Parse(ctx, query, hooks);
  if (!root) must(vesk::Fail(root.error()), query);
  pg2::search::RenderInput in{std::string(kPrefix), {}, {}};
  if (pg2::search::NeedsSentDates(*root)) {
    const double ms = seconds([&] {
      auto dates = pg2::search::ReadSentDates(ctx, pool, kPrefix, "INBOX");
      if (!dates) must(vesk::Fail(dates.error()), query);
      in.sentDates = std::move(*dates);
    }) * 1000;
    std::printf("-- %s: the Date fields read in %.1f ms\n", query.c_str(), ms);
  }
  vesk::common::pgdb::Params values{std::string("INBOX")};
  auto cond = pg2::search::Render(ctx, *root, in, values);
  if (!cond || !cond->has_value()) must(vesk::Fail(vesk::NewError("nothing rendered")), query);
  auto rows = pool.Query(ctx, "explain (analyze, buffers) " + pg2::search::Statement(kPrefix, **cond), values);
  if (!rows) must(vesk::Fail(rows.error()), query);
  std::printf("-- %s\n", query.c_str());
  for (const auto& row : *rows) {
    if (auto line = row.At<std::string>(0)) std::printf("%s\n", line->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pgsql_search_store_bench DIR [MESSAGES]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 100'000;
  const auto ctx = WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  auto maildir = makeFolders(ctx, dir, n);

  vesk::bench::StorageBenchEnv env(
      ctx, "vesk_bench_search", std::string(kRoot), kDomain,
      fmt::format("insert into mailboxes(email, domain, prefix) values ('u@{0}', '{0}', '{1}')", kDomain, kPrefix));
  auto& pools = *env.pools;
  auto db = pools.Get(ctx, kDomain, "");
  if (!db) must(vesk::Fail(db.error()), "pool");
  auto& pool = **db;
  must(pg2::migrate::MboxMigrate(ctx, pool, kPrefix), "MboxMigrate");
  must(pg2::sql::CreateDefaultFlags(ctx, pools, kDomain, kPrefix), "CreateDefaultFlags");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, kPrefix, "INBOX", false), "AddFolder");
  vesk::bench::FillInbox(ctx, pools, pool, kDomain, kPrefix, dir / "distinct", n, kDistinct);
  // The Maildir folder's flags: the first third unseen, the rest \Seen.
  const std::string seenId = fmt::format("(select id from {} where name = '\\Seen')", t("flag"));
  auto restoreUnseen = [&] {
    exec(ctx, pool,
         fmt::format("update {0} f set flags = case when m.uid > {2} then array[{3}] else '{{}}'::integer[] end "
                     "from {1} m where m.id = f.message_id and f.flags is distinct from case when m.uid > {2} then "
                     "array[{3}] else '{{}}'::integer[] end",
                     t("message_flag"), t("message"), n / 3, seenId));
    exec(ctx, pool,
         fmt::format("update {} set unseen_count = {}, first_unseen_num = 1 where name = 'INBOX'", t("folder"), n / 3));
  };
  restoreUnseen();
  exec(ctx, pool, "vacuum analyze");
  const std::string unseenSet = fmt::format("1:{}", n / 3);

  std::printf("%d messages (%d distinct, about 4 KB each), %d unseen; UID SEARCH, warm, median of 5\n", n, kDistinct,
              n / 3);
  std::printf("%-22s %12s %12s %9s %s\n", "query", "pgsql ms", "Maildir ms", "matched", "bare");
  const std::vector<std::string> bare = {
      "",
      fmt::format("select m.id from {} m join {} h on h.message_id = m.id where h.section = '{{}}' and "
                  "lower(h.name) = 'subject' and h.ts_field @@ plainto_tsquery('russian', 'quarterly')",
                  t("message"), t("message_header")),
      fmt::format("select distinct m.id from {} m join {} p on p.message_id = m.id where p.ts_field @@ "
                  "plainto_tsquery('russian', 'zanzibar')",
                  t("message"), t("message_part_tsvector")),
      ""};
  if (std::getenv("VESK_BENCH_EXPLAIN") != nullptr) {
    for (const auto& q : kQueries) explainSearch(ctx, pool, q);
  }
  for (size_t q = 0; q < kQueries.size(); ++q) {
    size_t ours = 0, theirs = 0;
    const double pgMs = warmMedian([&] {
      pg2::sql::InboxMBox mbox(pool, std::string(kPrefix));
      ours = drainSearch(pg2::iterators::NewSearchIter(ctx, mbox, kQueries[q], true, pools));
    });
    const double mdMs = warmMedian([&] { theirs = drainSearch(maildir->GetSearchIter(ctx, kQueries[q], true)); });
    std::string floor;
    if (!bare[q].empty()) {
      std::vector<double> runs;
      for (int i = 0; i < 6; ++i) runs.push_back(executionMs(ctx, pool, bare[q]));
      runs.erase(runs.begin());
      std::ranges::sort(runs);
      floor = fmt::format("explain analyze of the bare tsquery {:.1f} ms", runs[2]);
    }
    std::printf("%-22s %12.1f %12.1f %4zu/%-5zu %s\n", kQueries[q].c_str(), pgMs, mdMs, ours, theirs, floor.c_str());
  }

  size_t changed = 0;
  const double pgStore = warmMedian(
      [&] {
        pg2::sql::InboxMBox mbox(pool, std::string(kPrefix));
        changed = drainStore(pg2::iterators::StoreIterator(ctx, mbox, "1:*", "+", "\\Seen", false, false, *db));
      },
      restoreUnseen);
  const double setBased = warmMedian(
      [&] {
        exec(ctx, pool,
             fmt::format("update {0} f set flags = vesk_sort_asc(f.flags || {2}) from {1} m where m.id = f.message_id "
                         "and m.folder_id = (select id from {3} where name = 'INBOX') and m.deleted = false and "
                         "not f.flags @> array[{2}]",
                         t("message_flag"), t("message"), seenId, t("folder")));
      },
      restoreUnseen);
  size_t mdChanged = 0;
  const double mdStore = warmMedian(
      [&] { mdChanged = drainStore(maildir->GetStoreIter(ctx, "1:*", "+", "\\Seen", false, false)); },
      [&] { drainStore(maildir->GetStoreIter(ctx, unseenSet, "-", "\\Seen", false, true)); });
  drainStore(maildir->GetStoreIter(ctx, unseenSet, "-", "\\Seen", false, true));
  restoreUnseen();
  std::printf("STORE 1:* +FLAGS (\\Seen): pgsql %.1f ms (%zu answered), one set-based update %.1f ms, ratio %.1f; "
              "Maildir %.1f ms (%zu answered)\n",
              pgStore, changed, setBased, pgStore / setBased, mdStore, mdChanged);
  (void)maildir->Close(ctx);
  return 0;
}
