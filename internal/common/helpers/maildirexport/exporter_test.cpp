/*
 * Drives the exporter through its public calls over a memory store and an SQLite store, with real
 * folders but a manual clock and made-up free space and host name. The tests keep in step with the
 * background task in two ways: gates hold the work at a known point, and Restart destroys the job,
 * which waits for its tasks, then makes a new one that knows only what was stored. The work
 * functions here ignore their context, so ending the job does not cut them short. Expected states
 * start from Started and are mostly compared whole, so an unplanned change of another field fails
 * too.
 */
#include "internal/common/helpers/maildirexport/exporter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/job_state.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/jobtest/jobtest.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::common::helpers::maildirexport {
namespace {

namespace fs = std::filesystem;
namespace memsettings = testsupport::memsettings;
using std::chrono::seconds;
using testsupport::jobtest::Gate;
using timeutil::Time;

constexpr std::string_view kRoot = "plugins|2|maildirStorage";
// The key the exporter must build from kRoot and an address at example.com; the tests seed and
// read the store under it directly.
constexpr std::string_view kKey = "plugins|2|maildirStorage|example.com|ExportInfos";

// The message beneath the trace, so that the checks do not depend on where an error was traced.
std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

// A manual clock, a fake free-space figure and host name, and a temporary folder; the tests'
// stores are made active by the fixtures below.
class ExporterBase : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and a random number keep the folders of test runs going on at once apart.
    dir = fs::temp_directory_path() /
          fmt::format("vesk-export-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The job has to end before its folder is removed. It also has to end before the derived
    // fixture's store goes: members of a derived class are destroyed before those of the base, so
    // without this the store would go first.
    exporter.reset();
    fs::remove_all(dir);
  }

  Time Now() const { return clock.Now(); }
  void Advance(std::chrono::nanoseconds d) { clock.Advance(d); }

  std::unique_ptr<Exporter> New() {
    Options opts;
    opts.now = [this] { return Now(); };
    // The figure is read at each call, so a test can change `free` without making a new exporter.
    opts.freeSpace = [this](const std::string&) { return free.load(); };
    opts.hostname = [] { return std::string("node1"); };
    // No store is named here, so the same function serves both the memory and the SQLite fixture.
    return NewExporter(ctx, plugins::settingsdb::JobStateStore(), std::move(opts));
  }
  // Waits for the running exports by ending the job, and makes a new one.
  void Restart() {
    // Assigning New() without this reset would make the new job while the old one could still be
    // running.
    exporter.reset();
    exporter = New();
  }

  std::string Target(std::string_view name) const { return (dir / name).string(); }

  // The state the tests expect of an export started at `start` into `target`.
  static ExportInfo Started(Time start, std::string target) {
    // PercentComplete, Duration and Error keep their defaults, as in the entry Start stores before
    // the first report.
    ExportInfo info;
    info.Status = Status::Active;
    info.LastUpdate = start;
    info.TargetFolder = std::move(target);
    info.Hostname = "node1";
    return info;
  }

  const Context ctx = Context::Background();
  fs::path dir;
  testsupport::jobtest::ManualClock clock;
  // 2^40 bytes, far above the estimates used here, so space runs short only where a test lowers
  // the figure.
  std::atomic<uint64_t> free{uint64_t(1) << 40};
  std::unique_ptr<Exporter> exporter;
  testsupport::fakeplugins::JournalCapture journal;
};

class ExporterTest : public ExporterBase {
protected:
  void SetUp() override {
    ExporterBase::SetUp();
    exporter = New();
  }

  std::string StoredText() const { return mem.Text(kKey); }
  int Writes() const { return mem.Writes(); }
  void StoreText(const std::string& text) { ASSERT_TRUE(store->SetString(ctx, kKey, text)); }

  testsupport::jobtest::ActiveMemStore mem;
  // Initialized from `mem`, so it must be declared after it.
  const std::shared_ptr<memsettings::Store> store = mem.store;
};

TEST_F(ExporterTest, GetInfoDropsOnlyActiveEntriesOlderThanAMinute) {
  auto entry = [&](Status status, seconds age) {
    // 59 and 61 seconds lie on either side of kStaleAfter. The entries aged an hour show that age
    // matters only for Active ones.
    ExportInfo info = Started(Now().Add(-age), "/srv/x");
    info.Status = status;
    info.PercentComplete = 10;
    return info;
  };
  const std::map<std::string, ExportInfo> stored = {
      {"fresh@example.com", entry(Status::Active, seconds(59))},
      {"stale@example.com", entry(Status::Active, seconds(61))},
      {"done@example.com", entry(Status::Finished, seconds(3600))},
      {"failed@example.com", entry(Status::Error, seconds(3600))},
  };
  StoreText(records::ToJsonText(stored));
  // Forgets the seeding write, so that the counts below cover only what the exporter writes.
  store->ClearCalls();

  auto none = exporter->GetInfo(kRoot, "none@example.com");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, ExportInfo{});
  EXPECT_EQ(none->Status, Status::NotFound);
  EXPECT_EQ(Writes(), 0);

  for (const char* kept : {"fresh@example.com", "done@example.com", "failed@example.com"}) {
    auto info = exporter->GetInfo(kRoot, kept);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(*info, stored.at(kept)) << kept;
  }
  // Reading an entry that is kept must not write the map back.
  EXPECT_EQ(Writes(), 0);

  auto stale = exporter->GetInfo(kRoot, "stale@example.com");
  ASSERT_TRUE(stale) << stale.error().Message();
  EXPECT_EQ(*stale, ExportInfo{});
  auto left = stored;
  left.erase("stale@example.com");
  // The stale entry is gone from the store as well as from the answer, and the other three are
  // unchanged.
  EXPECT_EQ(StoredText(), records::ToJsonText(left));

  // Finished and failed states stay until they are cleared; the last removal leaves "{}".
  for (const char* addr : {"fresh@example.com", "done@example.com", "failed@example.com"}) {
    ASSERT_TRUE(exporter->Finish(kRoot, addr));
  }
  EXPECT_EQ(StoredText(), "{}");
}

TEST_F(ExporterTest, StartLeavesARecordedExportAlone) {
  for (Status status : {Status::Active, Status::Finished, Status::Error}) {
    ExportInfo info = Started(Now(), "/srv/old");
    info.Status = status;
    const std::string text = records::ToJsonText(std::map<std::string, ExportInfo>{{"a@example.com", info}});
    StoreText(text);
    // The estimate and the work share this counter, so 0 at the end means that neither ran.
    int calls = 0;
    auto st = exporter->Start(
        kRoot, "a@example.com", Target("new"),
        [&](const Context&) -> Result<int64_t> { return ++calls; },
        [&](const Context&) -> vesk::Status { return ++calls, vesk::Status{}; });
    EXPECT_TRUE(st) << st.error().Message();
    // Waits for a task that might have been started by mistake, so that its effects would show in
    // the checks below.
    Restart();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(StoredText(), text);
    // The folder is made only after the check for a recorded state, so a refused start leaves no
    // trace on disk either.
    EXPECT_FALSE(fs::exists(Target("new")));
  }
}

TEST_F(ExporterTest, StartRecordsTheOutcomeInTheState) {
  // A plain file where a folder is wanted makes the folder step fail, both when it is the target
  // itself and when it is the target's parent.
  ASSERT_TRUE(std::ofstream(Target("file")) << "x");
  struct Case {
    std::string name;
    std::string target;
    std::function<Result<int64_t>()> estimate;
    uint64_t free;
    std::function<vesk::Status()> work;
    Status status;
    std::string error;
    bool worked;
  };
  auto size = [](int64_t n) { return [n]() -> Result<int64_t> { return n; }; };
  auto ok = [] { return vesk::Status{}; };
  // The `free` figures probe the ten percent margin: an estimate of 1000 needs 1100, so 1099 is
  // short and 1101 is enough. `worked` is false where the failure comes before the work, which is
  // also where an error text may be set; failed estimates and failed work leave the text empty.
  const std::vector<Case> cases = {
      {"file", Target("file"), size(1), 100, ok, Status::Error,
       "Не получилось создать папку: mkdir " + Target("file") + ": Not a directory", false},
      {"under-file", Target("file/sub"), size(1), 100, ok, Status::Error,
       "Не получилось создать папку: mkdir " + Target("file") + ": Not a directory", false},
      {"estimate-fails", Target("e1"), [] { return Result<int64_t>(Fail(trace::Error("no size"))); },
       100, ok, Status::Error, "", false},
      {"estimate-throws", Target("e2"),
       []() -> Result<int64_t> { throw std::runtime_error("size blew up"); }, 100, ok,
       Status::Error, "", false},
      {"space-short", Target("s1"), size(1000), 1099, ok, Status::Error,
       "Недостаточно места в целевой папке", false},
      {"space-enough", Target("s2"), size(1000), 1101, ok, Status::Finished, "", true},
      {"empty-on-full-disk", Target("s3"), size(0), 0, ok, Status::Finished, "", true},
      {"nested", Target("n/e/s/t"), size(1), 100, ok, Status::Finished, "", true},
      {"work-fails", Target("w1"), size(1), 100,
       [] { return vesk::Status(Fail(trace::Error("disk gone"))); }, Status::Error, "", true},
      {"work-throws", Target("w2"), size(1), 100,
       []() -> vesk::Status { throw std::runtime_error("copy blew up"); }, Status::Error, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = c.name + "@example.com";
    // Only the work moves the clock, so this is the time Start records in every case.
    const Time start = Now();
    free = c.free;
    bool worked = false;
    auto st = exporter->Start(
        kRoot, addr, c.target, [&](const Context&) { return c.estimate(); },
        [&](const Context&) {
          worked = true;
          // Gives the run a length of exactly 2 s, hence the Duration of 2000000000 below; a case
          // that never reaches the work keeps 0.
          Advance(seconds(2));
          return c.work();
        });
    ASSERT_TRUE(st) << st.error().Message();
    // Joins the task's thread, after which `worked` can be read without a race and the final state
    // is in the store.
    Restart();
    EXPECT_EQ(worked, c.worked);
    ExportInfo want = Started(start, c.target);
    want.Status = c.status;
    want.Error = c.error;
    want.Duration = c.worked ? 2'000'000'000 : 0;
    auto got = exporter->GetInfo(kRoot, addr);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(records::ToJsonText(*got), records::ToJsonText(want));
  }
  struct stat st {};
  ASSERT_EQ(::stat(Target("n/e").c_str(), &st), 0);
  // The folders made on the way to the target get mode 0700 too, less the umask. The umask can
  // only be read by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // The causes of failed estimates and work are only in DEBUG lines.
  const auto lines = journal.Lines();
  for (const char* cause : {"no size", "size blew up", "disk gone", "copy blew up"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("[DEBUG] ") && l.find(cause) != std::string::npos;
    })) << cause;
  }
}

TEST_F(ExporterTest, ProgressWhileActiveAndFinalStateOverIt) {
  // `entered` tells the test that the work is running, and `release` keeps it running until the
  // test has looked at the state.
  Gate entered, release;
  const Time start = Now();
  auto st = exporter->Start(
      kRoot, "a@example.com", Target("a"), [](const Context&) -> Result<int64_t> { return 1; },
      [&](const Context&) {
        entered.Open();
        release.Wait();
        return vesk::Status{};
      });
  ASSERT_TRUE(st) << st.error().Message();
  entered.Wait();
  auto running = exporter->GetInfo(kRoot, "a@example.com");
  ASSERT_TRUE(running);
  // The Active entry is in the store by the time the work runs, still without a percent.
  EXPECT_EQ(*running, Started(start, Target("a")));

  Advance(seconds(30));
  ASSERT_TRUE(exporter->SetProgress(kRoot, "a@example.com", 42.9));
  // The report moves LastUpdate to 30 s after the start and cuts 42.9 to 42.
  ExportInfo progressed = Started(Now(), Target("a"));
  progressed.PercentComplete = 42;
  EXPECT_EQ(*exporter->GetInfo(kRoot, "a@example.com"), progressed);

  // A second start while the export runs changes nothing.
  ASSERT_TRUE(exporter->Start(kRoot, "a@example.com", Target("b"), nullptr, nullptr));
  // The folder is still "a", and the null functions were not called: the start ended at the
  // recorded Active state.
  EXPECT_EQ(*exporter->GetInfo(kRoot, "a@example.com"), progressed);

  Advance(seconds(5));
  release.Open();
  Restart();
  // Built from `start`, not from the time of the last report: the final entry replaces the
  // progress, so the percent is absent again. The Duration is 30 s plus 5 s.
  ExportInfo finished = Started(start, Target("a"));
  finished.Status = Status::Finished;
  finished.Duration = 35'000'000'000;
  EXPECT_EQ(*exporter->GetInfo(kRoot, "a@example.com"), finished);
}

TEST_F(ExporterTest, StaleStateOfARunningExportDoesNotLetASecondOneStart) {
  Gate entered, release;
  std::atomic<int> estimates = 0;
  auto start = [&] {
    return exporter->Start(
        kRoot, "a@example.com", Target("a"),
        [&](const Context&) -> Result<int64_t> { return ++estimates; },
        [&](const Context&) {
          entered.Open();
          release.Wait();
          return vesk::Status{};
        });
  };
  ASSERT_TRUE(start());
  entered.Wait();
  // No report comes for 61 s, so the next read drops the entry, while the work still waits at the
  // gate and keeps its claim.
  Advance(seconds(61));
  EXPECT_EQ(exporter->GetInfo(kRoot, "a@example.com")->Status, Status::NotFound);
  // Progress of an export whose entry was dropped stores nothing.
  ASSERT_TRUE(exporter->SetProgress(kRoot, "a@example.com", 50));
  EXPECT_EQ(StoredText(), "{}");
  ASSERT_TRUE(start());
  // The second start found no entry but could not take the claim, so it returned before its
  // estimate.
  EXPECT_EQ(estimates, 1);
  EXPECT_EQ(StoredText(), "{}");
  release.Open();
  Restart();
  // The end of the work stores the final state even though the entry had been dropped in between.
  EXPECT_EQ(exporter->GetInfo(kRoot, "a@example.com")->Status, Status::Finished);
}

TEST_F(ExporterTest, SetProgressWithoutAnActiveExportStoresNothing) {
  ASSERT_TRUE(exporter->SetProgress(kRoot, "none@example.com", 10));
  ExportInfo done = Started(Now(), "/srv/x");
  done.Status = Status::Finished;
  const std::string text =
      records::ToJsonText(std::map<std::string, ExportInfo>{{"done@example.com", done}});
  StoreText(text);
  store->ClearCalls();
  ASSERT_TRUE(exporter->SetProgress(kRoot, "done@example.com", 10));
  // The write count is needed beside the text: writing the same map back would leave the text
  // equal.
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(StoredText(), text);
}

TEST_F(ExporterTest, AddressWithoutDomainIsRefused) {
  const std::string want = R"(address without a domain: "bob")";
  auto info = exporter->GetInfo(kRoot, "bob");
  ASSERT_FALSE(info);
  EXPECT_EQ(Text(info.error()), want);
  // Each of the three calls fails while the address is being split, before any lock or claim, so
  // the null functions given to Start are never reached.
  for (const auto& st : {exporter->SetProgress(kRoot, "bob", 1), exporter->Finish(kRoot, "bob"),
                         exporter->Start(kRoot, "bob", Target("b"), nullptr, nullptr)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), want);
  }
  // Not even a read reaches the store for such an address.
  EXPECT_TRUE(store->Calls().empty());
  // The domain ends at a second "@".
  ASSERT_TRUE(exporter->Finish(kRoot, "a@example.com@x"));
  // kKey is the map of example.com, so the empty map found there shows which domain was taken.
  EXPECT_EQ(StoredText(), "{}");
}

TEST_F(ExporterTest, StoreAndDecodingFailures) {
  // Only reads fail here; an empty Error lets the other operations through.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "GetString" ? NewError("read down") : Error();
  });
  auto info = exporter->GetInfo(kRoot, "a@example.com");
  ASSERT_FALSE(info);
  EXPECT_EQ(Text(info.error()), "read down");
  EXPECT_TRUE(trace::IsTracedError(info.error()));
  // Start too returns a failed read. It gives up before taking the claim, so the start of the same
  // address further down can go ahead.
  for (const auto& st : {exporter->SetProgress(kRoot, "a@example.com", 1),
                         exporter->Finish(kRoot, "a@example.com"),
                         exporter->Start(kRoot, "a@example.com", Target("a"), nullptr, nullptr)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), "read down");
  }

  // A failed store of the export's state is only a DEBUG line: the export still runs.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "SetString" ? NewError("write down") : Error();
  });
  bool worked = false;
  ASSERT_TRUE(exporter->Start(kRoot, "a@example.com", Target("a"),
                              [](const Context&) -> Result<int64_t> { return 1; },
                              [&](const Context&) { return worked = true, vesk::Status{}; }));
  // The new job must be made only after the old one's task has ended, as the task writes `worked`
  // and the last DEBUG line.
  Restart();
  EXPECT_TRUE(worked);
  const auto lines = journal.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[DEBUG] write down");
  }));
  // Finish hands a failed write to its caller, unlike Start, which only journals it.
  auto finish = exporter->Finish(kRoot, "a@example.com");
  ASSERT_FALSE(finish);
  EXPECT_EQ(Text(finish.error()), "write down");

  store->SetFault(nullptr);
  // The status must be a number, so this one entry makes the whole map fail to decode.
  StoreText(R"({"a@example.com":{"Status":"active"}})");
  auto bad = exporter->GetInfo(kRoot, "a@example.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(trace::IsTracedError(bad.error()));
}

// Two exports of one domain report progress from eight threads each. Every report ends with 99,
// so with each read-change-write of the map done whole, both entries must end at 99; a write
// from a stale copy of the map would bring back an older percent.
TEST_F(ExporterTest, ConcurrentProgressOfOneDomainLosesNoChange) {
  const std::vector<std::string> addrs = {"a@example.com", "b@example.com"};
  Gate written[2], release;
  for (size_t e = 0; e < addrs.size(); ++e) {
    // `e` is captured by value because the work runs on while the loop moves to the next address.
    ASSERT_TRUE(exporter->Start(
        kRoot, addrs[e], Target(addrs[e]), [](const Context&) -> Result<int64_t> { return 1; },
        [&, e](const Context&) {
          std::vector<std::jthread> threads;
          for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
              // The remainder keeps these values within 0 to 98 (t = 3 and k = 24 give 99 % 99 =
              // 0), so a 99 can come only from a thread's closing report. Whichever thread reports
              // last for an address, that last report is a 99.
              for (int k = 0; k < 25; ++k) {
                ASSERT_TRUE(exporter->SetProgress(kRoot, addrs[e], (t * 25 + k) % 99));
              }
              ASSERT_TRUE(exporter->SetProgress(kRoot, addrs[e], 99));
            });
          }
          // Destroying the jthreads joins them, so the gate opens only after the last report of
          // this export.
          threads.clear();
          written[e].Open();
          release.Wait();
          return vesk::Status{};
        }));
  }
  // Both exports must have finished reporting before either entry is checked, since they write the
  // same map.
  written[0].Wait();
  written[1].Wait();
  for (const auto& addr : addrs) {
    auto info = exporter->GetInfo(kRoot, addr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Status, Status::Active) << addr;
    EXPECT_EQ(info->PercentComplete, 99) << addr;
  }
  // The works are held at their gate until now, so the checks above saw Active entries and not
  // final ones.
  release.Open();
  Restart();
  for (const auto& addr : addrs) EXPECT_EQ(exporter->GetInfo(kRoot, addr)->Status, Status::Finished);
}

// The stored text on the real SQLite store, read back with plain SQL.
class ExporterSQLiteTest : public ExporterBase {
protected:
  void SetUp() override {
    ExporterBase::SetUp();
    exporter = New();
  }
  std::vector<std::string> Rows() const { return sqlite.Stored(kKey); }
  testsupport::jobtest::ActiveSQLiteStore sqlite;
};

TEST_F(ExporterSQLiteTest, StoredTextIsTheMapOfStates) {
  Gate entered, release;
  // The mixed-case address must appear in the stored map exactly as given.
  ASSERT_TRUE(exporter->Start(kRoot, "Ann.Lee@example.com", Target("ann"),
                              [](const Context&) -> Result<int64_t> { return 1; },
                              [&](const Context&) {
                                entered.Open();
                                release.Wait();
                                return vesk::Status{};
                              }));
  entered.Wait();
  // The clock starts at 10:20:30.5, so the report below is stamped 10:20:31.75.
  Advance(std::chrono::milliseconds(1250));
  ASSERT_TRUE(exporter->SetProgress(kRoot, "Ann.Lee@example.com", 42.9));
  EXPECT_EQ(Rows(), std::vector<std::string>{fmt::format(
                        R"({{"Ann.Lee@example.com":{{"Status":1,"Error":"","PercentComplete":42,)"
                        R"("Duration":0,"LastUpdate":"2026-03-05T10:20:31.75Z",)"
                        R"("TargetFolder":"{}","Hostname":"node1"}}}})",
                        Target("ann"))});
  // Together with the 1250 ms above, the run lasts 1500 ms, which is the Duration stored at the
  // end.
  Advance(std::chrono::milliseconds(250));
  release.Open();
  Restart();
  // The finished entry shows the start time and a null percent again; doubled braces in the
  // pattern are fmt's escape for single ones.
  EXPECT_EQ(Rows(), std::vector<std::string>{fmt::format(
                        R"({{"Ann.Lee@example.com":{{"Status":2,"Error":"","PercentComplete":null,)"
                        R"("Duration":1500000000,"LastUpdate":"2026-03-05T10:20:30.5Z",)"
                        R"("TargetFolder":"{}","Hostname":"node1"}}}})",
                        Target("ann"))});
  ASSERT_TRUE(exporter->Finish(kRoot, "Ann.Lee@example.com"));
  // Removing the last entry leaves the row in place with an empty map.
  EXPECT_EQ(Rows(), std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace vesk::common::helpers::maildirexport
