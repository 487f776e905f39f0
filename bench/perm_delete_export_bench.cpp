// Permanent deletion and Maildir export benchmark, run by hand through
// bench/perm_delete_export_bench.sh:
// - MailPermDelete of the tenth of N messages (default 100,000) that a "size" condition selects,
//   beside one bare "delete ... where id = any($1)" of the same rows (no search, no recount);
// - the export of M messages (default 10,000) of 20 KiB each (about 200 MB) by pgStorage
//   (StartExportMailbox until GetExportInfo reports it), beside psql's
//   "copy (select data ...) to stdout" of the same payloads into /dev/null.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/plugins/base/plugin.hpp"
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

namespace {

namespace pg2 = vesk::plugins::mailstorage::pgsql2;
namespace pgdb = vesk::common::pgdb;
namespace fs = std::filesystem;

constexpr std::string_view kRoot = "plugins|2|pgStorage";
constexpr std::string_view kDomain = "bench.example";
const std::string kEmail = "u@bench.example";

std::string t(std::string_view prefix, std::string_view table) { return fmt::format("\"{}_{}\"", prefix, table); }

void must(const vesk::Status& st, std::string_view what) {
  if (!st) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), st.error().Message().c_str());
    std::exit(1);
  }
}

void exec(const vesk::Context& ctx, pgdb::Pool& pool, const std::string& sql) {
  auto r = pool.Exec(ctx, sql);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Message().c_str());
    std::exit(1);
  }
}

// `n` messages in INBOX, every tenth of size 7 (the others 10), each with a payload of `bytes`
// bytes and an empty flag row.
void fill(const vesk::Context& ctx, pg2::pool::Pool& pools, pgdb::Pool& pool, const std::string& prefix, int n,
          int bytes) {
  must(pg2::sql::DeleteFolder(ctx, pools, kDomain, prefix, "INBOX"), "DeleteFolder");
  must(pg2::sql::AddFolder(ctx, pools, kDomain, prefix, "INBOX", false), "AddFolder");
  exec(ctx, pool,
       fmt::format("insert into {0}(folder_id, date, size, uid, num) select f.id, 1700000000 + g, case when g % 10 "
                   "= 0 then 7 else 10 end, g, g from {1} f, generate_series(1, {2}) g where f.name = 'INBOX'",
                   t(prefix, "message"), t(prefix, "folder"), n));
  exec(ctx, pool,
       fmt::format("insert into {0}(message_id, data) select id, convert_to('Subject: ' || id || E'\\r\\n\\r\\n' "
                   "|| repeat('x', {2}), 'UTF8') from {1}",
                   t(prefix, "message_payload"), t(prefix, "message"), bytes));
  exec(ctx, pool, fmt::format("insert into {0}(message_id) select id from {1}", t(prefix, "message_flag"),
                              t(prefix, "message")));
  exec(ctx, pool, fmt::format("update {} set uid_next = {}, msg_count = {} where name = 'INBOX'", t(prefix, "folder"),
                              n + 1, n));
  exec(ctx, pool, "vacuum analyze");
}

double seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 10'000;
  auto db = vesk::testsupport::pgtest::ProgramDatabase("vesk_bench_permdel");
  if (!db) return 1;
  auto store = std::make_shared<vesk::testsupport::memsettings::Store>();
  vesk::testsupport::memsettings::ScopedActive active{store};
  vesk::settings::Init();
  const auto ctx = WithValue(vesk::Context::Background(), vesk::common::helpers::kIsRootContextKey, true);
  const auto& server = db->GetServer();
  vesk::plugins::mailstorage::StorageParams p;
  p.AccessKey = "KeyA";
  p.Host = server.host;
  p.Port = server.port;
  p.MboxesDb = db->Name();
  p.User = server.user;
  p.Pass = server.password;
  p.MaxConn = 4;
  must(pg2::settings::Set(ctx, kRoot, kDomain, p), "settings");
  // A directory source for the domain, which the export's shared-folder list asks.
  vesk::testsupport::fakeplugins::ScopedPool registry;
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
  pgdb::Pool& pool = **main;
  const std::string prefix = pg2::tools::GetPrefix(kEmail);
  exec(ctx, pool,
       fmt::format("insert into mailboxes(email, domain, prefix) values ('{}', '{}', '{}')", kEmail, kDomain, prefix));
  must(pg2::migrate::MboxMigrate(ctx, pool, prefix), "MboxMigrate");
  must(pg2::sql::CreateDefaultFlags(ctx, pools, kDomain, prefix), "CreateDefaultFlags");

  // Deletion of a tenth.
  vesk::types::MailsPermDeletionInfo info;
  info.Condition.Op = "and";
  info.Condition.Conditions = std::vector<std::vector<std::string>>{{"size", "=", "7"}};
  fill(ctx, pools, pool, prefix, n, 10);
  int64_t deleted = 0;
  const double ours = seconds([&] {
    must(pg2::sql::MailPermDelete(ctx, pools, kDomain, {prefix}, info,
                                  [&](int64_t k) -> vesk::Status {
                                    deleted = k;
                                    return {};
                                  }),
         "MailPermDelete");
  });
  if (deleted != n / 10) return 1;
  fill(ctx, pools, pool, prefix, n, 10);
  auto ids = vesk::common::dbi::pgpool::Slice<int64_t>(pool).Query(
      ctx, fmt::format("select id from {} where size = 7", t(prefix, "message")));
  if (!ids) return 1;
  const double bare = seconds([&] {
    if (!pool.Exec(ctx, fmt::format("delete from {} where id = any($1)", t(prefix, "message")),
                   {pgdb::Param::Int64Array(*ids)})) {
      std::exit(1);
    }
  });
  fmt::print("MailPermDelete {} of {}: {:.3f} s; one delete statement: {:.3f} s; ratio {:.2f}\n", n / 10, n, ours,
             bare, ours / bare);

  // Export.
  const int bytes = 20 * 1024;
  fill(ctx, pools, pool, prefix, m, bytes);
  const double mb = static_cast<double>(m) * bytes / 1e6;
  const fs::path target = fs::temp_directory_path() / fmt::format("vesk_export_bench_{}", ::getpid());
  fs::remove_all(target);
  pg2::pgStorage storage;
  storage.Init(ctx);
  const double exportSecs = seconds([&] {
    must(storage.StartExportMailbox(ctx, kDomain, kEmail, target.string()), "StartExportMailbox");
    for (;;) {
      auto st = storage.GetExportInfo(ctx, kDomain, kEmail);
      if (!st) std::exit(1);
      if (!st->Active) {
        if (st->Percent != 100) {
          std::fprintf(stderr, "export failed\n");
          std::exit(1);
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  fs::remove_all(target);
  const std::string copy = fmt::format(
      "PGPASSWORD='{}' psql -X -q -h '{}' -p {} -U '{}' -d '{}' -c 'copy (select data from {}) to stdout' > /dev/null",
      server.password, server.host, server.port, server.user, db->Name(), t(prefix, "message_payload"));
  const double copySecs = seconds([&] {
    if (std::system(copy.c_str()) != 0) std::exit(1);
  });
  fmt::print("Maildir export of {} messages ({:.0f} MB): {:.3f} s ({:.0f} MB/s); psql copy of the payloads: {:.3f} s "
             "({:.0f} MB/s); ratio {:.2f}\n",
             m, mb, exportSecs, mb / exportSecs, copySecs, mb / copySecs, exportSecs / copySecs);
  return 0;
}
