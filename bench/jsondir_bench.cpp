// The JSON-file directory's AddOrEditUser on a source of 1,000 and 10,000 users (each edit loads,
// checks and atomically rewrites the whole file) beside nlohmann parsing and dumping the same file
// text in memory, the floor of any edit that rewrites the file.
//
//   bench/compare.py build/bench/jsondir_bench jsondir nlohmann
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace {

using namespace vesk;
namespace jsonfile = plugins::userdb::jsonfile;

// A folder holding the file of source "bench" with `n` users, listed in an active memory store.
struct Source {
  explicit Source(int n) {
    std::string pattern = (std::filesystem::temp_directory_path() / "jsondir.XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    const std::string root(jsonfile::sdbPluginRoot);
    (void)store->StrListAppend(ctx, root + "|SourceIDs", "bench");
    (void)store->SetString(ctx, root + "|bench|Dir", dir);
    jsonfile::udb::LoadedJson l;
    l.Path = dir + "/jsonUserDB_bench.gob";
    l.ID = "bench";
    l.DB.Users.emplace();
    for (int i = 0; i < n; ++i) {
      types::User u;
      u.Uid = fmt::format("{:032x}", i);
      u.Email = fmt::format("user{}@example.com", i);
      u.Password = jsonfile::udb::PasswordDigest("pw");
      u.DisplayName = fmt::format("User {}", i);
      u.AlternateEmails = std::vector<std::string>{fmt::format("alias{}@example.com", i)};
      u.Quota = 1024;
      l.DB.Users->push_back(u);
    }
    (void)l.SaveDB(ctx);
    path = l.Path;
  }
  ~Source() { std::filesystem::remove_all(dir); }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> store =
      std::make_shared<testsupport::memsettings::Store>();
  testsupport::memsettings::ScopedActive active{store};
  std::string dir, path;
};

void EditUser_jsondir(benchmark::State& state) {
  Source src(static_cast<int>(state.range(0)));
  jsonfile::jsonUserDB db;
  types::User u;
  u.Uid = fmt::format("{:032x}", state.range(0) / 2);
  u.Email = fmt::format("user{}@example.com", state.range(0) / 2);
  u.AlternateEmails = std::vector<std::string>{};
  int64_t i = 0;
  for (auto _ : state) {
    u.DisplayName = fmt::format("Edited {}", i++);
    if (auto s = db.AddOrEditUser(src.ctx, "bench", &u); !s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void EditUser_nlohmann(benchmark::State& state) {
  Source src(static_cast<int>(state.range(0)));
  std::ifstream f(src.path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(j.dump(1, '\t'));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(EditUser_jsondir)->Name("EditUser/jsondir")->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(EditUser_nlohmann)->Name("EditUser/nlohmann")->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
