/*
 * Tests the deletion job through its public calls, with a manual clock and a settings store whose
 * text can be read directly. Find and delete functions are lambdas that record what they were
 * given and look at the stored state from inside the running task. Most tests start a job, call
 * Restart to wait for its end, and compare the whole record through a second Deleter. The cases
 * cover defaults, staleness, percentages, refusal of a second start, failing stores and the exact
 * stored text.
 */
#include "internal/common/helpers/mails_deleter/mails_deleter.hpp"

#include <time.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/job_state.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/jobtest/jobtest.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::common::helpers::mails_deleter {
namespace {

namespace memsettings = testsupport::memsettings;
using std::chrono::seconds;
using testsupport::jobtest::Gate;
using timeutil::Time;
using records::MailsPermDeletionInfo;
using Counts = std::map<std::string, int64_t>;

constexpr std::string_view kRoot = "plugins|2|pgStorage";
// Written out in full and not built from kRoot, so a change to the key's format, which would
// orphan states already stored, fails the tests.
constexpr std::string_view kKey = "plugins|2|pgStorage|example.com|MailsPermDeletetionInfo";
// The journal puts this in front of the message; the job's own text starts at "Deleted".
constexpr std::string_view kLogPrefix = "[Mails permament deletion] ";

std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

// The local date of a Unix time, by the C library.
std::string LocalDate(int64_t unix) {
  // A separate route to the date, so the expected value does not come from the time code under
  // test.
  const time_t t = unix;
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The filter the tests start jobs with.
MailsPermDeletionInfo Request(bool onlyFind) {
  MailsPermDeletionInfo info;
  info.Condition.Op = "and";
  info.Condition.Conditions =
      std::vector<std::vector<std::string>>{{"date", "=", "2025-01-31"}, {"a", "b", "c"}};
  // Active, Count, Percent and Error stay at their initial values, so a test sets just the fields
  // it expects to differ.
  info.OnlyFind = onlyFind;
  return info;
}

// A find function that returns `counts`.
FindFunc Found(Counts counts) {
  return [counts](const Context&, const SaveFunc&) -> Result<Counts> { return counts; };
}

// A manual clock and a store of the test's own made active by the fixtures below.
class DeleterBase : public ::testing::Test {
protected:
  // Runs before the derived fixture's store is destroyed, so a task still running can finish its
  // writes. The deleter goes first because its tasks may read through the reader.
  void TearDown() override {
    deleter.reset();
    reader.reset();
  }

  Time Now() const { return clock.Now(); }
  void Advance(std::chrono::nanoseconds d) { clock.Advance(d); }
  std::unique_ptr<Deleter> New() {
    // The clock is read through the fixture at each call, so Advance also affects deleters that
    // already exist.
    return NewDeleter(ctx, plugins::settingsdb::JobStateStore(), Options{[this] { return Now(); }});
  }
  // Waits for the running job by ending the deleter, and makes a new one.
  void Restart() {
    // Ending the deleter waits for its task, which makes the final state certain without sleeping.
    // The pointer is already null while the old object is being destroyed, so a task must not use
    // `deleter` at that time.
    deleter.reset();
    deleter = New();
  }
  // The state as a second job object reads it: the tasks read through it while Restart ends
  // the deleter that runs them.
  MailsPermDeletionInfo Info() {
    auto info = reader->GetInfo(kRoot, "example.com");
    EXPECT_TRUE(info) << info.error().Message();
    // After a failed read the test goes on with an empty record, so the comparison that follows
    // fails too instead of crashing.
    return info.value_or(MailsPermDeletionInfo{});
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    for (const auto& l : journal.Lines()) {
      // Keeps the deletion log apart from the debug lines that failing jobs write to the same
      // journal.
      if (l.starts_with(kLogPrefix)) out.push_back(l);
    }
    return out;
  }

  const Context ctx = Context::Background();
  testsupport::jobtest::ManualClock clock;
  std::unique_ptr<Deleter> deleter;
  // Declared after ctx and clock, which New uses. It starts no jobs, so it is free to read from
  // any task while the other deleter is being ended.
  std::unique_ptr<Deleter> reader = New();
  testsupport::fakeplugins::JournalCapture journal;
};

class DeleterTest : public DeleterBase {
protected:
  void SetUp() override { deleter = New(); }

  std::string StoredText() const { return mem.Text(kKey); }
  int Writes() const { return mem.Writes(); }

  // Must stand before `store`, which is initialised from it.
  testsupport::jobtest::ActiveMemStore mem;
  const std::shared_ptr<memsettings::Store> store = mem.store;
};

TEST_F(DeleterTest, DefaultRecordHasTodaysDate) {
  MailsPermDeletionInfo want;
  want.Condition.Op = "and";
  want.Condition.Conditions =
      std::vector<std::vector<std::string>>{{"date", "=", LocalDate(Now().Unix())}};
  EXPECT_EQ(Info(), want);
  // Reading a missing state gives the default without storing it.
  EXPECT_EQ(Writes(), 0);
  ASSERT_TRUE(deleter->Finish(kRoot, "example.com"));
  EXPECT_EQ(StoredText(), "null");
  EXPECT_EQ(Info(), want);
  // Keys missing in the stored text keep the default's values.
  ASSERT_TRUE(store->SetString(ctx, kKey, R"({"Count":5})"));
  want.Count = 5;
  EXPECT_EQ(Info(), want);
}

TEST_F(DeleterTest, ActiveStateIsClearedAfterAMinuteWithoutUpdate) {
  // The two active rows lie one second on either side of the 60 s limit. The third shows that an
  // inactive state is kept even after an hour.
  for (const auto& [active, age, cleared] : std::vector<std::tuple<bool, int, bool>>{
           {true, 59, false}, {true, 61, true}, {false, 3600, false}}) {
    SCOPED_TRACE(fmt::format("active {} age {}", active, age));
    MailsPermDeletionInfo stored = Request(false);
    stored.Active = active;
    stored.Percent = 40;
    stored.LastUpdate = Now().Add(-seconds(age));
    ASSERT_TRUE(store->SetString(ctx, kKey, records::ToJsonText(stored)));
    const MailsPermDeletionInfo got = Info();
    if (cleared) {
      // The stored filter also begins with "date", so the proof of clearing is in the next two
      // checks: the job is no longer active and the read itself has written "null".
      EXPECT_EQ(got.Condition.Conditions->at(0).at(0), "date");
      EXPECT_FALSE(got.Active);
      EXPECT_EQ(StoredText(), "null");
    } else {
      EXPECT_EQ(got, stored);
    }
  }
}

TEST_F(DeleterTest, FindOnlySumsTheCounts) {
  bool deleted = false;
  ASSERT_TRUE(deleter->Start(
      kRoot, "example.com", Request(true),
      [&](const Context&, const SaveFunc& save) -> Result<Counts> {
        // A save refreshes the state's last update.
        Advance(seconds(30));
        if (auto st = save(); !st) return Fail(st.error());
        EXPECT_EQ(Info().LastUpdate, Now());
        EXPECT_TRUE(Info().Active);
        return Counts{{"m1", 3}, {"m2", 0}, {"m3", 4}};
      },
      [&](const Context&, const std::vector<std::string>&, const ProgressFunc&) {
        // The comma sets the flag and then returns success; the flag must stay false, as a
        // find-only job does not delete.
        return deleted = true, Status{};
      }));
  Restart();
  MailsPermDeletionInfo want = Request(true);
  // 3 + 0 + 4 from the three mailboxes.
  want.Count = 7;
  want.Percent = 100;
  want.LastUpdate = Now();
  EXPECT_EQ(Info(), want);
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(DeleterTest, DeleteReportsPercentAndLogsTheTotal) {
  const std::string filter = "(date = 2025-01-31) and (a b c)";
  struct Case {
    std::string name;
    Counts found;
    std::vector<int64_t> reports;  // deleted per finished mailbox
    Error fails;                   // the delete function's result
    std::vector<int64_t> percents;  // stored after each report
    int64_t percent;                // stored at the end
    std::string error;
    std::vector<std::string> log;
  };
  // One of three mailboxes is 33 percent and two are 66; the last report gives 99, and only the
  // end of the job stores 100. With two mailboxes the first report gives 50. The third case fails
  // after one of three, so it stays at 33 and still logs its 5 messages. Where the total is 0 no
  // log line is expected.
  const std::vector<Case> cases = {
      {"three", {{"m1", 2}, {"m2", 5}, {"m3", 1}}, {2, 5, 1}, Error(), {33, 66, 99}, 100, "",
       {fmt::format("{}Deleted 8 mails via filter: {}", kLogPrefix, filter)}},
      {"nothing-deleted", {{"m1", 0}, {"m2", 0}}, {0, 0}, Error(), {50, 99}, 100, "", {}},
      {"five-then-failure", {{"m1", 5}, {"m2", 5}, {"m3", 5}}, {5},
       trace::Trace(trace::Error("storage gone")), {33}, 33, "storage gone",
       {fmt::format("{}Deleted 5 mails via filter: {}", kLogPrefix, filter)}},
      {"empty-map", {}, {}, Error(), {}, 100, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(deleter->Finish(kRoot, "example.com"));
    // The journal gathers lines over all cases, so each case compares only those added after this
    // point.
    const size_t logged = LogLines().size();
    std::vector<std::string> keys;
    std::vector<int64_t> percents;
    // A count left in the request is cleared by a successful run only.
    MailsPermDeletionInfo request = Request(false);
    request.Count = 9;
    ASSERT_TRUE(deleter->Start(
        kRoot, "example.com", request, Found(c.found),
        [&](const Context&, const std::vector<std::string>& k, const ProgressFunc& progress) {
          keys = k;
          for (int64_t n : c.reports) {
            if (auto st = progress(n); !st) return st;
            // Read back from the store, which shows that the percentage is already saved when
            // progress returns.
            percents.push_back(Info().Percent);
            EXPECT_TRUE(Info().Active);
          }
          return c.fails ? Status(Fail(c.fails)) : Status{};
        }));
    Restart();
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> wantKeys;
    for (const auto& [k, n] : c.found) wantKeys.push_back(k);
    EXPECT_EQ(keys, wantKeys);
    EXPECT_EQ(percents, c.percents);
    MailsPermDeletionInfo want = Request(false);
    // The 9 comes from the request: success resets it to 0, failure leaves it.
    want.Count = c.error.empty() ? 0 : 9;
    want.Percent = c.percent;
    want.Error = c.error;
    want.LastUpdate = Now();
    EXPECT_EQ(Info(), want);
    const auto lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()), c.log);
  }
}

TEST_F(DeleterTest, FindFailureIsStoredWithoutTraceLines) {
  // The same message arrives once as a returned error wrapped in two traces and once as an
  // exception; both must end in the same stored text.
  for (const auto& [name, find] : std::vector<std::pair<std::string, FindFunc>>{
           {"traced", [](const Context&, const SaveFunc&) -> Result<Counts> {
              return Fail(trace::Trace(trace::Trace(trace::Error("index is broken"))));
            }},
           {"throws", [](const Context&, const SaveFunc&) -> Result<Counts> {
              throw std::runtime_error("index is broken");
            }}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(deleter->Finish(kRoot, "example.com"));
    // No delete function is needed, because the job ends at the failed find before it would be
    // called.
    ASSERT_TRUE(deleter->Start(kRoot, "example.com", Request(false), find, nullptr));
    Restart();
    MailsPermDeletionInfo want = Request(false);
    want.Percent = 100;
    want.Error = "index is broken";
    want.LastUpdate = Now();
    EXPECT_EQ(Info(), want);
  }
  const auto lines = journal.Lines();
  // The trace is not lost: the stored error is the bare message, while the debug line in the
  // journal keeps the trace lines.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[DEBUG] index is broken") && l.find("TRACE") != std::string::npos;
  }));
  EXPECT_TRUE(LogLines().empty());
}

// Four hundred mailboxes deleted by eight threads at once: every report counts, the percent never
// reaches 100 before the end, and the log line has the exact total.
TEST_F(DeleterTest, ProgressFromManyThreadsCountsExactly) {
  Counts found;
  for (int i = 0; i < 400; ++i) found[fmt::format("m{:03}", i)] = 3;
  int64_t last = -1;
  ASSERT_TRUE(deleter->Start(
      kRoot, "example.com", Request(false), Found(found),
      [&](const Context&, const std::vector<std::string>& keys, const ProgressFunc& progress) {
        std::vector<std::jthread> threads;
        std::atomic<size_t> next = 0;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&] {
            // Each thread takes the next free index until the keys run out, so every mailbox is
            // reported exactly once whatever the scheduling.
            for (size_t i; (i = next.fetch_add(1)) < keys.size();) {
              EXPECT_TRUE(progress(3));
            }
          });
        }
        // Destroying the threads joins them, so the percentage below is read after the last report
        // and while the job is still active.
        threads.clear();
        last = Info().Percent;
        return Status{};
      }));
  Restart();
  EXPECT_EQ(last, 99);
  EXPECT_EQ(Info().Percent, 100);
  // 400 mailboxes with 3 messages each.
  EXPECT_EQ(LogLines(), std::vector<std::string>{fmt::format(
                            "{}Deleted 1200 mails via filter: (date = 2025-01-31) and (a b c)",
                            kLogPrefix)});
  // One write by Start, one for each report and one at the end; a lost or doubled store would
  // change the sum.
  EXPECT_EQ(Writes(), 1 + 400 + 1);
}

TEST_F(DeleterTest, SecondStartIsRefusedWhileAJobRuns) {
  // `entered` tells the test that find is running, and `release` holds it there, so the refusals
  // below surely meet a live job.
  Gate entered, release;
  int finds = 0;
  auto start = [&] {
    return deleter->Start(kRoot, "example.com", Request(true),
                          [&](const Context&, const SaveFunc&) -> Result<Counts> {
                            ++finds;
                            entered.Open();
                            release.Wait();
                            return Counts{{"m1", 1}};
                          },
                          nullptr);
  };
  ASSERT_TRUE(start());
  entered.Wait();
  const std::string running = StoredText();
  const std::string want = R"(permanent deletion is already running for "example.com")";
  // At age 0 the stored active state refuses the start. At 61 s that state is stale, so only the
  // claim held by this process is left to refuse it.
  for (int age : {0, 61}) {
    SCOPED_TRACE(age);
    Advance(seconds(age));
    auto st = start();
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), want);
  }
  // The second refusal read the state as stale and cleared it; nothing else was stored.
  EXPECT_EQ(StoredText(), "null");
  release.Open();
  Restart();
  // The refused starts never reached find. The job that was running still stored its result over
  // the "null".
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(Info().Count, 1);

  // An active state stored by another process refuses too, until it is a minute old.
  MailsPermDeletionInfo elsewhere = Request(false);
  elsewhere.Active = true;
  // At 59 s the foreign state is fresh and blocks the start; the two seconds added below make it
  // 61 s old, and the same start succeeds because no task here holds the key.
  elsewhere.LastUpdate = Now().Add(-seconds(59));
  ASSERT_TRUE(store->SetString(ctx, kKey, records::ToJsonText(elsewhere)));
  auto st = deleter->Start(kRoot, "example.com", Request(true), Found({}), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), want);
  Advance(seconds(2));
  ASSERT_TRUE(deleter->Start(kRoot, "example.com", Request(true), Found({{"m", 2}}), nullptr));
  Restart();
  EXPECT_EQ(Info().Count, 2);
}

TEST_F(DeleterTest, StoreFailures) {
  // The hook gets the name of each store operation and makes just the matching one fail, so reads
  // and writes can be broken separately.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "GetString" ? NewError("read down") : Error();
  });
  auto info = deleter->GetInfo(kRoot, "example.com");
  ASSERT_FALSE(info);
  EXPECT_EQ(Text(info.error()), "read down");
  // The error handed to the caller keeps its trace; only texts meant for the record are stripped.
  EXPECT_TRUE(trace::IsTracedError(info.error()));

  bool found = false;
  auto find = [&](const Context&, const SaveFunc&) -> Result<Counts> {
    return found = true, Counts{{"m1", 1}};
  };
  // Reads work again here, so Start gets past its check and fails at recording the job.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "SetString" ? NewError("write down") : Error();
  });
  auto st = deleter->Start(kRoot, "example.com", Request(false), find, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "write down");
  auto finish = deleter->Finish(kRoot, "example.com");
  ASSERT_FALSE(finish);
  EXPECT_EQ(Text(finish.error()), "write down");
  Restart();
  // Start stores the state before it runs the task, so a failed write means that find is never
  // called.
  EXPECT_FALSE(found);

  // A failed store of a progress report goes back to the delete function.
  store->SetFault(nullptr);
  std::string reported;
  ASSERT_TRUE(deleter->Start(
      kRoot, "example.com", Request(false), find,
      [&](const Context&, const std::vector<std::string>&, const ProgressFunc& progress) {
        // The fault covers this one report and is lifted right after it, so the job's final store
        // can succeed and record the error checked below.
        store->SetFault([](std::string_view op, std::string_view) {
          return op == "SetString" ? NewError("write down") : Error();
        });
        auto st = progress(1);
        store->SetFault(nullptr);
        if (!st) reported = Text(st.error());
        // The delete function chooses to stop here; the job takes the returned error as its own.
        return st;
      }));
  Restart();
  EXPECT_EQ(reported, "write down");
  EXPECT_EQ(Info().Error, "write down");
}

TEST(FilterText, ConditionsInWords) {
  EXPECT_EQ(FilterText(Request(false).Condition), "(date = 2025-01-31) and (a b c)");
  // With one condition the operator has nothing to join, so "or" is not printed.
  EXPECT_EQ(FilterText({"or", std::vector<std::vector<std::string>>{{"x"}}}), "(x)");
  EXPECT_EQ(FilterText({"and", std::nullopt}), "");
}

// The stored text on the real SQLite store, read back with plain SQL.
class DeleterSQLiteTest : public DeleterBase {
protected:
  // Made here and not in the base class, so the store of this fixture exists before a job can
  // start.
  void SetUp() override { deleter = New(); }
  std::vector<std::string> Rows() const { return sqlite.Stored(kKey); }
  testsupport::jobtest::ActiveSQLiteStore sqlite;
};

TEST_F(DeleterSQLiteTest, StoredTextOfAFinishedJob) {
  ASSERT_TRUE(deleter->Start(kRoot, "example.com", Request(true),
                             Found({{"m1", 3}, {"m2", 0}, {"m3", 4}}), nullptr));
  Restart();
  // Pins the stored form: key order, the spelling of the names, 3 + 0 + 4 as Count, and the manual
  // clock's time in UTC with its fraction. Records already stored depend on this text staying
  // readable.
  EXPECT_EQ(Rows(), std::vector<std::string>{
                        R"({"Condition":{"Op":"and","Conditions":[["date","=","2025-01-31"],)"
                        R"(["a","b","c"]]},"OnlyFind":true,"Active":false,"Count":7,"Percent":100,)"
                        R"("Error":"","LastUpdate":"2026-03-05T10:20:30.5Z"})"});
  ASSERT_TRUE(deleter->Finish(kRoot, "example.com"));
  // Finish overwrites the value and leaves the row in place.
  EXPECT_EQ(Rows(), std::vector<std::string>{"null"});
}

}  // namespace
}  // namespace vesk::common::helpers::mails_deleter
