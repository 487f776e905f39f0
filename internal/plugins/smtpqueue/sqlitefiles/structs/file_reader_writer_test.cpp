// Spool files: creation modes and names, reading back, reopening, removal and refused names.

#include "internal/plugins/smtpqueue/sqlitefiles/structs/file_reader_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::structs {
namespace {

namespace fs = std::filesystem;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

const std::string kRoot = "plugins|3|sqliteFilesSmtpQueue";

// The trace is stripped first, so expectations compare the bare message and not where the error
// was traced.
std::string msg(const Error& err) { return common::trace::UnTrace(err).Message(); }

// The mask 07777 drops the file type bits, so a directory can be compared with plain 0700. When
// stat fails, the test is marked failed and the zeroed struct gives 0.
unsigned mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SpoolFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and a random number keep test runs in parallel out of each other's directory.
    dir = fs::temp_directory_path() /
          fmt::format("vesk-spool-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    // The mask belongs to the whole process, so the old one is kept for TearDown. 022 takes away
    // only group and other write bits, which leaves 0700 and 0600 unchanged whatever mask the
    // caller had.
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    fs::remove_all(dir);
  }
  fs::path dir;
  mode_t oldMask = 0;
  Context ctx = Context::Background();
};

TEST_F(SpoolFileTest, NewMsgReaderWriterMakesDistinctPrivateFiles) {
  auto store = std::make_shared<Store>();
  // The setting ends in a slash, yet the names expected below have a single one before "spool".
  ASSERT_TRUE(store->SetString(ctx, kRoot + "|SMTPQueueDir", (dir / "queue").string() + "/"));
  ScopedActive active{store};

  auto a = NewMsgReaderWriter(ctx, kRoot);
  ASSERT_TRUE(a) << msg(a.error());
  auto b = NewMsgReaderWriter(ctx, kRoot);
  ASSERT_TRUE(b) << msg(b.error());
  const fs::path spool = dir / "queue" / "spool";
  EXPECT_EQ(mode(spool), 0700u);
  for (const auto& rw : {*a, *b}) {
    EXPECT_TRUE(std::regex_match(rw->FileName(), std::regex("[0-9a-f]{32}"))) << rw->FileName();
    EXPECT_EQ(rw->Name(), (spool / rw->FileName()).string());
    EXPECT_EQ(mode(rw->Name()), 0600u);
  }
  EXPECT_NE((*a)->FileName(), (*b)->FileName());
}

TEST_F(SpoolFileTest, UnsetDirectoryGivesRelativeSpool) {
  auto store = std::make_shared<Store>();
  ScopedActive active{store};
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  auto rw = NewMsgReaderWriter(ctx, kRoot);
  // Going back before the assertion matters: a failed ASSERT_TRUE leaves the function at once, and
  // later tests would then run inside a directory that TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(rw) << msg(rw.error());
  EXPECT_EQ((*rw)->Name(), "spool/" + (*rw)->FileName());
  EXPECT_TRUE(fs::exists(dir / "spool" / (*rw)->FileName()));

  // A failed settings read must come back as an error and not be taken for an unset directory.
  store->SetFault([](std::string_view, std::string_view) { return NewError("store down"); });
  auto failed = NewMsgReaderWriter(ctx, kRoot);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(common::trace::IsTracedError(failed.error()));
  EXPECT_EQ(msg(failed.error()), "store down");
}

TEST_F(SpoolFileTest, WriteReOpenReadAll) {
  auto rw = NewFileReaderWriter(ctx, dir.string(), "m1");
  ASSERT_TRUE(rw) << msg(rw.error());
  auto& f = **rw;
  // 10 bytes of header, 4 for the two line ends, 4 of body and 2 for the last line end make 20.
  EXPECT_EQ(*f.Write("Subject: x\r\n\r\nbody\r\n"), 20u);
  EXPECT_TRUE(f.Sync());
  EXPECT_EQ(*f.Size(), 20);
  // The write left the position at 20; reopening puts it back to 0, so ReadAll sees everything.
  ASSERT_TRUE(f.ReOpen());
  EXPECT_EQ(*f.ReadAll(), "Subject: x\r\n\r\nbody\r\n");
  char buf[4];
  auto eof = f.Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), common::message::ErrEOF));
  // 20 - 6 = 14 is the "b" of "body"; the four bytes read next stop short of the line end.
  EXPECT_EQ(*f.Seek(-6, common::message::SeekEnd), 14);
  EXPECT_EQ(*f.Read(buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "body");

  f.SetFlags({"\\Seen"});
  EXPECT_EQ(f.GetFlags(), std::vector<std::string>{"\\Seen"});
  f.Params()["k"] = 1;
  EXPECT_TRUE(f.Params().empty());

  // Opening an existing file keeps its content.
  auto again = NewFileReaderWriter(ctx, dir.string(), "m1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->ReadAll(), "Subject: x\r\n\r\nbody\r\n");
}

TEST_F(SpoolFileTest, CloseTwiceAndDestroy) {
  auto rw = NewFileReaderWriter(ctx, dir.string(), "m2");
  ASSERT_TRUE(rw);
  auto& f = **rw;
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.Close());
  // Even an empty buffer gets the error, so being closed counts before the length does.
  auto r = f.Read(std::span<char>());
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r.error()), "read " + (dir / "m2").string() + ": file already closed");
  EXPECT_TRUE(fs::exists(dir / "m2"));
  EXPECT_TRUE(f.Destroy());
  EXPECT_FALSE(fs::exists(dir / "m2"));
  EXPECT_TRUE(f.Destroy());  // already removed

  auto g = NewFileReaderWriter(ctx, dir.string(), "m3");
  ASSERT_TRUE(g);
  // The file vanishes while its handle is still open; Destroy has nothing left to remove and still
  // succeeds.
  fs::remove(dir / "m3");
  EXPECT_TRUE((*g)->Destroy());
}

TEST_F(SpoolFileTest, OpenExistingOnly) {
  auto missing = OpenFileReaderWriter(ctx, dir.string(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::trace::IsTracedError(missing.error()));
  EXPECT_EQ(msg(missing.error()),
            "open " + (dir / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "nope"));
  // The temporary stream is destroyed at the end of the statement, so "x" is written out before
  // the file is opened.
  std::ofstream(dir / "there") << "x";
  auto there = OpenFileReaderWriter(ctx, dir.string(), "there");
  ASSERT_TRUE(there);
  EXPECT_EQ(*(*there)->ReadAll(), "x");
}

TEST_F(SpoolFileTest, RefusedNames) {
  // The explicit length 3 keeps the NUL; without it the string would end after "a", a valid name.
  const std::string names[] = {"", ".", "..", "../escape", "a/b", "/etc/passwd",
                               std::string("a\0b", 3)};
  for (const auto& name : names) {
    for (auto* open : {&NewFileReaderWriter, &OpenFileReaderWriter}) {
      auto rw = open(ctx, dir.string(), name);
      ASSERT_FALSE(rw) << name;
      EXPECT_EQ(msg(rw.error()), "invalid spool file name " + common::format::Quote(name));
    }
  }
  // "../escape" would have landed beside the test directory, so both places are checked for stray
  // files.
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue::sqlitefiles::structs
