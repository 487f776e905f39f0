// Runs the built command end to end: a SQLite source made by the seeding library, a real
// PostgreSQL target, and what the command leaves on disk, in the target and on standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/common/pgdb/pool.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/pgtest/pgtest.hpp"
#include "internal/testsupport/seed/seed.hpp"
#include "internal/testsupport/tcpproxy/tcpproxy.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testsupport::pgtest::TempDatabase;

// Status and signal exclude each other once a command has been waited for: an exit with 1 gives
// status 1 and signal 0, while a SIGKILL gives status -1 and signal 9.
struct CommandRun {
  std::string out;
  int status = -1;  // the exit status; -1 when a signal ended the command
  int signal = 0;   // that signal
};

// How to run the command beyond its arguments.
struct RunAs {
  std::optional<std::pair<uid_t, gid_t>> user;  // switch to this user and group first (needs root)
  std::vector<std::pair<std::string, std::string>> env = {};  // set in its environment
};

// A command started and not yet waited for.
struct Started {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Starts the command with HOME set to `home`.
Started StartCommand(const std::string& home, const std::vector<std::string>& args, const RunAs& as = {}) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard output becomes the pipe's write end and standard error goes to /dev/null, so what
    // the tests compare is standard output alone.
    dup2(pipeFds[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(pipeFds[0]);
    setenv("HOME", home.c_str(), 1);
    // Applied after HOME and with overwriting on, so an entry replaces an inherited variable of
    // the same name, and one named HOME would replace the folder set just above.
    for (const auto& [name, value] : as.env) setenv(name.c_str(), value.c_str(), 1);
    // The order matters: the groups go first and the user last, because once setuid has given up
    // root the process may no longer change its groups. A failure exits with 126 instead of
    // running the command with too many rights.
    if (as.user && (setgroups(0, nullptr) != 0 || setgid(as.user->second) != 0 || setuid(as.user->first) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv;
    std::string binary = VESK_MIGRATE_BINARY;
    argv.push_back(binary.data());
    // execv wants pointers to writable characters, so the arguments are copied into strings that
    // stay alive until the call. The list must end with a null pointer.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers that the
    // child inherited from the test process, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent must give up its own write end; while it stayed open, reading would never see the
  // end of the output, even after the command had ended.
  close(pipeFds[1]);
  return {pid, pipeFds[0]};
}

// Reads the command's output until it ends (killing it, SIGKILL, once `killAfterLines` lines
// have been written, when given) and waits for it.
CommandRun FinishCommand(const Started& started, std::optional<int> killAfterLines = std::nullopt) {
  CommandRun r;
  char buf[4096];
  for (ssize_t n; (n = read(started.out, buf, sizeof buf)) > 0;) {
    r.out.append(buf, static_cast<size_t>(n));
    // The count covers everything read so far, and one read may bring several lines. With a limit
    // of 2, a read that brings three lines at once still kills the command, so it has written at
    // least that many lines, not exactly that many.
    if (killAfterLines && std::count(r.out.begin(), r.out.end(), '\n') >= *killAfterLines) {
      kill(started.pid, SIGKILL);
      break;
    }
  }
  close(started.out);
  int ws = 0;
  // Waiting also reaps the process, so each started command is finished once. After a kill the
  // descriptor is closed first and the unread output is lost.
  waitpid(started.pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return r;
}

// Reads the command's output until it has written `lines` lines (or ended).
std::string ReadLines(const Started& started, int lines) {
  std::string out;
  // One byte at a time, so nothing past the last wanted newline leaves the pipe; FinishCommand
  // then returns exactly the rest of the output.
  char c = 0;
  while (std::count(out.begin(), out.end(), '\n') < lines && read(started.out, &c, 1) == 1) out += c;
  return out;
}

// Runs the command with HOME set to `home`; when `killAfterLines` is given, kills it (SIGKILL)
// once that many lines have been written.
CommandRun RunCommand(const std::string& home, const std::vector<std::string>& args,
                      std::optional<int> killAfterLines = std::nullopt, const RunAs& as = {}) {
  return FinishCommand(StartCommand(home, args, as), killAfterLines);
}

// The settings of a store as text per key: every value of every type, in stored order.
using Dump = std::map<std::string, std::string>;

Dump TargetDump(const TempDatabase& db) {
  Dump d;
  auto pool = common::pgdb::Pool::New(db.PoolConfig(1));
  EXPECT_TRUE(pool);
  if (!pool) return d;
  const Context ctx = Context::Background();
  // Each setting is one row with an array column per type. A null column and an empty array both
  // come out as empty text, and a null element shows as NULL, so a row holding the strings a and b
  // becomes s[a,b] i[] f[] b[].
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
        // The layout must match the one in SourceDump letter for letter, since the tests compare
        // the two dumps as plain text.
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
  // The source keeps one row per value, where the target keeps one array per setting, so the rows
  // are gathered by name first. The four lists hold strings, integers, floats and booleans in that
  // order.
  std::map<std::string, std::array<std::vector<std::string>, 4>> values;
  // Ordering by seq keeps each list in its stored order, so a reordered copy shows up as a
  // difference. A name without values yields no row and is left out of the dump.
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
    // The target has a single boolean per setting rather than an array, so just the last one is
    // shown, and nothing when there is none.
    d[name] = fmt::format("s[{}] i[{}] f[{}] b[{}]", fmt::join(v[0], ","), fmt::join(v[1], ","),
                          fmt::join(v[2], ","), v[3].empty() ? "" : v[3].back());
  }
  return d;
}

class MigrateE2ETest : public testsupport::pgtest::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base class only returns from its own SetUp, so it has to be
    // checked here. Returning early leaves root empty, which TearDown relies on.
    if (IsSkipped() || HasFailure()) return;
    if (fs::exists("/etc/vesk.conf")) {
      // The command would read it instead of the test's own file; in CI that must not pass unseen.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "/etc/vesk.conf exists and would be used";
      GTEST_SKIP() << "/etc/vesk.conf exists and would be used";
    }
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart: process 4242 gets vesk-e2e-4242-0, then vesk-e2e-4242-1.
    root = fs::temp_directory_path() / fmt::format("vesk-e2e-{}-{}", getpid(), counter++);
    fs::create_directories(root / "home");
    dataDir = root / "data";
    fs::create_directories(dataDir);
    // StartCommand points HOME at this folder, so the command finds this file and through dataDir
    // reaches the test's own store and cfg.gob.
    std::ofstream(root / "home" / "vesk.conf") << "[global]\ndataDir = " << dataDir.string()
                                               << "\n\n[Log]\ntargetType = 2\n\n[WEB]\n";
  }
  void TearDown() override {
    // The settings object is shared by the whole process, so it is cleared even when SetUp stopped
    // early, and nothing carries over into the next test.
    plugins::settingsdb::Settings.Set(nullptr);
    if (root.empty()) return;
    std::error_code ec;
    // Some tests take away write access, and entries can't be removed from a folder that is not
    // writable. Errors go to ec, so a failing cleanup doesn't throw out of TearDown.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      // A folder is opened up when it is visited, before the iterator steps into it. Links are
      // passed over because changing permissions follows them to their target.
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
  }

  void Seed() {
    testsupport::seed::Options opts;
    opts.dataDir = dataDir.string();
    // Leaves both the SQLite store and a cfg.gob that names it in dataDir. The assertion below
    // ends only this helper, not the test that called it.
    const Status st = testsupport::seed::SeedSource(Context::Background(), opts);
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::vector<std::string> TargetArgs(const TempDatabase& target) const {
    const auto& s = target.GetServer();
    return {"-s", s.host, "-p", std::to_string(s.port), "-d", target.Name(), "-u", s.user, "-w", s.password};
  }

  nlohmann::json Cfg() const {
    std::ifstream in(dataDir / "cfg.gob");
    // The file holds JSON in spite of its extension. If it is missing or broken, parse throws and
    // the test fails.
    return nlohmann::json::parse(in);
  }

  // Names the SQLite store in `dir` as the source again, as before a run, in a file that loading
  // has no reason to rewrite (it has a node identifier).
  void NameSource(const fs::path& dir) {
    nlohmann::json cfg = Cfg();
    // An identifier the file already has is kept; one is filled in only when it is empty.
    if (cfg["NodeID"] == "") cfg["NodeID"] = "0123456789abcdef0123456789abcdef";
    cfg["SettingsDB"]["PluginName"] = "sqliteSettingsDB";
    // The whole object is replaced, so no PostgreSQL parameters of an earlier run stay beside the
    // folder.
    cfg["SettingsDB"]["Params"] = {{"DatabaseDir", dir.string()}};
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // command is started.
    std::ofstream(dataDir / "cfg.gob") << cfg.dump(1, '\t');
  }

  static std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // Copies the file unchanged, so two results can be compared byte for byte. A file that can't
    // be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
  }

  // Whether the command left anything in the target database.
  bool TargetTouched(const TempDatabase& target) {
    auto pool = common::pgdb::Pool::New(target.PoolConfig(1));
    EXPECT_TRUE(pool);
    // A new target database has no tables of its own, so a single table is enough to show that the
    // command wrote to it.
    auto r = pool->Query(Context::Background(),
                         "select count(*) as n from pg_tables where schemaname = current_schema()");
    EXPECT_TRUE(r) << r.error().Message();
    // A failed query counts as touched, so a test that expects an untouched target fails rather
    // than passing by accident.
    return !r || r->One()->Get<int64_t>("n").value() != 0;
  }

  // The unprivileged user the command runs as where a test needs one the files are closed to;
  // none when the test itself is not root (its own files are then made read-only instead).
  static std::optional<std::pair<uid_t, gid_t>> Unprivileged() {
    // Only root can switch to another user, so without root the command runs as the user running
    // the test.
    if (geteuid() != 0) return std::nullopt;
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return std::pair<uid_t, gid_t>(pw->pw_uid, pw->pw_gid);
  }

  // Lets the unprivileged user read the test's folders and files, whatever the file-creation
  // mask, and own `paths`.
  void HandTo(const std::pair<uid_t, gid_t>& who, const std::vector<fs::path>& paths) {
    const auto readable = fs::perms::group_read | fs::perms::others_read;
    // A folder needs the execute permission before anything in it can be opened, so folders get
    // both kinds and files get only read access.
    const auto enterable = fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(root, readable | enterable, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_symlink()) continue;
      fs::permissions(e.path(), e.is_directory() ? readable | enterable : readable, fs::perm_options::add);
    }
    // Ownership changes for exactly the listed paths and not for what lies inside them. Everything
    // else stays with the test's user, so the command can read it but not write it.
    for (const auto& p : paths) ASSERT_EQ(chown(p.c_str(), who.first, who.second), 0) << p;
  }

  static inline int counter = 0;
  fs::path root, dataDir;
};

// The complete standard output of a successful run, one line per finished step in the order of the
// steps. Tests compare it for equality, so a missing, extra or reordered line fails; a run that
// stops early shows only a beginning of it.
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
  // Without this check an empty source would let the comparison loop below pass without comparing
  // anything.
  ASSERT_FALSE(sourceBefore.empty());

  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
  ASSERT_EQ(run.out, kLines);
  EXPECT_EQ(run.status, 0);

  const Dump target = TargetDump(*db);
  // Each source key must arrive with the same value, except the six left alone, which must be
  // absent because this target started out empty. Further keys in the target are not looked at.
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
  // The stamp must lie within two minutes of now, in either direction, which leaves room for a
  // slow run.
  EXPECT_LT(std::abs(written->Unix() - common::timeutil::Time::Now().Unix()), 120);
  EXPECT_EQ(cfg["SettingsDB"]["PluginName"], "pgsqlSettingsDB");
  const auto& s = db->GetServer();
  // The numbers are stored as text, so port 5432 is expected as "5432". The whole object is
  // compared, so an additional parameter would fail too.
  const nlohmann::json params = {{"Db", db->Name()},  {"Host", s.host}, {"MaxConn", "20"},
                                 {"Pass", s.password}, {"Port", std::to_string(s.port)}, {"User", s.user}};
  EXPECT_EQ(cfg["SettingsDB"]["Params"], params);
  struct stat st {};
  ASSERT_EQ(stat((dataDir / "cfg.gob").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, because Params
  // now holds the database password.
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

  // The kill comes once two lines have been read, so the general settings and the lists are done
  // and later steps may have begun.
  const CommandRun killed = RunCommand((root / "home").string(), TargetArgs(*db), 2);
  EXPECT_NE(killed.status, 0);
  const CommandRun again = RunCommand((root / "home").string(), TargetArgs(*db));
  ASSERT_EQ(again.out, kLines);
  // The target holding half a copy must end up equal to the one filled in a single run: nothing
  // missing, doubled or left over from the killed run.
  EXPECT_EQ(TargetDump(*db), TargetDump(*clean));
}

TEST_F(MigrateE2ETest, TheSixSettingsLeftAloneKeepTheTargetsValues) {
  Seed();
  // The first run creates the settings table that the inserts below need.
  ASSERT_EQ(RunCommand((root / "home").string(), TargetArgs(*db)).out, kLines);
  auto pool = common::pgdb::Pool::New(db->PoolConfig(1));
  ASSERT_TRUE(pool);
  const Context ctx = Context::Background();
  for (const auto& key : kNotCopied) {
    // Each key gets its own value whether or not a row for it exists, since the conflict clause
    // turns the insert into an update.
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
  // The second run copies over a target that already has these rows. Their text must still be the
  // one written above, and a deleted row makes at throw, which fails the test as well.
  for (const auto& key : kNotCopied) EXPECT_EQ(target.at(key), "s[target value] i[] f[] b[]") << key;
}

TEST_F(MigrateE2ETest, NoSystemConfigurationMeansNothingToCopy) {
  // Seed is not called, so the data folder is empty and no source store is configured. This
  // outcome prints its message without the "command exited with error" prefix.
  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
  EXPECT_EQ(run.out, "either settings_db not configured or already in db\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(fs::exists(dataDir / "cfg.gob"));  // created by loading, without a store record
  // On a json value that may be changed, looking up a missing key yields null, so a null entry and
  // no entry both pass.
  EXPECT_TRUE(Cfg()["SettingsDB"].is_null());
}

TEST_F(MigrateE2ETest, BadTargetParametersStopBeforeAnyCopy) {
  Seed();
  const auto& s = db->GetServer();
  // A port out of range, an empty password and a port where nothing listens. The empty password is
  // still passed as an argument, so the flag counts as set and the value itself is what gets
  // refused.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-s", s.host, "-p", "0", "-d", db->Name(), "-u", s.user, "-w", s.password}, "invalid pgsql port"},
      {{"-s", s.host, "-p", std::to_string(s.port), "-d", db->Name(), "-u", s.user, "-w", ""},
       "empty pgsql password"},
      {{"-s", "127.0.0.1", "-p", "1", "-d", db->Name(), "-u", s.user, "-w", "x"},
       fmt::format("failed to connect to host=\"127.0.0.1\" port=1 user=\"{}\" database=\"{}\": connection to "
                   "server at \"127.0.0.1\", port 1 failed: Connection refused",
                   s.user, db->Name())},
  };
  for (const auto& c : cases) {
    const CommandRun run = RunCommand((root / "home").string(), c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("command exited with error: " + c.error)) << run.out;
    // The configuration must still name the SQLite source, which also leaves the next case with
    // the same starting point.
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
  // The first two steps had finished, so their lines stay in the output. The queue step fails on
  // the unknown name, and neither its line nor a later one appears.
  EXPECT_TRUE(run.out.starts_with("general settings copied\nlists copied\ncommand exited with error: plugin not found"))
      << run.out;
  // The rewrite of the configuration is the last step, so after this failure a new run still finds
  // the source.
  EXPECT_EQ(Cfg()["SettingsDB"]["PluginName"], "sqliteSettingsDB");
}

// The faults of a run against a real server: each case asserts the exit, the output, the
// source's settings and the system configuration afterwards.

TEST_F(MigrateE2ETest, KilledWhileCreatingTheTablesCompletesOnTheNextRun) {
  Seed();
  auto clean = TempDatabase::Create("vesk_e2e_clean");
  ASSERT_TRUE(clean) << clean.error().Message();
  ASSERT_EQ(RunCommand((root / "home").string(), TargetArgs(*clean)).out, kLines);
  NameSource(dataDir);
  const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
  const Dump sourceBefore = SourceDump(dataDir);

  // Another session creating a table of the same name holds the sixth migration mid-way.
  auto pool = common::pgdb::Pool::New(db->PoolConfig(2));
  ASSERT_TRUE(pool);
  const Context ctx = Context::Background();
  auto blocker = pool->Begin(ctx);
  ASSERT_TRUE(blocker) << blocker.error().Message();
  // As long as this transaction is open, PostgreSQL makes any other session that creates a table
  // of this name wait for its outcome.
  ASSERT_TRUE(blocker->Exec(ctx, "create table states (x int)"));
  const Started run = StartCommand((root / "home").string(), TargetArgs(*db));
  bool waiting = false;
  // Up to 400 rounds with a pause of 50 ms, about 20 seconds in all, before the test gives up.
  for (int i = 0; i < 400 && !waiting; ++i) {
    // The polling query and the blocker's own statement contain the same text, but neither waits
    // for a lock, so the count rises only when the command is stuck there.
    auto r = pool->Query(ctx,
                         "select count(*) as n from pg_stat_activity where datname = current_database()"
                         " and wait_event_type = 'Lock' and query ilike '%create table states%'");
    ASSERT_TRUE(r) << r.error().Message();
    waiting = r->One()->Get<int64_t>("n").value() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting) << "the command never reached the table creation";
  // Killed before the blocker rolls back; the other way round the command could go on and finish
  // the migration.
  kill(run.pid, SIGKILL);
  const CommandRun killed = FinishCommand(run);
  EXPECT_EQ(killed.signal, SIGKILL);
  // The tables are created before the first copying step, so no line has been written yet.
  EXPECT_EQ(killed.out, "");
  ASSERT_TRUE(blocker->Rollback(ctx));
  EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore);

  const CommandRun again = RunCommand((root / "home").string(), TargetArgs(*db));
  ASSERT_EQ(again.out, kLines);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(TargetDump(*db), TargetDump(*clean));
  auto version = pool->Query(ctx, "select version, dirty from schema_migrations");
  ASSERT_TRUE(version) << version.error().Message();
  // The schema must be at its last step and not marked dirty: the rerun has carried on past the
  // interrupted migration.
  EXPECT_EQ(version->One()->Get<int64_t>("version").value(), 11);
  EXPECT_FALSE(version->One()->Get<bool>("dirty").value());
  EXPECT_EQ(SourceDump(dataDir), sourceBefore);
  EXPECT_EQ(Cfg()["SettingsDB"]["PluginName"], "pgsqlSettingsDB");
}

TEST_F(MigrateE2ETest, AMissingOrEmptySourceIsRefusedBeforeAnythingIsWritten) {
  Seed();
  const fs::path missing = root / "missing";
  const fs::path empty = root / "empty";
  fs::create_directories(missing);
  fs::create_directories(empty);
  // Creates a file of zero bytes, which SQLite itself would accept as a new, empty database.
  std::ofstream(empty / "settingsdb.sqlite3").close();
  const struct {
    fs::path dir;
    std::string why;
  } cases[] = {{missing, "does not exist"}, {empty, "is empty"}};
  for (const auto& c : cases) {
    NameSource(c.dir);
    const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
    const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_TRUE(run.out.starts_with(fmt::format("command exited with error: the source settings store cannot be "
                                                "copied: {} {}",
                                                (c.dir / "settingsdb.sqlite3").string(), c.why)))
        << run.out;
    EXPECT_FALSE(TargetTouched(*db)) << c.why;
    EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore) << c.why;
  }
  // SQLite creates a missing file by default when it opens one for writing, so this shows that the
  // refusal came without creating a store, and the next check that the empty file was not filled.
  EXPECT_FALSE(fs::exists(missing / "settingsdb.sqlite3"));
  EXPECT_EQ(fs::file_size(empty / "settingsdb.sqlite3"), 0u);
}

TEST_F(MigrateE2ETest, FailedConnectionsEndWithStatusOneAndNeverASignal) {
  Seed();
  NameSource(dataDir);
  const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
  const Dump sourceBefore = SourceDump(dataDir);
  const auto& s = db->GetServer();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-s", s.host, "-p", std::to_string(s.port), "-d", "vesk_e2e_no_such_db", "-u", s.user, "-w", s.password},
       "database \"vesk_e2e_no_such_db\" does not exist"},
      {{"-s", s.host, "-p", std::to_string(s.port), "-d", db->Name(), "-u", s.user, "-w", "wrong-secret-pw"},
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    // A crash that depends on thread timing may not show in a single run, so each case runs 50
    // times, 100 runs in all.
    for (int i = 0; i < 50; ++i) {
      const CommandRun run = RunCommand((root / "home").string(), c.args);
      // Checked before the status, since a run ended by a signal has status -1 and would otherwise
      // fail with a less telling message.
      ASSERT_EQ(run.signal, 0) << "run " << i << " ended by a signal";
      ASSERT_EQ(run.status, 1) << run.out;
      ASSERT_TRUE(run.out.starts_with("command exited with error: failed to connect to")) << run.out;
      ASSERT_NE(run.out.find(c.error), std::string::npos) << run.out;
      ASSERT_EQ(run.out.find("wrong-secret-pw"), std::string::npos) << run.out;
    }
  }
  EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore);
  EXPECT_EQ(SourceDump(dataDir), sourceBefore);
}

TEST_F(MigrateE2ETest, AServerThatNeverAnswersFailsWithinTheTimeOut) {
  Seed();
  NameSource(dataDir);
  const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
  const testsupport::pgtest::SilentListener silent;
  const int port = silent.Port();
  ASSERT_NE(port, 0);
  const auto& s = db->GetServer();
  // The steady clock is not moved by changes to the system time, so the measured span is reliable.
  const auto start = std::chrono::steady_clock::now();
  const CommandRun run = RunCommand((root / "home").string(),
                                    {"-s", "127.0.0.1", "-p", std::to_string(port), "-d", "db", "-u", s.user, "-w", "pw"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with(fmt::format("command exited with error: failed to connect to host=\"127.0.0.1\" "
                                              "port={} user=\"{}\" database=\"db\": no answer within 10s",
                                              port, s.user)))
      << run.out;
  // The time-out is 10 seconds. The lower bound shows that the command really waited instead of
  // failing at once, and the upper one leaves a slow machine some room.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore);
}

TEST_F(MigrateE2ETest, AReadOnlySourceMigratesAndStaysAsItWas) {
  Seed();
  // A copy of the store, complete in its main file, in a folder the command may only read.
  const fs::path src = root / "src";
  fs::create_directories(src);
  {
    auto conn = common::sqlitedb::Conn::OpenPath((dataDir / "settingsdb.sqlite3").string(), {});
    ASSERT_TRUE(conn);
    // Moves all changes from the write-ahead log into the main file, so that copying that one file
    // below gives a complete store.
    ASSERT_TRUE(conn->ExecScript(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  fs::copy_file(dataDir / "settingsdb.sqlite3", src / "settingsdb.sqlite3");
  const Dump sourceBefore = SourceDump(src);
  ASSERT_FALSE(sourceBefore.empty());
  NameSource(src);
  const auto user = Unprivileged();
  if (user) {
    // Root ignores file permissions, so the command runs as another user. It owns only what it has
    // to write, the data folder and cfg.gob, while src stays closed to its writes.
    HandTo(*user, {dataDir, dataDir / "cfg.gob"});
  } else {
    // Without root the test's user owns the files, so write access is taken from both the store
    // and its folder.
    fs::permissions(src / "settingsdb.sqlite3", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const std::string bytesBefore = Bytes(src / "settingsdb.sqlite3");

  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db), std::nullopt, RunAs{user});
  EXPECT_EQ(run.out, kLines);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Bytes(src / "settingsdb.sqlite3"), bytesBefore);
  // The store must be the sole entry: no write-ahead log or shared-memory file may be left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(src), fs::directory_iterator()), 1);
  const Dump target = TargetDump(*db);
  EXPECT_EQ(target.at("ServerName"), sourceBefore.at("ServerName"));
  EXPECT_EQ(target.at("smtp_blacklist|ip"), sourceBefore.at("smtp_blacklist|ip"));
  EXPECT_EQ(Cfg()["SettingsDB"]["PluginName"], "pgsqlSettingsDB");
}

TEST_F(MigrateE2ETest, TheSystemConfigurationIsRewrittenInAReadOnlyFolderAndThroughALink) {
  Seed();
  const auto& s = db->GetServer();
  const auto user = Unprivileged();
  // A folder that allows no new file: the file is rewritten in place, its owner and group kept.
  {
    if (user) {
      // Only the file is handed over. Its folder still belongs to the test's user, so the command
      // can't create a new file there and rename it over the old one.
      HandTo(*user, {dataDir / "cfg.gob"});
    } else {
      fs::permissions(dataDir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    struct stat before {};
    ASSERT_EQ(stat((dataDir / "cfg.gob").c_str(), &before), 0);
    const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db), std::nullopt, RunAs{user});
    EXPECT_EQ(run.out, kLines);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Cfg()["SettingsDB"]["PluginName"], "pgsqlSettingsDB");
    EXPECT_EQ(Cfg()["SettingsDB"]["Params"]["Port"], std::to_string(s.port));
    struct stat after {};
    ASSERT_EQ(stat((dataDir / "cfg.gob").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // HandTo added read access for group and others, so the file was wider than this before the
    // run; the command has to narrow it to 0600 itself.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    for (const auto& e : fs::directory_iterator(dataDir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".cfg.gob")) << e.path();  // nothing left beside
    }
    // Moving cfg.gob out of the folder below needs write access to the folder again.
    fs::permissions(dataDir, fs::perms::owner_all);
  }
  // A link: its target gets the content and the link stays.
  {
    const fs::path real = root / "real";
    fs::create_directories(real);
    // Done while the path is still a plain file; the rename then moves the finished content and
    // the link takes its place.
    NameSource(dataDir);
    fs::rename(dataDir / "cfg.gob", real / "cfg.gob");
    fs::create_symlink(real / "cfg.gob", dataDir / "cfg.gob");
    // A second database with a different name, so that the Db value read at the end can only come
    // from this run.
    auto again = TempDatabase::Create("vesk_e2e_link");
    ASSERT_TRUE(again) << again.error().Message();
    const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*again));
    EXPECT_EQ(run.out, kLines);
    EXPECT_TRUE(fs::is_symlink(dataDir / "cfg.gob"));
    EXPECT_EQ(fs::read_symlink(dataDir / "cfg.gob"), real / "cfg.gob");
    // Cfg opens the path in dataDir and so reads through the link; the new name shows that the
    // content reached the real file.
    EXPECT_EQ(Cfg()["SettingsDB"]["Params"]["Db"], again->Name());
  }
}

TEST_F(MigrateE2ETest, ABrokenLineInTheSystemConfigurationNeverShowsThePassword) {
  Seed();
  // The password is broken by a raw line break, which JSON forbids inside a string. The sixth line
  // has 2 tabs, then 20 characters up to and including the opening quote, then the 4 of "top-", so
  // the line break itself stands at column 27, as the message below says.
  std::ofstream(dataDir / "cfg.gob") << "{\n\t\"Version\": \"\",\n\t\"NodeID\": \"ab\",\n\t\"SettingsDB\": {\n"
                                        "\t\t\"PluginName\": \"sqliteSettingsDB\",\n\t\t\"Params\": {\"Pass\": \"top-\nsecret\"}\n\t}\n}";
  const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with(fmt::format("command exited with error: decode {}: invalid JSON at line 6, column 27",
                                              (dataDir / "cfg.gob").string())))
      << run.out;
  // A parser's message may quote the text it stopped at, so both halves of the broken password are
  // looked for separately.
  EXPECT_EQ(run.out.find("top-"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
}

// A source the command may write is still only read: a vacuum long due, an older schema and a
// missing system row leave its bytes as they were; a schema older than the copy reads is refused.
TEST_F(MigrateE2ETest, AWritableSourceIsNeverChanged) {
  Seed();
  const fs::path file = dataDir / "settingsdb.sqlite3";
  const auto change = [&](const std::string& sql) {
    auto conn = common::sqlitedb::Conn::OpenPath(file.string(), {});
    ASSERT_TRUE(conn);
    // The checkpoint brings the change into the main file, the only one that Bytes reads. The
    // connection closes when the lambda returns, before the command starts.
    ASSERT_TRUE(conn->ExecScript(Context::Background(), sql + " PRAGMA wal_checkpoint(TRUNCATE);"));
  };
  // The changes pile up in one file: the case without a system row still has the older schema of
  // the case before it.
  const struct {
    std::string name;
    std::string sql;
    std::string refusal;  // "": the run copies
  } cases[] = {
      {"a vacuum long due", "UPDATE system SET vacuum_time = 1000;", ""},
      {"schema 4 without login sessions", "DROP TABLE auth_sessions; UPDATE schema_migrations SET version = 4;", ""},
      {"no system row", "DELETE FROM system;", ""},
      {"an unfinished first schema", "UPDATE schema_migrations SET version = 1, dirty = 1;",
       "is at schema version 1 (left unfinished by a failed upgrade), older than version 1 that is needed: run "
       "the mail server once to upgrade it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change(c.sql);
    const Dump sourceBefore = SourceDump(dataDir);
    // A successful run points the configuration at its target, so the source has to be named anew
    // for each case.
    NameSource(dataDir);
    const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
    // Taken after SourceDump has opened and closed the store, so nothing the test does itself is
    // counted as a change by the command.
    const std::string bytesBefore = Bytes(file);
    // A new target per case, so that tables from an earlier copy can't be mistaken for something a
    // refused run wrote.
    auto target = TempDatabase::Create("vesk_e2e_src");
    ASSERT_TRUE(target) << target.error().Message();
    const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*target));
    EXPECT_EQ(Bytes(file), bytesBefore);
    if (c.refusal.empty()) {
      EXPECT_EQ(run.out, kLines);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(TargetDump(*target).at("ServerName"), sourceBefore.at("ServerName"));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.out.starts_with(fmt::format("command exited with error: the source settings store cannot be "
                                                  "copied: {} {}",
                                                  file.string(), c.refusal)))
          << run.out;
      EXPECT_FALSE(TargetTouched(*target));
      EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore);
    }
  }
}

// A target that stops answering once the copy has begun ends the run after the answer time-out,
// with exit 1 and a line naming the host and port; a rerun through a working connection then
// comes out as one clean run.
TEST_F(MigrateE2ETest, ATargetThatStopsAnsweringEndsTheRunAfterTheAnswerTimeOut) {
  Seed();
  auto clean = TempDatabase::Create("vesk_e2e_clean");
  ASSERT_TRUE(clean) << clean.error().Message();
  ASSERT_EQ(RunCommand((root / "home").string(), TargetArgs(*clean)).out, kLines);
  NameSource(dataDir);
  const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
  const Dump sourceBefore = SourceDump(dataDir);

  const auto& s = db->GetServer();
  // The command will talk to the real server through this proxy, which can go silent in the middle
  // of a run while the connections stay open.
  auto proxy = std::make_unique<testsupport::tcpproxy::TestProxy>(s.host, s.port);
  ASSERT_TRUE(proxy->Ok());
  // The server stops answering at the lists step's first request (its keys begin "greylist|"),
  // however fast the command got there.
  proxy->SetStallOnClientBytes("greylist|");
  const std::vector<std::string> viaProxy = {"-s", "127.0.0.1", "-p", std::to_string(proxy->Port()), "-d",
                                             db->Name(), "-u", s.user, "-w", s.password};
  const auto start = std::chrono::steady_clock::now();
  // The answer time-out is shortened to 3 seconds through the environment, which keeps the test
  // short.
  const Started run = StartCommand((root / "home").string(), viaProxy,
                                   RunAs{.user = std::nullopt, .env = {{"VESK_MIGRATE_ANSWER_TIMEOUT", "3s"}}});
  const std::string first = ReadLines(run, 1);
  // This line shows that the copy had begun, so the failure that follows is not one of connecting.
  ASSERT_EQ(first, "general settings copied\n");
  const CommandRun stalled = FinishCommand(run);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(proxy->Stalled());
  EXPECT_EQ(stalled.signal, 0);
  EXPECT_EQ(stalled.status, 1);
  EXPECT_TRUE(stalled.out.starts_with(fmt::format("command exited with error: no answer from host=\"127.0.0.1\" "
                                                  "port={} within 3s",
                                                  proxy->Port())))
      << stalled.out;
  // Searching for an empty string finds it at position 0, so with an empty password the check
  // would fail for no reason.
  if (!s.password.empty()) {
    EXPECT_EQ(stalled.out.find(s.password), std::string::npos);
  }
  // The clock started before the command, so the span includes its start and the first step; 2.5
  // seconds is a loose lower bound for a time-out of 3.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore);
  // Gone with the proxy, the stalled connections end, and the server rolls back what they held.
  proxy.reset();

  const CommandRun again = RunCommand((root / "home").string(), TargetArgs(*db));
  ASSERT_EQ(again.out, kLines);
  EXPECT_EQ(again.status, 0);
  // Even though the first attempt broke off during the lists step, the rerun must give the same
  // target as the undisturbed run.
  EXPECT_EQ(TargetDump(*db), TargetDump(*clean));
  EXPECT_EQ(SourceDump(dataDir), sourceBefore);
}

TEST_F(MigrateE2ETest, AnUnreadableAnswerTimeOutIsRefused) {
  Seed();
  NameSource(dataDir);
  const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
  // A value that is no duration, one of zero and a negative one; all three must be refused with
  // the same message.
  for (const std::string value : {"soon", "0s", "-5s"}) {
    const CommandRun run = RunCommand((root / "home").string(), TargetArgs(*db), std::nullopt,
                                      RunAs{.user = std::nullopt, .env = {{"VESK_MIGRATE_ANSWER_TIMEOUT", value}}});
    EXPECT_EQ(run.status, 1) << value;
    EXPECT_TRUE(run.out.starts_with(fmt::format("command exited with error: invalid VESK_MIGRATE_ANSWER_TIMEOUT "
                                                "\"{}\": a duration such as 60s or 500ms is expected",
                                                value)))
        << run.out;
    // The value is refused before the schema is created, so the target has no tables.
    EXPECT_FALSE(TargetTouched(*db)) << value;
    EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore) << value;
  }
}

TEST_F(MigrateE2ETest, APasswordThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  Seed();
  NameSource(dataDir);
  const std::string cfgBefore = Bytes(dataDir / "cfg.gob");
  const auto& s = db->GetServer();
  // The literal is split because a hex escape takes in every hex digit that follows, and the c
  // would become part of it. The byte E9 opens a three-byte sequence in UTF-8, but c is no
  // continuation byte, so the text is invalid.
  const std::string latin1 = "s\xE9" "cr\xE8" "t";  // "secret" with accents, in Latin-1
  const CommandRun run = RunCommand((root / "home").string(), {"-s", s.host, "-p", std::to_string(s.port), "-d",
                                                               db->Name(), "-u", s.user, "-w", latin1});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("command exited with error: the password is not valid UTF-8")) << run.out;
  // The message has to name the problem without repeating the password.
  EXPECT_EQ(run.out.find(latin1), std::string::npos) << run.out;
  // The password would end up in cfg.gob, whose JSON text has to be UTF-8, so it must be refused
  // before the file or the target is written.
  EXPECT_EQ(Bytes(dataDir / "cfg.gob"), cfgBefore);
  EXPECT_FALSE(TargetTouched(*db));
}

}  // namespace
}  // namespace vesk
