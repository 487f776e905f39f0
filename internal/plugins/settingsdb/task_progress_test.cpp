/*
 * Runs the progress records of long tasks against an in-memory settings store and a clock that
 * moves only when a test advances it. Records get there through the function from
 * PrepareTaskWithProgress, called directly or by a task started in a task set, and are read back
 * with GetTaskWithProgressInfo or as raw stored text. Reading a finished record clears it, so a
 * test gets one look at each and counts the clearing as a write. Tests with tasks first wait for
 * the final write, because it comes from another thread.
 */
#include "internal/plugins/settingsdb/task_progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/common/helpers/jobtasks/jobtasks.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::settingsdb {
namespace {

namespace trace = common::trace;
using common::timeutil::Time;
using namespace std::chrono_literals;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

// A clock that tests move by hand; read from the task threads too.
class FakeClock {
public:
  Time Get() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

private:
  mutable std::mutex mu_;
  // 2026-03-01 09:00:00 UTC plus 250,000,000 ns, which the stored record shows as
  // 2026-03-01T09:00:00.25Z, without the trailing zeros of the fraction.
  Time now_ = Time::FromUnix(1'772'355'600, 250'000'000, 0);
};

constexpr const char* kKey = "plugins|2|pgStorage|a.org|ChangeStorageInfo|u@a.org";

class TaskProgressTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The lambda keeps this fixture's address, so TearDown has to replace it before the fixture
    // and its clock are destroyed.
    SetClock([this] { return clock.Get(); });
  }
  void TearDown() override { SetClock(nullptr); }

  std::string Stored() const { return *store->GetString(ctx, kKey); }
  // Clearing a record is a SetString too: one progress write and one read of the finished record
  // make 2.
  size_t Writes() const {
    size_t n = 0;
    for (const auto& c : store->Calls()) n += c.Op == "SetString";
    return n;
  }
  // Waits until the record under the key has been written `n` times.
  bool WaitForWrites(size_t n) const {
    // Gives up after 500 naps of 10 ms, about five seconds, so a task that never reports fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && Writes() < n; ++i) std::this_thread::sleep_for(10ms);
    return Writes() >= n;
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  FakeClock clock;
  common::helpers::jobtasks::TaskSet tasks{ctx};  // last: its tasks end before the store goes
};

TEST_F(TaskProgressTest, ProgressWritesRecordTheStateInTheStoredForm) {
  const auto progress = PrepareTaskWithProgress(kKey, nlohmann::json{{"target", "db2"}});
  ASSERT_TRUE(progress(ctx, 99.5, ""));
  EXPECT_EQ(Stored(), R"({"Active":true,"Percent":99.5,"Error":"",)"
                      R"("LastUpdate":"2026-03-01T09:00:00.25Z","Data":{"target":"db2"}})");
  // This finished record is cleared by the read below; the next write still carries the target,
  // because the progress function keeps its own data.
  ASSERT_TRUE(progress(ctx, 100, ""));
  EXPECT_FALSE(GetTaskWithProgressInfo(ctx, kKey)->Active);
  // 40 percent with an error text: the text alone makes the record finished.
  ASSERT_TRUE(progress(ctx, 40, "Stopped on demand"));
  const auto info = *GetTaskWithProgressInfo(ctx, kKey);
  EXPECT_FALSE(info.Active);
  EXPECT_EQ(info.Percent, 40);
  EXPECT_EQ(info.Error, "Stopped on demand");
  EXPECT_EQ(info.Data, nlohmann::json({{"target", "db2"}}));
}

TEST_F(TaskProgressTest, NeverWrittenKeyReadsEmptyAndWritesNothing) {
  const auto info = GetTaskWithProgressInfo(ctx, kKey);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Active);
  EXPECT_EQ(info->Percent, 0);
  EXPECT_TRUE(info->LastUpdate.IsZero());
  EXPECT_TRUE(info->Data.is_null());
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(TaskProgressTest, FinishedRecordIsReadOnceThenCleared) {
  ASSERT_TRUE(PrepareTaskWithProgress(kKey)(ctx, 100, ""));
  const auto first = GetTaskWithProgressInfo(ctx, kKey);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Percent, 100);
  // Clearing leaves the key in place with the JSON text null, which the second read takes for the
  // empty record without writing again.
  EXPECT_EQ(Stored(), "null");
  const auto second = GetTaskWithProgressInfo(ctx, kKey);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Percent, 0);
  EXPECT_EQ(Writes(), 2u);  // the progress write and one clearing
}

TEST_F(TaskProgressTest, ActiveRecordGoesStaleAfterThirtyMinutes) {
  ASSERT_TRUE(PrepareTaskWithProgress(kKey)(ctx, 10, ""));
  const std::string written = Stored();

  clock.Advance(29min);
  const auto fresh = GetTaskWithProgressInfo(ctx, kKey);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Active);
  EXPECT_EQ(fresh->Percent, 10);
  EXPECT_EQ(Stored(), written);
  EXPECT_EQ(Writes(), 1u);

  clock.Advance(2min);  // 31 minutes after the write
  const auto stale = GetTaskWithProgressInfo(ctx, kKey);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->Active);
  EXPECT_EQ(stale->Percent, 0);
  EXPECT_EQ(Stored(), "null");
}

TEST_F(TaskProgressTest, FailuresAreTracedAndLeaveTheRecord) {
  // Text that cannot be parsed is an error, not an empty record, and the read must not overwrite
  // it.
  ASSERT_TRUE(store->SetString(ctx, kKey, "{not json"));
  EXPECT_FALSE(GetTaskWithProgressInfo(ctx, kKey));
  EXPECT_EQ(Stored(), "{not json");

  ASSERT_TRUE(PrepareTaskWithProgress(kKey)(ctx, 100, ""));
  // Only SetString fails, so the record itself is still read and the error can come from nothing
  // but the clearing.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "SetString" ? NewError("read-only") : Error();
  });
  const auto r = GetTaskWithProgressInfo(ctx, kKey);  // the clearing fails
  ASSERT_FALSE(r);
  EXPECT_EQ(trace::UnTrace(r.error()).Message(), "read-only");
  EXPECT_EQ(trace::AsTraced(r.error())->Lines().size(), 2u);

  // The store with the fault still exists, so ErrNoSettingsDB instead of "read-only" shows that
  // the write found no active store.
  ScopedActive none(nullptr);
  EXPECT_EQ(trace::UnTrace(PrepareTaskWithProgress(kKey)(ctx, 1, "").error()), ErrNoSettingsDB);
}

TEST_F(TaskProgressTest, SucceedingTaskEndsAtHundredPercent) {
  std::atomic<bool> ran = false;
  ASSERT_TRUE(StartTaskWithProgress(
      tasks, kKey, [&](const Context&) -> Status { ran = true; return {}; },
      PrepareTaskWithProgress(kKey)));
  // The first write is the 0 percent before the task runs, the second the 100 percent after it; a
  // read between them would see an active record.
  ASSERT_TRUE(WaitForWrites(2));
  EXPECT_TRUE(ran);
  const auto info = *GetTaskWithProgressInfo(ctx, kKey);
  EXPECT_EQ(info.Percent, 100);
  EXPECT_FALSE(info.Active);
}

TEST_F(TaskProgressTest, FailingTaskRecordsItsErrorTextWithoutTraceLines) {
  ASSERT_TRUE(StartTaskWithProgress(
      tasks, kKey,
      [](const Context&) -> Status { return Fail(trace::Trace(trace::Error("move failed"))); },
      PrepareTaskWithProgress(kKey)));
  ASSERT_TRUE(WaitForWrites(2));
  const auto info = *GetTaskWithProgressInfo(ctx, kKey);
  EXPECT_EQ(info.Error, "move failed");
  EXPECT_EQ(info.Percent, 0);
  EXPECT_FALSE(info.Active);
}

TEST_F(TaskProgressTest, PanickingTaskCountsAsFailed) {
  ASSERT_TRUE(StartTaskWithProgress(
      tasks, kKey, [](const Context&) -> Status { common::noerrors::RaisePanic("broken"); },
      PrepareTaskWithProgress(kKey)));
  ASSERT_TRUE(WaitForWrites(2));
  EXPECT_EQ(GetTaskWithProgressInfo(ctx, kKey)->Error, "broken");
}

TEST_F(TaskProgressTest, FailedFirstWriteNeverStartsTheTask) {
  // Every store operation fails here, so already the 0 percent write does.
  store->SetFault([](std::string_view, std::string_view) { return NewError("down"); });
  std::atomic<bool> ran = false;
  const auto s = StartTaskWithProgress(
      tasks, kKey, [&](const Context&) -> Status { ran = true; return {}; },
      PrepareTaskWithProgress(kKey));
  ASSERT_FALSE(s);
  EXPECT_EQ(trace::UnTrace(s.error()).Message(), "down");
  // Gives a wrongly started task time to run, otherwise the check of ran could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
}

// The task belongs to its set: ending the set ends the task's context and joins it, so its last
// progress write lands before the store it writes to is closed (run under ThreadSanitizer).
TEST_F(TaskProgressTest, EndingTheTaskSetEndsAndJoinsTheTask) {
  // A set of its own, so that the test can destroy it while the fixture's store and clock live on.
  auto owned = std::make_unique<common::helpers::jobtasks::TaskSet>(ctx);
  std::atomic<bool> started = false;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(StartTaskWithProgress(
      *owned, kKey,
      [&](const Context& taskCtx) -> Status {
        started = true;
        // Blocks until the set ends the context, so ended cannot become true before the reset
        // below.
        taskCtx.Wait();
        ended = true;
        return Fail(trace::Trace(taskCtx.Err()));
      },
      PrepareTaskWithProgress(kKey)));
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  EXPECT_FALSE(ended);
  // Returns only once the task is joined, so the checks after it need no waiting.
  owned.reset();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Writes(), 2u);  // written before the set was gone, not by a task left behind
  const auto info = *GetTaskWithProgressInfo(ctx, kKey);
  EXPECT_EQ(info.Error, "context canceled");
  EXPECT_FALSE(info.Active);
}

}  // namespace
}  // namespace vesk::plugins::settingsdb
