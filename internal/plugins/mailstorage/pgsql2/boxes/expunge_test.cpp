// EXPUNGE with the recovery folder on the real settings stores: at once with the SQLite store,
// which has no task queue, and by background deletion tasks with the PostgreSQL store.
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"
#include "internal/testsupport/manualclock/manual_clock.hpp"
#include "internal/types/jobs.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

using namespace std::chrono_literals;

// A test first calls useSqliteStore or usePgStore, and that choice decides whether
// ExpungeReturnNums finishes the expunge itself or leaves it to tasks. The helpers return void
// because gtest's ASSERT macros need it.
class ExpungeTest : public FolderTest {
protected:
  void TearDown() override {
    // Puts the fixture's own store back first, so that the global settings no longer point at a
    // store that is about to be closed.
    settingsdb::Settings.Set(store);
    if (pgStore) (void)pgStore->Close(ctx);
    if (sqliteStore) (void)sqliteStore->Close(ctx);
    // Set by useSqliteStore alone. The store is closed above, before the directory with its
    // database goes.
    if (!dir.empty()) std::filesystem::remove_all(dir);
    FolderTest::TearDown();
  }

  // The SQLite store made active, recovery on.
  void useSqliteStore() {
    // The process id and a random number keep the directories of parallel runs apart.
    dir = std::filesystem::temp_directory_path() / fmt::format("vesk-expunge-{}-{}", getpid(), std::random_device{}());
    std::filesystem::create_directories(dir);
    sqliteStore = std::make_shared<settingsdb::sqlite::sqliteSetingsDb>();
    ASSERT_TRUE(sqliteStore->Open(ctx, {{"DatabaseDir", dir.string()}}));
    settingsdb::Settings.Set(sqliteStore);
    // The switch is read per plugin root and domain, so the key must carry the same kRoot and
    // kDomain that the folders are opened with.
    ASSERT_TRUE(sqliteStore->SetBool(ctx, fmt::format("{}|{}|RecoveryEnabled", kRoot, kDomain), true));
  }

  // The PostgreSQL store on a database of its own made active, recovery on; its task processor
  // runs only while the test moves its clock.
  void usePgStore() {
    auto made = testsupport::pgtest::TempDatabase::Create("vesk_expunge_settings");
    ASSERT_TRUE(made) << made.error().Message();
    settingsDb.emplace(std::move(*made));
    // The store shares the fixture's steady clock, so a test decides when time passes for the task
    // processor.
    pgStore = std::make_shared<settingsdb::pgsql::pgsqlSettingsDb>(settingsdb::pgsql::Clocks{.steady = clock, .wall = {}});
    pgStore->Init(ctx);
    auto st = pgStore->Open(ctx, settingsDb->StoreParams());
    ASSERT_TRUE(st) << st.error().Message();
    settingsdb::Settings.Set(pgStore);
    ASSERT_TRUE(pgStore->SetBool(ctx, fmt::format("{}|{}|RecoveryEnabled", kRoot, kDomain), true));
  }

  // A handler that never runs: the store's clock stands still, so queued tasks stay to be read.
  void registerIdleHandler() {
    // The module and method must be the pair under which QueueDeleteTasks files its tasks.
    ASSERT_TRUE(pgStore->RegisterBGTaskQueueHandler(
        ctx, kDeleteTaskModule, kDeleteTaskMethod, [](const Context&, const types::BGTask&) -> Status { return {}; },
        {}, 10));
  }

  // 2500 messages with \Deleted in alice's INBOX: 2499 each with its own Message-ID (made by
  // doubling copies, then the Message-IDs set apart), and one whose Message-ID is also in another
  // folder, which is not worth keeping.
  void prepareDeleted(Folder& in) {
    append(in, Message("d", "d@x"), {"\\Deleted", "\\Seen"});
    // Each round copies the first messages of the folder to its own end: 1, 2, 4 and so on up to
    // 2048, then the last 451 to reach 2499.
    for (uint64_t have = 1; have < 2499;) {
      const uint64_t add = std::min<uint64_t>(have, 2499 - have);
      ASSERT_TRUE(in.CopyTo(ctx, fmt::format("1:{}", add), 0, 0, 0, in, false));
      have += add;
    }
    // The copies all start with the Message-ID d@x. Using the row id instead gives, say, <17@x>
    // for row 17, which the distinct count in expectEndState relies on. It runs before the keep@x
    // messages are added, so those two still match.
    exec(fmt::format("update \"{0}_message_header\" h set raw_value = '<' || h.message_id || '@x>' "
                     "where lower(h.name) = 'message-id'",
                     alicePrefix));
    auto other = open("Other");
    // Appended last, so this one is number 2500.
    append(in, Message("k", "keep@x"), {"\\Deleted"});
    append(*other, Message("k", "keep@x"));
    ASSERT_EQ(in.GetCurrentMsgCount(ctx), 2500U);
  }

  // The state the expunge must end in, whichever way it ran.
  void expectEndState() {
    EXPECT_EQ(messages(alicePrefix, "INBOX"), "");
    // Counts over the whole table set, so a row that is hidden from its folder but still stored
    // would show up.
    EXPECT_EQ(one(fmt::format("select count(*) from \"{}_message\" where deleted", alicePrefix)), "0");
    // The recovery folder needs no setup: moveToRecovery opens it through newFolder, which adds
    // it.
    EXPECT_EQ(folders(alicePrefix), "INBOX/false Other/false __RECOVERY__/true");
    // Every message without a copy elsewhere, each once, without \Deleted.
    EXPECT_EQ(one(fmt::format("select count(*) || ' ' || count(distinct h.raw_value) from \"{0}_message\" m "
                              "join \"{0}_folder\" f on f.id = m.folder_id join \"{0}_message_header\" h "
                              "on h.message_id = m.id and lower(h.name) = 'message-id' where f.name = '__RECOVERY__'",
                              alicePrefix)),
              "2499 2499");
    // A message's flags are stored as an array of flag ids, hence the join through any() to reach
    // the names.
    EXPECT_EQ(one(fmt::format("select count(*) from \"{0}_message\" m join \"{0}_folder\" f on f.id = m.folder_id "
                              "join \"{0}_message_flag\" mf on mf.message_id = m.id join \"{0}_flag\" fl on "
                              "fl.id = any(mf.flags) where f.name = '__RECOVERY__' and fl.name = '\\Deleted'",
                              alicePrefix)),
              "0");
    // The counters kept in the folder row must agree with the rows counted above.
    EXPECT_EQ(one(fmt::format("select msg_count || ' ' || deleted_count from \"{}_folder\" where name = "
                              "'__RECOVERY__'",
                              alicePrefix)),
              "2499 0");
  }

  std::filesystem::path dir;
  std::shared_ptr<settingsdb::sqlite::sqliteSetingsDb> sqliteStore;
  // Declared before pgStore, so it is destroyed after it: the database outlives the store that
  // uses it.
  std::optional<testsupport::pgtest::TempDatabase> settingsDb;
  std::shared_ptr<testsupport::manualclock::ManualClock> clock = std::make_shared<testsupport::manualclock::ManualClock>();
  std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb> pgStore;
};

// With no ids to remove, ExpungeReturnNums must return before it reaches QueueDeleteTasks.
TEST_F(ExpungeTest, NothingDeletedExpungesNothingAndQueuesNothing) {
  // Without a database from the fixture the test ends here and counts as passed.
  if (!db) return;
  usePgStore();
  registerIdleHandler();
  auto in = inbox();
  ASSERT_TRUE(in);
  append(*in, Message("a", "a@x"), {"\\Seen"});
  auto nums = in->ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Message();
  EXPECT_TRUE(nums->empty());
  auto queued = pgStore->GetBGTasksFromQueue(ctx, {});
  ASSERT_TRUE(queued) << queued.error().Message();
  // The first half of the pair holds the tasks, the second their number.
  EXPECT_EQ(queued->second, 0);
  EXPECT_EQ(messages(alicePrefix, "INBOX"), "1:1:false:\\Seen");
}

// A shared folder's task names it as its users see it, under the root.
TEST_F(ExpungeTest, ASharedFoldersTaskNamesItUnderTheRoot) {
  if (!db) return;
  usePgStore();
  registerIdleHandler();
  addDirectorySource(*pgStore);
  auto in = inbox(bob);
  ASSERT_TRUE(in);
  // newFolder strips the root from this name and switches to the shared tables, which is why the
  // rows are looked up below as Sales under sh_fol.
  auto sales = in->GetFolder(ctx, root + ".Sales");
  ASSERT_TRUE(sales) << sales.error().Message();
  append(**sales, Message("s", "s@x"), {"\\Deleted"});
  append(**sales, Message("t", "t@x"));
  auto nums = (*sales)->ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Message();
  // Only the first message carries \Deleted, so its sequence number alone comes back.
  EXPECT_EQ(*nums, (std::vector<uint64_t>{1}));
  // The first row is still there, marked as deleted, because the idle handler never removes it.
  EXPECT_EQ(messages("sh_fol", "Sales"), "1:1:true:\\Deleted,2:1:false:");
  auto queued = pgStore->GetBGTasksFromQueue(ctx, {});
  ASSERT_TRUE(queued) << queued.error().Message();
  ASSERT_EQ(queued->first.size(), 1U);
  types::DeleteMessagesTask data;
  ASSERT_TRUE(data.Unmarshal(queued->first[0].Data));
  // The full name is what lets a handler find the folder again: newFolder recognises a shared
  // folder by the root in front.
  EXPECT_EQ(data.Folder, root + ".Sales");
  // The task carries the user who expunged, as whom the handler opens the folder.
  EXPECT_EQ(data.Email, bob);
  EXPECT_TRUE(data.MoveToRecovery);
  EXPECT_EQ(data.MessagesIds->size(), 1U);
}

// Here the copy to recovery and the removal both happen inside the one ExpungeReturnNums call.
TEST_F(ExpungeTest, WithoutAQueueCandidatesMoveToRecoveryAndTheRestGoesAtOnce) {
  if (!db) return;
  useSqliteStore();
  auto in = inbox();
  ASSERT_TRUE(in);
  prepareDeleted(*in);
  auto nums = in->ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Message();
  // The answer covers all expunged messages, including the one that is removed without being kept.
  ASSERT_EQ(nums->size(), 2500U);
  EXPECT_EQ(nums->front(), 1U);
  EXPECT_EQ(nums->back(), 2500U);
  expectEndState();
  // Expunging in the recovery folder removes for good, never copies into itself.
  auto rec = in->GetFolder(ctx, "__RECOVERY__");
  ASSERT_TRUE(rec) << rec.error().Message();
  // The range counts sequence numbers, since uid is false: the first ten of the 2499 kept
  // messages.
  auto store = (*rec)->GetStoreIter(ctx, "1:10", "+", "\\Deleted", false, true);
  ASSERT_TRUE(store) << store.error().Message();
  (*store)([](const types::StoreIterValue*, const Error& err) { return !err; });
  auto gone = (*rec)->ExpungeReturnNums(ctx);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(gone->size(), 10U);
  // 2499 less 10. Had the ten been copied back into the folder, the count would not have dropped.
  EXPECT_EQ((*rec)->GetCurrentMsgCount(ctx), 2489U);
}

// Runs in two stages: while the clock stands still the marked rows and the queued tasks are
// inspected, then the clock moves and the tasks finish the work.
TEST_F(ExpungeTest, WithAQueueTasksOfAThousandIdsFinishTheExpunge) {
  if (!db) return;
  usePgStore();
  // Guards handled, which the task handler writes while the test thread polls it.
  std::mutex mu;
  std::vector<size_t> handled;
  ASSERT_TRUE(pgStore->RegisterBGTaskQueueHandler(
      ctx, kDeleteTaskModule, kDeleteTaskMethod,
      [&](const Context& hctx, const types::BGTask& task) -> Status {
        types::DeleteMessagesTask data;
        if (auto st = data.Unmarshal(task.Data); !st) return st;
        // Opens the folder from the task's fields alone, so the test also shows that a task
        // carries enough to do the work.
        auto f = newFolder(hctx, kRoot, data.Folder, data.Email, tools::GetPrefix(data.Email), kDomain, *pools);
        if (!f) return Fail(f.error());
        const std::vector<uint64_t> ids = data.MessagesIds.value_or(std::vector<uint64_t>{});
        // The copy has to come before the removal, which deletes the rows that would be copied.
        if (data.MoveToRecovery) {
          if (auto st = (*f)->CheckBatchAndMoveMsgsToRecovery(hctx, ids); !st) return st;
        }
        if (auto st = (*f)->RemoveDeletedMessages(hctx, ids); !st) return st;
        // Taken after the work is done, so the size of handled counts finished tasks and the
        // polling loop does not wait on the database.
        std::lock_guard lock(mu);
        handled.push_back(ids.size());
        return {};
      },
      {}, 10));
  auto in = inbox();
  ASSERT_TRUE(in);
  prepareDeleted(*in);
  // Read before the expunge, to compare with the ids that the tasks carry, order included.
  const std::string ids = one(fmt::format("select string_agg(id::text, ',' order by id) from \"{0}_message\" m "
                                          "where folder_id = (select id from \"{0}_folder\" where name = 'INBOX')",
                                          alicePrefix));
  auto nums = in->ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Message();
  ASSERT_EQ(nums->size(), 2500U);

  // Marked, not removed: the rows wait for the tasks.
  EXPECT_EQ(one(fmt::format("select count(*) from \"{}_message\" where deleted", alicePrefix)), "2500");
  // The count leaves out marked rows, so clients see an empty folder before any task has run.
  EXPECT_EQ(in->GetCurrentMsgCount(ctx), 0U);
  auto queued = pgStore->GetBGTasksFromQueue(ctx, {});
  ASSERT_TRUE(queued) << queued.error().Message();
  ASSERT_EQ(queued->second, 3);
  std::vector<size_t> sizes;
  std::vector<std::string> queuedIds;
  for (const auto& task : queued->first) {
    EXPECT_EQ(task.Method, "delete_messages");
    EXPECT_EQ(task.ModuleID, "mailstorage");
    types::DeleteMessagesTask data;
    ASSERT_TRUE(data.Unmarshal(task.Data));
    EXPECT_EQ(data.Folder, "INBOX");
    EXPECT_EQ(data.Email, alice);
    EXPECT_TRUE(data.MoveToRecovery);
    sizes.push_back(data.MessagesIds->size());
    for (auto id : *data.MessagesIds) queuedIds.push_back(std::to_string(id));
  }
  // The 2500 ids split into two full chunks and a rest of 500.
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(fmt::format("{}", fmt::join(queuedIds, ",")), ids);

  // The processor runs the tasks while its clock moves.
  std::jthread ticker([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // One second of the store's time passes for about 5 ms of real time, so the processor's
      // waits are short.
      clock->Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
  });
  // Measured on the real clock, so a task that never finishes fails the test instead of hanging
  // it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (handled.size() == 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Stopped and joined before the checks, so that the store's clock stands still again while they
  // run.
  ticker.request_stop();
  ticker.join();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(handled.size(), 3U);
  }
  // The keeper had a copy in another folder: removed, not moved.
  expectEndState();
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
