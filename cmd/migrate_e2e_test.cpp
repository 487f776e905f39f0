// Runs the built command end to end: a SQLite source made by the seeding library, a real
// PostgreSQL target, and what the command leaves on disk, in the target and on standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/common/pgdb/pool.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/seed/seed.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::pgtest::TempDatabase;

struct CommandRun {
  std::string out;
  int status = -1;
};

// Runs the command with HOME set to `home`; when `killAfterLines` is given, kills it (SIGKILL)
// once that many lines have been written.
CommandRun RunCommand(const std::string& home, const std::vector<std::string>& args,
                      std::optional<int> killAfterLines = std::nullopt) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(pipeFds[0]);
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv;
    std::string binary = VESK_MIGRATE_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  CommandRun r;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
    r.out.append(buf, static_cast<size_t>(n));
    if (killAfterLines && std::count(r.out.begin(), r.out.end(), '\n') >= *killAfterLines) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipeFds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// The settings of a store as text per key: every value of every type, in stored order.
using Dump = std::map<std::string, std::string>;

Dump TargetDump(const TempDatabase& db) {
  Dump d;
  auto pool = common::pgdb::Pool::New(db.PoolConfig(1));
  EXPECT_TRUE(pool);
  if (!pool) return d;
  const Context ctx = Context::Background();
  const auto st = pool->EachRow(
      ctx,
      "select name, coalesce(array_to_string(str_value, ',', 'NULL'), '') as s,"
      " coalesce(array_to_string(int_value, ',', 'NULL'), '') as i,"
      " coalesce(array_to_string(float_value, ',', 'NULL'), '') as f,"
      " coalesce(bool_value::text, '') as b from settings",
      {}, [&](const common::pgdb::Row& row) -> Status {
        const std::string name = row.Get<std::string>("name").value();
        // The store's own keep-alive record carries the time of each run; it is not copied.
        if (name.starts_with("node|lastSeen|")) return {};
        d[name] =
            fmt::format("s[{}] i[{}] f[{}] b[{}]", row.Get<std::string>("s").value(),
                        row.Get<std::string>("i").value(), row.Get<std::string>("f").value(),
                        row.Get<std::string>("b").value() == "true" ? "true" : (row.Get<std::string>("b").value() == "false" ? "false" : ""));
        return {};
      });
  EXPECT_TRUE(st) << st.error().Message();
  return d;
}

Dump SourceDump(const fs::path& dataDir) {
  Dump d;
  auto conn = common::sqlitedb::Conn::OpenPath((dataDir / "settingsdb.sqlite3").string(), {});
  EXPECT_TRUE(conn);
  if (!conn) return d;
  std::map<std::string, std::array<std::vector<std::string>, 4>> values;
  const auto st = conn->Exec(
      Context::Background(),
      "select n.name, v.str_value, v.int_value, v.float_value, v.bool_value"
      " from names n join param_values v on v.name_id = n.id order by n.name, v.seq",
      {}, [&](const common::sqlitedb::Stmt& s) -> Status {
        auto& v = values[s.At<std::string>(0).value()];
        if (auto x = s.At<std::optional<std::string>>(1).value()) v[0].push_back(*x);
        if (auto x = s.At<std::optional<int64_t>>(2).value()) v[1].push_back(std::to_string(*x));
        if (auto x = s.At<std::optional<double>>(3).value()) v[2].push_back(fmt::format("{}", *x));
        if (auto x = s.At<std::optional<int64_t>>(4).value()) v[3].push_back(*x ? "true" : "false");
        return {};
      });
  EXPECT_TRUE(st) << st.error().Message();
  for (const auto& [name, v] : values) {
    d[name] = fmt::format("s[{}] i[{}] f[{}] b[{}]", fmt::join(v[0], ","), fmt::join(v[1], ","),
                          fmt::join(v[2], ","), v[3].empty() ? "" : v[3].back());
  }
  return d;
}

class MigrateE2ETest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (fs::exists("/etc/vesk.conf")) {
      // The command would read it instead of the test's own file; in CI that must not pass unseen.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "/etc/vesk.conf exists and would be used";
      GTEST_SKIP() << "/etc/vesk.conf exists and would be used";
    }
    root = fs::temp_directory_path() / fmt::format("vesk-e2e-{}-{}", getpid(), counter++);
    fs::create_directories(root / "home");
    dataDir = root / "data";
    fs::create_directories(dataDir);
    std::ofstream(root / "home" / "vesk.conf") << "[global]\ndataDir = " << dataDir.string()
                                               << "\n\n[Log]\ntargetType = 2\n\n[WEB]\n";
  }
  void TearDown() override {
    plugins::settingsdb::Settings.Set(nullptr);
    if (!root.empty()) fs::remove_all(root);
  }

  void Seed() {
    testsupport::seed::Options opts;
    opts.dataDir = dataDir.string();
    const Status st = testsupport::seed::SeedSource(Context::Background(), opts);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::vector<std::string> TargetArgs(const TempDatabase& target) const {
    const auto& s = target.GetServer();
    return {"-s", s.host, "-p", std::to_string(s.port), "-d", target.Name(), "-u", s.user, "-w", s.password};
  }

  nlohmann::json Cfg() const {
    std::ifstream in(dataDir / "cfg.gob");
    return nlohmann::json::parse(in);
  }

  static inline int counter = 0;
  fs::path root, dataDir;
};

const char* const kLines =
    "general settings copied\nlists copied\nqueue settings copied\nuserdb settings copied\n"
    "mailstorages settings copied\nnew config saved\n";

// Keys the command leaves alone; the target keeps its own values for them.
const std::set<std::string> kNotCopied = {"UseOnlySecureCiphers", "SmtpAllowPlainForDomains",
                                          "SpamScoreMimeHeader", "LorvoHttpPort", "LorvoHttpsPort",
                                          "AddressRules"};

TEST_F(MigrateE2ETest, CopiesEverythingAndRewritesTheSystemConfiguration) {
  Seed();
  const Dump sourceBefore = SourceDump(dataDir);
  ASSERT_FALSE(sourceBefore.empty());

  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
  ASSERT_EQ(run.out, kLines);
  EXPECT_EQ(run.status, 0);

  const Dump target = TargetDump(*db);
  for (const auto& [key, value] : sourceBefore) {
    if (kNotCopied.contains(key)) {
      EXPECT_FALSE(target.contains(key)) << key;
      continue;
    }
    ASSERT_TRUE(target.contains(key)) << key;
    EXPECT_EQ(target.at(key), value) << key;
  }
  EXPECT_EQ(SourceDump(dataDir), sourceBefore);

  const nlohmann::json cfg = Cfg();
  EXPECT_EQ(cfg["Version"], "");
  const auto written = common::timeutil::Time::ParseRFC3339(cfg["SettingsDB"]["Timestamp"].get<std::string>());
  ASSERT_TRUE(written);
  EXPECT_LT(std::abs(written->Unix() - common::timeutil::Time::Now().Unix()), 120);
  EXPECT_EQ(cfg["SettingsDB"]["PluginName"], "pgsqlSettingsDB");
  const auto& s = db->GetServer();
  const nlohmann::json params = {{"Db", db->Name()},  {"Host", s.host}, {"MaxConn", "20"},
                                 {"Pass", s.password}, {"Port", std::to_string(s.port)}, {"User", s.user}};
  EXPECT_EQ(cfg["SettingsDB"]["Params"], params);
  struct stat st {};
  ASSERT_EQ(stat((dataDir / "cfg.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MigrateE2ETest, KilledRunCompletesOnTheNextRunLikeOneCleanRun) {
  Seed();
  auto clean = TempDatabase::Create("vesk_e2e_clean");
  ASSERT_TRUE(clean) << clean.error().Message();
  ASSERT_EQ(RunCommand((root / "home").string(), TargetArgs(*clean)).out, kLines);
  // The clean run rewrote the system configuration: name the source again.
  nlohmann::json cfg = Cfg();
  cfg["SettingsDB"]["PluginName"] = "sqliteSettingsDB";
  cfg["SettingsDB"]["Params"] = {{"DatabaseDir", dataDir.string()}};
  std::ofstream(dataDir / "cfg.gob") << cfg.dump(1, '\t');

  const CommandRun killed = RunCommand((root / "home").string(), TargetArgs(*db), 2);
  EXPECT_NE(killed.status, 0);
  const CommandRun again = RunCommand((root / "home").string(), TargetArgs(*db));
  ASSERT_EQ(again.out, kLines);
  EXPECT_EQ(TargetDump(*db), TargetDump(*clean));
}

TEST_F(MigrateE2ETest, TheSixSettingsLeftAloneKeepTheTargetsValues) {
  Seed();
  ASSERT_EQ(RunCommand((root / "home").string(), TargetArgs(*db)).out, kLines);
  auto pool = common::pgdb::Pool::New(db->PoolConfig(1));
  ASSERT_TRUE(pool);
  const Context ctx = Context::Background();
  for (const auto& key : kNotCopied) {
    ASSERT_TRUE(pool->Exec(ctx, "insert into settings (name, str_value) values ($1, array['target value'])"
                                " on conflict (name) do update set str_value = excluded.str_value",
                           {key}));
  }
  nlohmann::json cfg = Cfg();
  cfg["SettingsDB"]["PluginName"] = "sqliteSettingsDB";
  cfg["SettingsDB"]["Params"] = {{"DatabaseDir", dataDir.string()}};
  std::ofstream(dataDir / "cfg.gob") << cfg.dump(1, '\t');

  ASSERT_EQ(RunCommand((root / "home").string(), TargetArgs(*db)).out, kLines);
  const Dump target = TargetDump(*db);
  for (const auto& key : kNotCopied) EXPECT_EQ(target.at(key), "s[target value] i[] f[] b[]") << key;
}

TEST_F(MigrateE2ETest, NoSystemConfigurationMeansNothingToCopy) {
  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
  EXPECT_EQ(run.out, "either settings_db not configured or already in db\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::exists(dataDir / "cfg.gob"));  // created by loading, without a store record
  EXPECT_TRUE(Cfg()["SettingsDB"].is_null());
}

TEST_F(MigrateE2ETest, BadTargetParametersStopBeforeAnyCopy) {
  Seed();
  const auto& s = db->GetServer();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-s", s.host, "-p", "0", "-d", db->Name(), "-u", s.user, "-w", s.password}, "invalid pgsql port"},
      {{"-s", s.host, "-p", std::to_string(s.port), "-d", db->Name(), "-u", s.user, "-w", ""},
       "empty pgsql password"},
      {{"-s", "127.0.0.1", "-p", "1", "-d", db->Name(), "-u", s.user, "-w", "x"}, ""},
  };
  for (const auto& c : cases) {
    const CommandRun run = RunCommand((root / "home").string(), c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("command exited with error: " + c.error)) << run.out;
    EXPECT_EQ(Cfg()["SettingsDB"]["PluginName"], "sqliteSettingsDB");
  }
}

TEST_F(MigrateE2ETest, AFailingQueueStepKeepsTheEarlierLines) {
  Seed();
  {
    // Name a queue that no plug-in serves.
    auto conn = common::sqlitedb::Conn::OpenPath((dataDir / "settingsdb.sqlite3").string(), {});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec(Context::Background(),
                           "update param_values set str_value = 'noSuchQueue' where name_id ="
                           " (select id from names where name = 'SmtpQueue')"));
  }
  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("general settings copied\nlists copied\ncommand exited with error: plugin not found"))
      << run.out;
  EXPECT_EQ(Cfg()["SettingsDB"]["PluginName"], "sqliteSettingsDB");
}

}  // namespace
}  // namespace vesk
