// A delivering process killed at any moment: the next opening of the folder finds every message
// whole (file and row) or absent, never a row without its file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"
#include "internal/testsupport/childprogress/child_progress.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using testfixture::Rows;

class FolderCrashTest : public testfixture::FolderTest {
protected:
  // The mids of the message files in "cur", each counted.
  std::map<std::string, int> curMids() {
    std::map<std::string, int> files;
    for (const auto& e : fs::directory_iterator(dir / "cur")) ++files[getMidFlagsFromFName(e.path().filename().string()).Mid];
    return files;
  }

  // Files and rows one to one, EXISTS the number of files, sequence numbers 1..n in UID order.
  void expectInStep(folder& f) {
    const auto files = curMids();
    std::map<std::string, int> indexed;
    for (const auto& row : rows(f.Index(), "select mid from info")) ++indexed[row[0]];
    EXPECT_EQ(files, indexed);
    for (const auto& [mid, n] : files) EXPECT_EQ(n, 1) << mid;
    EXPECT_EQ(f.GetCurrentMsgCount(ctx), files.size());
    const auto nums = rows(f.Index(), "select num from num_uid_map c join info i on i.uid = c.uid order by i.uid");
    ASSERT_EQ(nums.size(), files.size());
    for (size_t i = 0; i < nums.size(); ++i) EXPECT_EQ(nums[i][0], std::to_string(i + 1));
    expectSound(f.Index());
  }
};

// A child process delivers without end and is killed at a random point of a delivery, 50 times;
// after each kill the folder is opened again and checked. The child reports each delivery it
// finished, and the kill falls within the time of two more, however fast the machine is.
TEST_F(FolderCrashTest, DeliveryKilledAtRandomPointsLeavesWholeMessagesOrNone) {
  ASSERT_TRUE(open());
  std::mt19937 rng(49);
  std::map<std::string, int> before;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    testsupport::childprogress::ChildProgress progress;
    ASSERT_TRUE(progress.Ok());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child uses no test machinery: any failure is its exit status.
      progress.InChild();
      auto f = NewFolder(ctx, dir.string(), "INBOX", "example.com");
      if (!f) ::_exit(2);
      for (int i = 0;; ++i) {
        auto rw = (*f)->GetReaderWriterForNewMessage(ctx);
        if (!rw || !(*rw)->Write(msgText(fmt::format("{} {}", round, i)))) ::_exit(3);
        if (!(*f)->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1700000000 + i))) ::_exit(4);
        if (!(*rw)->Close()) ::_exit(5);
        progress.Step();
      }
    }
    progress.InParent();
    const bool progressed = progress.WaitForRandomPointOfWork(rng);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    ASSERT_TRUE(progressed) << "the child finished no two deliveries";

    auto f = open();
    ASSERT_TRUE(f);
    expectInStep(*f);
    // No message that had reached "cur" is lost.
    const auto after = curMids();
    for (const auto& [mid, n] : before) EXPECT_TRUE(after.contains(mid)) << mid;
    before = after;
  }
  EXPECT_GT(before.size(), 0u);
}

// An index damaged before deliveries were made whole (a row whose file never reached "cur") and
// files without a row (moved in from "new" by hand) are put right by the next opening.
TEST_F(FolderCrashTest, OpeningReconcilesRowsAndFiles) {
  {
    auto f = open();
    ASSERT_TRUE(f);
    deliver(*f, msgText("kept"), 1700000001);
    const std::string lost = deliver(*f, msgText("lost"), 1700000002);
    deliver(*f, msgText("kept too"), 1700000003);
    for (const auto& e : fs::directory_iterator(dir / "cur")) {
      if (e.path().filename().string().starts_with(lost)) fs::remove(e.path());
    }
  }
  write(dir / "new" / "1700000009.M1P1.host", msgText("from new"));
  auto f = open();
  ASSERT_TRUE(f);
  expectInStep(*f);
  EXPECT_EQ(f->GetCurrentMsgCount(ctx), 3u);
  EXPECT_EQ(rows(f->Index(), "select mid from info where mid = '1700000009.M1P1.host'"), (Rows{{"1700000009.M1P1.host"}}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
