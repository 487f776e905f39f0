/*
 * Runs the message file reader-writer against real files in a directory made fresh for each test.
 * Both tests get their objects from one helper that goes through newFileReaderWriter, so a missing
 * file is created and an existing one is opened with its content. The first test moves one shared
 * position through writes, reads and seeks, so each step depends on those before it. The second
 * follows the descriptor through close, reopen and removal, and checks which failures carry a
 * trace and which come back plain.
 */
#include "internal/plugins/mailstorage/maildir/mbox/file_reader_writer.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using common::trace::IsTracedError;

class FileReaderWriterTest : public testfixture::TempDirTest {
protected:
  std::unique_ptr<fileReaderWriter> open(const std::string& name) {
    auto rw = newFileReaderWriter(ctx, (dir / name).string(), name);
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // success. The test goes on after a failure, with null as the result.
    EXPECT_TRUE(rw) << rw.error().Message();
    return rw ? std::move(*rw) : nullptr;
  }
};

TEST_F(FileReaderWriterTest, NewFileAndPositions) {
  auto rw = open("m1");
  ASSERT_TRUE(rw);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "m1").c_str(), &st), 0);
  // 0600 has no group or other bits, so a usual umask such as 022 takes nothing from it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(rw->FileName(), "m1");
  EXPECT_EQ(rw->Name(), (dir / "m1").string());

  EXPECT_EQ(rw->Write("hello world"), 11u);
  EXPECT_EQ(rw->Size(), 11);
  EXPECT_EQ(rw->Seek(0, common::message::SeekStart), 0);
  char buf[5];
  EXPECT_EQ(rw->Read(buf), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  // The read left the position at 5; one more skips the space and lands on the "w".
  EXPECT_EQ(rw->Seek(1, common::message::SeekCurrent), 6);
  EXPECT_EQ(rw->ReadAll(), "world");
  // At the end of the file ReadAll succeeds with an empty string, whereas Read reports ErrEOF.
  EXPECT_EQ(rw->ReadAll(), "");
  auto end = rw->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), common::message::ErrEOF));
  EXPECT_EQ(rw->Seek(0, common::message::SeekEnd), 11);
  // 11 - 5 = 6: the six bytes written there replace the five of "world" and add one, which makes
  // the size 12.
  EXPECT_EQ(rw->Seek(-5, common::message::SeekEnd), 6);
  EXPECT_EQ(rw->Write("WORLD!"), 6u);  // overwrites in place and extends
  EXPECT_EQ(rw->Seek(0, common::message::SeekEnd), 12);
  EXPECT_FALSE(rw->Seek(0, 3));
  EXPECT_FALSE(rw->Seek(-1, common::message::SeekStart));
  EXPECT_TRUE(rw->Sync());

  rw->SetFlags({"\\Seen"});
  EXPECT_EQ(rw->GetFlags(), std::vector<std::string>{"\\Seen"});
  rw->Params()["k"] = 1;
  EXPECT_TRUE(rw->Params().empty());

  // An existing file keeps its content and is read from its first byte.
  ASSERT_TRUE(rw->Close());
  auto again = open("m1");
  EXPECT_EQ(again->ReadAll(), "hello WORLD!");
}

// A closed reader-writer never closes its old descriptor number again: by then it may belong to
// another file.
TEST_F(FileReaderWriterTest, CloseDestroyAndReOpen) {
  auto rw = open("a");
  ASSERT_TRUE(rw->Write("abc"));
  ASSERT_TRUE(rw->ReOpen());  // open: a fresh file at position 0, same content
  EXPECT_EQ(rw->ReadAll(), "abc");
  ASSERT_TRUE(rw->Close());
  auto other = open("b");  // most likely takes the descriptor number just freed

  auto second = rw->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrFileClosed));
  EXPECT_FALSE(IsTracedError(second.error()));
  EXPECT_EQ(second.error().Message(), fmt::format("close {}: file already closed", (dir / "a").string()));
  // Had the second Close above closed the old number again, this write could hit a dead
  // descriptor.
  EXPECT_EQ(other->Write("still open"), 10u);

  auto reopen = rw->ReOpen();
  ASSERT_FALSE(reopen);
  // ReOpen fails in its own Close step and traces that plain error; Is still finds ErrFileClosed
  // beneath the trace.
  EXPECT_TRUE(IsTracedError(reopen.error()));
  EXPECT_TRUE(Is(reopen.error(), ErrFileClosed));
  for (auto failed : {ErrorOf(rw->ReadAll()), ErrorOf(rw->Write("x")), ErrorOf(rw->Seek(0, 0)), ErrorOf(rw->Size()),
                      ErrorOf(rw->Sync())}) {
    EXPECT_TRUE(Is(failed, ErrFileClosed)) << failed.Message();
  }
  EXPECT_EQ(rw->FileName(), "a");
  EXPECT_TRUE(fs::exists(dir / "a"));

  // Destroy of a file someone else removed: closed, then the system's error for the missing file.
  fs::remove(dir / "b");
  auto destroyed = other->Destroy();
  ASSERT_FALSE(destroyed);
  EXPECT_FALSE(IsTracedError(destroyed.error()));
  EXPECT_EQ(destroyed.error().Message(), fmt::format("remove {}: No such file or directory", (dir / "b").string()));
  // This time Destroy stops at its Close step, before unlink, hence the trace that the first
  // failure lacked.
  auto twice = other->Destroy();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsTracedError(twice.error()));

  auto c = open("c");
  ASSERT_TRUE(c->Destroy());
  EXPECT_FALSE(fs::exists(dir / "c"));

  // Opening creates a missing file but not a missing parent directory.
  auto missing = newFileReaderWriter(ctx, (dir / "no" / "m").string(), "m");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsTracedError(missing.error()));
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
