// Domain rename benchmark, run by hand through bench/rename_domain_bench.sh: a domain of N
// mailboxes (default 200) on one storage database renamed by the storage's RenameDomain, then
// renamed back by psql applying the same ALTER statements and registry updates from a script in
// one transaction ("psql -1"); both times and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/pgstorage_bench_env.hpp"
#include "internal/common/helpers/root_ctx.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/rename.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace {

using namespace vesk;
namespace pgdb = common::pgdb;
namespace sql = plugins::mailstorage::pgsql2::sql;
namespace mig = plugins::mailstorage::pgsql2::migrate;
namespace tools = plugins::mailstorage::pgsql2::tools;

// Registers and migrates the mailboxes, times the domain rename in this process, then times the
// way back through an external psql. The reverse script is recorded after the first rename, by
// running renameUserTables on the renamed mailboxes in a transaction that is rolled back. psql
// therefore finds the domain still under its new name, and the two timed spans cover the same
// mailboxes in opposite directions.
constexpr std::string_view kRoot = "plugins|2|pgStorage";

// Passes every statement on and keeps its text.
class Recorder final : public pgdb::Querier {
public:
  explicit Recorder(pgdb::Querier& inner) : inner_(inner) {}
  std::vector<std::string> statements;

private:
  // The text is stored before the call, and params are not stored. A recorded statement can be
  // replayed from the script only if its text already holds its values.
  Result<pgdb::Rows> query(const Context& ctx, std::string_view text, const pgdb::Params& params) override {
    statements.emplace_back(text);
    return inner_.Query(ctx, text, params);
  }
  pgdb::Querier& inner_;
};

// Makes one shell word in single quotes: an inner quote closes the word, adds an escaped quote and
// opens it again, so a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void check(const Status& st, const char* what) {
  if (!st) bench::StorageBenchEnv::die(fmt::format("{}: {}", what, st.error().Message()));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const Context ctx = WithValue(Context::Background(), common::helpers::kIsRootContextKey, true);
  bench::StorageBenchEnv env(ctx, "vesk_bench_rename", std::string(kRoot), "old.example", "select 1");
  // This handle is kept across the rename and opens the recording transaction later, when the
  // mailboxes already belong to new.example.
  auto main = env.pools->Get(ctx, "old.example", "");
  if (!main) bench::StorageBenchEnv::die(main.error().Message());
  for (int i = 0; i < n; ++i) {
    const std::string email = fmt::format("user{}@old.example", i);
    const std::string prefix = tools::GetPrefix(email);
    check(sql::RegisterMbox(ctx, **main, "old.example", email, prefix, "KeyA"), "RegisterMbox");
    // The migrated state is held outside this loop, so the entry for the prefix is dropped before
    // MboxMigrate is asked to work on it.
    mig::migratedState().DeleteMigrated(prefix);
    check(mig::MboxMigrate(ctx, **main, prefix), "MboxMigrate");
  }
  fmt::print("domain: {} mailboxes\n", n);

  lapsekeep::Cache<bool> cache;
  auto start = std::chrono::steady_clock::now();
  check(sql::RenameDomain(ctx, *env.pools, "old.example", "new.example", nullptr, cache), "RenameDomain");
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("RenameDomain: {:.2f} s\n", ours);

  // The statements that rename every mailbox back, recorded in a transaction that is rolled back.
  std::string script;
  // The recorded statements really run here. The rollback undoes them and releases their table
  // locks, which psql would otherwise wait for.
  auto tx = (*main)->Begin(ctx);
  if (!tx) bench::StorageBenchEnv::die(tx.error().Message());
  for (int i = 0; i < n; ++i) {
    const std::string from = tools::GetPrefix(fmt::format("user{}@new.example", i));
    const std::string to = tools::GetPrefix(fmt::format("user{}@old.example", i));
    auto data = sql::readRenameData(ctx, *tx, from);
    if (!data) bench::StorageBenchEnv::die(data.error().Message());
    // A new recorder for each mailbox, so its list holds the statements of this one alone.
    Recorder rec(*tx);
    check(sql::renameUserTables(ctx, rec, from, to, *data), "renameUserTables");
    for (const auto& s : rec.statements) script += s + ";\n";
    // renameUserTables is all that gets recorded, so the registry row is updated by a line written
    // here, found by its new.example prefix.
    script += fmt::format("update mailboxes set email = 'user{}@old.example', prefix = '{}', domain = 'old.example' "
                          "where prefix = '{}';\n",
                          i, to, from);
  }
  (void)tx->Rollback(ctx);
  const auto path = std::filesystem::temp_directory_path() / fmt::format("vesk-rename-bench-{}.sql", getpid());
  // The temporary stream closes at the end of this statement, so the script is flushed before psql
  // opens it.
  std::ofstream(path) << script;

  const auto& s = env.db->GetServer();
  // ON_ERROR_STOP turns a failed statement into a nonzero exit code, which the check of rc relies
  // on; -X keeps a user's psqlrc out of the run.
  const std::string cmd = fmt::format("PGPASSWORD={} psql -X -q -1 -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} -f {} "
                                      ">/dev/null",
                                      quote(s.password), quote(s.host), s.port, quote(s.user), quote(env.db->Name()),
                                      quote(path.string()));
  // This span also includes starting the shell and psql, connecting and reading the script.
  start = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(path);
  if (rc != 0) bench::StorageBenchEnv::die("psql failed");
  fmt::print("psql -1 with the same statements: {:.2f} s\n", peer);
  // Above 1 means RenameDomain was slower: 3 s against 2 s prints 1.50.
  fmt::print("ratio (RenameDomain time / psql time): {:.2f}\n", ours / peer);
  return 0;
}
