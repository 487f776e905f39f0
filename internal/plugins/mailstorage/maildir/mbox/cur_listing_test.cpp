// The folder's kept listing of "cur": handed out again while the directory keeps its inode and a
// modification time more than two seconds old, read again after any connection's rename,
// delivery or expunge, and never kept for a directory changed within the last two seconds.
#include "internal/plugins/mailstorage/maildir/mbox/cur_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;

class CurListingTest : public testfixture::FolderTest {
protected:
  fs::path cur() const { return dir / "cur"; }

  // Sets the modification time of "cur" to `secondsAgo` before now (nanoseconds kept), as if
  // the directory had not changed since.
  void ageCur(int secondsAgo) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= secondsAgo;
    const timespec times[2] = {now, now};
    ASSERT_EQ(::utimensat(AT_FDCWD, cur().c_str(), times, 0), 0);
  }
  timespec curTime() const {
    struct stat st {};
    EXPECT_EQ(::stat(cur().c_str(), &st), 0);
    return st.st_mtim;
  }
  void setCurTime(const timespec& t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, cur().c_str(), times, 0), 0);
  }

  Names flagsOf(folder& f) { return answers(f, "FLAGS"); }
};

TEST_F(CurListingTest, KeptWhileTheDirectoryHasNotChanged) {
  auto a = open();
  ASSERT_TRUE(a);
  const std::string mid = deliver(*a, msgText("one"), 1700000000);
  ageCur(10);
  const auto first = a->listCur();
  ASSERT_FALSE(first->Failed);
  EXPECT_EQ(a->listCur(), first);
  EXPECT_EQ(first->Names().size(), 1u);
  EXPECT_EQ(first->Mids().count(mid), 1u);

  // A file put in behind the time's back (the time set back to what it was) is not seen: the
  // listing handed out is the kept one, not a new reading.
  const timespec kept = curTime();
  write(cur() / "1700000001.1-planted:2,", msgText("planted"));
  setCurTime(kept);
  EXPECT_EQ(a->listCur(), first);
  EXPECT_EQ(a->listCur()->Names().count("1700000001.1-planted"), 0u);

  // The same time on a new directory of the same name: the inode differs.
  fs::rename(cur(), dir / "cur.old");
  fs::create_directory(cur());
  setCurTime(kept);
  const auto renewed = a->listCur();
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(renewed->Names().empty());
}

TEST_F(CurListingTest, NotKeptForADirectoryChangedWithinTwoSeconds) {
  auto a = open();
  ASSERT_TRUE(a);
  deliver(*a, msgText("one"), 1700000000);
  for (const int age : {0, 1, 2}) {
    ageCur(age);
    const auto first = a->listCur();
    EXPECT_NE(a->listCur(), first) << age;
  }
  ageCur(4);
  const auto first = a->listCur();
  EXPECT_EQ(a->listCur(), first);
}

// Each change of another connection renames, creates or removes an entry of "cur": the first
// connection's next listing is read again and its walks answer from it.
TEST_F(CurListingTest, ReadAgainAfterAnotherConnectionsChange) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  const std::string first = deliver(*a, msgText("one"), 1700000000);
  const std::string second = deliver(*a, msgText("two"), 1700000001);

  struct step {
    std::string what;
    std::function<void()> change;
    std::function<void(const curSnapshot&)> check;
    Names flags;  // FLAGS of a's FETCH 1:* afterwards
  };
  const std::vector<step> steps = {
      {"rename",
       [&] {
         auto it = b->GetStoreIter(ctx, "1", "+", "\\Flagged", false, true);
         ASSERT_TRUE(it) << it.error().Message();
         (*it)([&](const types::StoreIterValue*, const Error& err) {
           EXPECT_FALSE(err) << err.Message();
           return !err;
         });
       },
       [&](const curSnapshot& s) { EXPECT_TRUE(s.Names().at(first).ends_with(":2,F")) << s.Names().at(first); },
       {"FLAGS (\\Flagged)", "FLAGS ()"}},
      {"delivery",
       [&] { deliver(*b, msgText("three"), 1700000002, {"\\Seen"}); },
       [&](const curSnapshot& s) {
         EXPECT_EQ(s.Names().size(), 3u);
         EXPECT_EQ(s.Mids().size(), 3u);
       },
       {"FLAGS (\\Flagged)", "FLAGS ()", "FLAGS (\\Seen)"}},
      {"expunge",
       [&] {
         auto it = b->GetStoreIter(ctx, "2", "+", "\\Deleted", false, true);
         ASSERT_TRUE(it) << it.error().Message();
         (*it)([&](const types::StoreIterValue*, const Error&) { return true; });
         EXPECT_EQ(b->ExpungeReturnNums(ctx), (std::vector<uint64_t>{2}));
       },
       [&](const curSnapshot& s) {
         EXPECT_EQ(s.Names().count(second), 0u);
         EXPECT_EQ(s.Mids().count(second), 0u);
       },
       {"FLAGS (\\Flagged)", "FLAGS (\\Seen)"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ageCur(10);
    const auto kept = a->listCur();
    ASSERT_EQ(a->listCur(), kept);
    s.change();
    const auto fresh = a->listCur();
    EXPECT_NE(fresh, kept);
    s.check(*fresh);
    EXPECT_EQ(flagsOf(*a), s.flags);
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
