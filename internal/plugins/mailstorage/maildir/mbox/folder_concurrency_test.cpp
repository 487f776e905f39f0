// Two folder objects on one folder directory, each on a thread of its own, as two IMAP
// connections: deliveries, STOREs on each other's messages and expunges at once must leave the
// directory and the index in step.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using testfixture::Rows;

class FolderConcurrencyTest : public testfixture::FolderTest {};

TEST_F(FolderConcurrencyTest, TwoObjectsKeepFilesAndRowsInStep) {
  constexpr int kDeliveries = 500;
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);

  std::mutex mu;
  std::vector<std::string> delivered[2];  // mids, by the object that delivered them
  std::atomic<int> raceFailures{0};

  // Runs a STORE or expunge; a failure is a file the other object renamed or removed meanwhile.
  const auto runStore = [&](folder& f, const std::string& set, std::string_view op, std::string_view flags) {
    auto it = f.GetStoreIter(ctx, set, op, flags, true, false);
    ASSERT_TRUE(it) << it.error().Message();
    (*it)([&](const types::StoreIterValue*, const Error& err) {
      if (err) ++raceFailures;
      return !err;
    });
  };
  const auto work = [&](folder& self, int me) {
    for (int i = 0; i < kDeliveries; ++i) {
      const std::string mid = deliver(self, msgText(fmt::format("{} {}", me, i)), 1700000000 + (i * 7919) % 100000,
                                      i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
      ASSERT_FALSE(mid.empty());
      std::vector<std::string> others;
      {
        std::lock_guard lock(mu);
        delivered[me].push_back(mid);
        // The other's latest messages and this one's own, which the other changes too.
        for (const auto& list : delivered) others.insert(others.end(), list.end() - std::min<ptrdiff_t>(list.size(), 5), list.end());
      }
      if (i % 5 != 4 || others.empty()) continue;
      // By UID, read from this object's own index connection.
      std::vector<std::string> uids;
      for (const auto& m : others) {
        auto uid = common::sqlitedb::QueryFirst<int64_t>(ctx, self.Index(), "select uid from info where mid = ?", {m});
        ASSERT_TRUE(uid) << uid.error().Message();
        if (*uid) uids.push_back(std::to_string(**uid));
      }
      if (uids.empty()) continue;
      const std::string set = fmt::format("{}", fmt::join(uids, ","));
      runStore(self, set, "+", "\\Flagged $Mine" + std::to_string(me));
      runStore(self, set, "-", "\\Seen");
      if (i % 25 == 24) {
        runStore(self, uids.front(), "+", "\\Deleted");
        if (auto gone = self.ExpungeReturnNums(ctx); !gone) ++raceFailures;
      }
    }
  };
  std::thread ta([&] { work(*a, 0); });
  std::thread tb([&] { work(*b, 1); });
  ta.join();
  tb.join();
  RecordProperty("race_failures", raceFailures.load());

  // Every file of cur has one row and every row one file.
  std::map<std::string, int> files;
  for (const auto& e : fs::directory_iterator(dir / "cur")) ++files[getMidFlagsFromFName(e.path().filename().string()).Mid];
  std::map<std::string, int> indexed;
  for (const auto& row : rows(a->Index(), "select mid from info")) ++indexed[row[0]];
  EXPECT_EQ(files, indexed);
  for (const auto& [mid, n] : files) EXPECT_EQ(n, 1) << mid;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_GT(files.size(), 0u);
  EXPECT_LT(files.size(), 2u * kDeliveries);  // some were expunged

  // UIDs unique and never reused; both objects see the same folder.
  EXPECT_EQ(rows(a->Index(), "select count(distinct uid) = count(*), max(uid) <= 1000 from info"),
            (Rows{{"1", "1"}}));
  EXPECT_EQ(a->GetUidNext(ctx), static_cast<uint64_t>(2 * kDeliveries + 1));
  EXPECT_EQ(a->GetUidNext(ctx), b->GetUidNext(ctx));
  EXPECT_EQ(a->GetCurrentMsgCount(ctx), b->GetCurrentMsgCount(ctx));
  EXPECT_EQ(a->GetCurrentMsgCount(ctx), files.size());

  // The sequence numbers are 1..n in UID order once validated.
  ASSERT_TRUE(b->validateNumUidCache(ctx));
  const auto nums = rows(b->Index(), "select num from num_uid_map c join info i on i.uid = c.uid order by i.uid");
  ASSERT_EQ(nums.size(), files.size());
  for (size_t i = 0; i < nums.size(); ++i) EXPECT_EQ(nums[i][0], std::to_string(i + 1));
  expectSound(a->Index());
}

// Two processes: FETCH 1:* a thousand times beside a process that changes flags (renaming the
// files) and delivers without pause. No FETCH fails, and each answers every message of its set.
TEST_F(FolderConcurrencyTest, FetchBesideAnotherProcessStoringAndDelivering) {
  {
    auto f = open();
    ASSERT_TRUE(f);
    for (int i = 0; i < 20; ++i) deliver(*f, msgText(fmt::format("first {}", i)), 1700000000 + i);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other process: no test machinery, a failure is its exit status; it ends with the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto f = NewFolder(ctx, dir.string(), "INBOX", "example.com");
    if (!f) ::_exit(2);
    for (int i = 0;; ++i) {
      auto it = (*f)->GetStoreIter(ctx, "1:*", i % 2 ? "-" : "+", "\\Flagged $Busy", false, true);
      if (!it) ::_exit(3);
      (*it)([](const types::StoreIterValue*, const Error& err) {
        if (err) ::_exit(4);
        return true;
      });
      if (i % 4 != 0) continue;
      auto rw = (*f)->GetReaderWriterForNewMessage(ctx);
      if (!rw || !(*rw)->Write(msgText(fmt::format("more {}", i)))) ::_exit(5);
      if (!(*f)->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1700001000 + i))) ::_exit(6);
      (void)(*rw)->Close();
    }
  }
  // The other process is stopped however the test ends.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  auto f = open();
  ASSERT_TRUE(f);
  int failures = 0;
  for (int round = 0; round < 1000 && failures == 0; ++round) {
    auto count = f->GetCurrentMsgCount(ctx);
    ASSERT_TRUE(count);
    auto it = f->GetFetchIter(ctx, "1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])", false);
    ASSERT_TRUE(it) << it.error().Message();
    std::vector<uint64_t> nums;
    (*it)([&](const types::FetchIterValue* v, const Error& err) {
      if (err) {
        ADD_FAILURE() << "round " << round << ": " << err.Message();
        ++failures;
        return false;
      }
      nums.push_back(v->Num);
      return true;
    });
    // Nothing is expunged, so every message counted before the FETCH is answered, in order.
    ASSERT_GE(nums.size(), *count) << "round " << round;
    for (size_t i = 0; i < nums.size(); ++i) ASSERT_EQ(nums[i], i + 1) << "round " << round;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the other process ended by itself with " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
