// The background task queue on a real database: the queue operations, the processor's handling
// of failures, and two store objects on one database working off one queue as two nodes.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/store_fixture_test.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

namespace journal = common::journal;
namespace trace = common::trace;
using namespace std::chrono_literals;

const TaskHandler succeed = [](const Context&, const types::BGTask&) -> Status { return {}; };

class TasksTest : public StoreTest {
protected:
  void TearDown() override {
    stopTicking();
    StoreTest::TearDown();
  }

  // Moves the stores' clock a second every few milliseconds, so that processors cycle quickly.
  void startTicking() {
    ticker = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        clock->Advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stopTicking() {
    if (ticker.joinable()) {
      ticker.request_stop();
      ticker.join();
    }
  }

  // Polls `done` for up to `limit` of real time.
  static bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  int64_t count(pgsqlSettingsDb& store, std::string_view method, std::string_view module) {
    auto n = store.CountTasks(ctx, method, module);
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(-1);
  }

  std::jthread ticker;
};

TEST_F(TasksTest, QueueOperations) {
  std::vector<types::BGTask> dropped;  // declared before the store, whose processors outlive what they capture
  auto store = OpenStore();
  ASSERT_FALSE(HasFailure());

  // No data needs no handler; data without a handler is refused.
  EXPECT_TRUE(store->PutBGTasksToQueue(ctx, "m", "mod", {}));
  const std::vector<nlohmann::json> three = {{{"a", 1}}, nullptr, "x"};
  auto unregistered = store->PutBGTasksToQueue(ctx, "m", "mod", three);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(trace::UnTrace(unregistered.error()).Message(),
            "task handler for method \"m\" not registered by module with id \"mod\"");

  // The handler must never run here: the clock is not moved.
  const TaskHandler onDrop = [&](const Context&, const types::BGTask& t) -> Status {
    dropped.push_back(t);
    return Fail(trace::Error("drop failed"));
  };
  ASSERT_TRUE(store->RegisterBGTaskQueueHandler(ctx, "mod", "m", succeed, onDrop, 10));
  auto twice = store->RegisterBGTaskQueueHandler(ctx, "mod", "m", succeed, nullptr, 10);
  ASSERT_FALSE(twice);
  EXPECT_EQ(trace::UnTrace(twice.error()).Message(),
            "task handler for method \"m\" already registered by module with id \"mod\"");
  ASSERT_TRUE(store->RegisterBGTaskQueueHandler(ctx, "other", "m", succeed, nullptr, 10));

  // One multi-value call (the three rows of one statement share their creation time, and ids
  // made in one millisecond sort at random), then each value on its own for a known order.
  ASSERT_TRUE(store->PutBGTasksToQueue(ctx, "m", "mod", three));
  EXPECT_EQ(count(*store, "m", "mod"), 3);
  Exec("delete from tasks");
  for (const auto& value : three) ASSERT_TRUE(store->PutBGTasksToQueue(ctx, "m", "mod", std::span(&value, 1)));
  const std::vector<nlohmann::json> one = {{{"b", 2}}};
  ASSERT_TRUE(store->PutBGTasksToQueue(ctx, "m", "other", one));
  EXPECT_EQ(count(*store, "m", "mod"), 3);
  EXPECT_EQ(count(*store, "m", "other"), 1);
  EXPECT_EQ(count(*store, "m", "none"), 0);
  EXPECT_EQ(Column("select coalesce(encode(data, 'escape'), 'NULL') from tasks order by created_at, id"),
            (std::vector<std::string>{"{\"a\":1}", "", "\"x\"", "{\"b\":2}"}));

  struct PageCase {
    types::Pagination page;
    std::vector<std::string> data;
    int64_t total;
  };
  const std::vector<PageCase> pages = {
      {{.Search = "nothing matches this", .PageNum = 0, .PageSize = 1}, {"{\"a\":1}", "", "\"x\"", "{\"b\":2}"}, 4},
      {{.Search = "", .PageNum = 1, .PageSize = 3}, {"{\"a\":1}", "", "\"x\""}, 4},
      {{.Search = "", .PageNum = 2, .PageSize = 3}, {"{\"b\":2}"}, 4},
      {{.Search = "", .PageNum = 3, .PageSize = 3}, {}, 0},
      {{.Search = "", .PageNum = 1, .PageSize = 0}, {"{\"a\":1}", "", "\"x\"", "{\"b\":2}"}, 4},
  };
  std::vector<types::BGTask> all;
  for (const auto& c : pages) {
    auto got = store->GetBGTasksFromQueue(ctx, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> data;
    for (const auto& t : got->first) data.push_back(t.Data);
    EXPECT_EQ(data, c.data) << c.page.PageNum << "/" << c.page.PageSize;
    EXPECT_EQ(got->second, c.total) << c.page.PageNum << "/" << c.page.PageSize;
    if (c.page.PageNum == 0) all = got->first;
  }
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Method, "m");
  EXPECT_EQ(all[0].ModuleID, "mod");
  EXPECT_EQ(all[0].LastError, "");
  EXPECT_FALSE(all[0].UpdatedAt.has_value());

  // Deleting runs the on-drop handler once with the row as it was; its failure is returned and
  // the task is gone all the same. A pair without an on-drop handler just loses the task.
  auto del = store->DeleteBGTaskFromQueue(ctx, all[0].ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(trace::UnTrace(del.error()).Message(), "drop failed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], all[0]);
  EXPECT_TRUE(store->DeleteBGTaskFromQueue(ctx, all[3].ID));
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_EQ(count(*store, "m", "mod"), 2);
  EXPECT_EQ(count(*store, "m", "other"), 0);

  auto gone = store->DeleteBGTaskFromQueue(ctx, all[0].ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), common::pgdb::ErrNoRows));
  EXPECT_FALSE(store->DeleteBGTaskFromQueue(ctx, "not a uuid"));
  EXPECT_EQ(dropped.size(), 1u);
}

TEST_F(TasksTest, FailedTaskKeepsItsErrorAndTheOthersGo) {
  // Everything the handler and the journal writer capture is declared before the store, so that
  // the store's processors are stopped before it goes.
  std::vector<std::string> lines;
  std::mutex linesMu;
  journal::Configure({.targetType = 0, .debug = true});
  journal::SetJournalWriter([&](int, const std::string& msg) {
    std::lock_guard lock(linesMu);
    lines.push_back(msg);
  });
  struct RestoreJournal {
    ~RestoreJournal() {
      journal::SetJournalWriter(nullptr);
      journal::Configure({});
    }
  } restore;

  std::atomic<int> calls{0};
  const TaskHandler handler = [&](const Context&, const types::BGTask& t) -> Status {
    ++calls;
    if (t.Data == "\"bad\"") return Fail(trace::Trace(trace::Error("cannot do it")));
    return {};
  };
  auto store = OpenStore();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(store->RegisterBGTaskQueueHandler(ctx, "mailstorage", "delete_messages", handler, nullptr, 3));
  const std::vector<nlohmann::json> data = {"good1", "bad", "good2"};
  ASSERT_TRUE(store->PutBGTasksToQueue(ctx, "delete_messages", "mailstorage", data));
  startTicking();  // a single step could come before the processor starts its first wait
  ASSERT_TRUE(Within(20s, [&] { return calls.load() >= 3; }));
  ASSERT_TRUE(Within(20s, [&] { return count(*store, "delete_messages", "mailstorage") == 1; }));
  stopTicking();

  // Only the wrapped text, without trace lines, is stored.
  EXPECT_EQ(Column("select encode(data, 'escape') || ' ' || last_error || ' ' || (updated_at is not null) "
                   "from tasks"),
            std::vector<std::string>{"\"bad\" cannot do it true"});
  std::lock_guard lock(linesMu);
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with(
        "[DEBUG] handle tasks for method \"delete_messages\" and module id \"mailstorage\" failed: cannot do it");
  });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find("TRACE"), std::string::npos) << *line;
}

TEST_F(TasksTest, PoisonTasksDoNotStopTheRest) {
  std::atomic<int> poisonCalls{0};
  std::atomic<bool> goodDone{false};
  const TaskHandler handler = [&](const Context&, const types::BGTask& t) -> Status {
    if (t.Data == "\"good\"") {
      goodDone = true;
      return {};
    }
    ++poisonCalls;
    throw std::runtime_error("poison");
  };
  auto store = OpenStore();  // after what its processors capture, so it stops first
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(store->RegisterBGTaskQueueHandler(ctx, "mod", "m", handler, nullptr, 2));
  const std::vector<nlohmann::json> poison = {"p1", "p2"};
  ASSERT_TRUE(store->PutBGTasksToQueue(ctx, "m", "mod", poison));
  ASSERT_TRUE(Within(10s, [&] { return Column("select count(*) from tasks")[0] == "2"; }));
  // The poison tasks are older (lower ids) than the good one.
  std::this_thread::sleep_for(5ms);
  const std::vector<nlohmann::json> good = {"good"};
  ASSERT_TRUE(store->PutBGTasksToQueue(ctx, "m", "mod", good));
  startTicking();
  ASSERT_TRUE(Within(30s, [&] { return goodDone.load(); }));
  ASSERT_TRUE(Within(30s, [&] { return poisonCalls.load() >= 4; }));  // and they are still retried
  stopTicking();
  EXPECT_EQ(Column("select encode(data, 'escape') || ' ' || last_error from tasks order by data"),
            (std::vector<std::string>{"\"p1\" task handler threw: poison", "\"p2\" task handler threw: poison"}));
}

TEST_F(TasksTest, TwoNodesHandleEachTaskOnce) {
  constexpr int kTasks = 1000;
  std::mutex mu;
  std::map<std::string, int> handled;  // by datum
  std::set<std::string> inFlight;
  bool doubleInFlight = false;
  int byNode[2] = {0, 0};
  auto handlerOf = [&](int node) -> TaskHandler {
    return [&, node](const Context&, const types::BGTask& t) -> Status {
      {
        std::lock_guard lock(mu);
        if (!inFlight.insert(t.ID).second) doubleInFlight = true;
      }
      std::this_thread::sleep_for(200us);  // long enough for the nodes' batches to overlap
      std::lock_guard lock(mu);
      inFlight.erase(t.ID);
      ++handled[t.Data];
      ++byNode[node];
      return {};
    };
  };
  auto nodeA = OpenStore();  // after what their processors capture, so they stop first
  auto nodeB = OpenStore();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(nodeA->RegisterBGTaskQueueHandler(ctx, "mod", "m", handlerOf(0), nullptr, 50));
  ASSERT_TRUE(nodeB->RegisterBGTaskQueueHandler(ctx, "mod", "m", handlerOf(1), nullptr, 50));
  std::vector<nlohmann::json> data;
  for (int i = 0; i < kTasks; ++i) data.emplace_back(i);
  ASSERT_TRUE(nodeA->PutBGTasksToQueue(ctx, "m", "mod", data));
  startTicking();
  ASSERT_TRUE(Within(120s, [&] { return count(*nodeA, "m", "mod") == 0; }));
  stopTicking();

  std::lock_guard lock(mu);
  EXPECT_FALSE(doubleInFlight);
  EXPECT_EQ(handled.size(), static_cast<size_t>(kTasks));
  for (const auto& [datum, times] : handled) EXPECT_EQ(times, 1) << datum;
  EXPECT_EQ(byNode[0] + byNode[1], kTasks);
  EXPECT_GT(byNode[0], 0);
  EXPECT_GT(byNode[1], 0);
}

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql
