#include "internal/plugins/mailstorage/maildir/mbox/read_ahead.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;

class ReadAheadTest : public testfixture::TempDirTest {
protected:
  // A file of 64 KiB, written out and dropped from the page cache.
  std::string evictedFile(const std::string& name) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << std::string(65536, 'x');
    const int fd = ::open(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return p;
  }
  // Pages of the file in the page cache.
  static size_t resident(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const size_t size = 65536;
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return 0;
    const size_t pages = size / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec(pages);
    size_t n = 0;
    if (::mincore(m, size, vec.data()) == 0) {
      for (unsigned char v : vec) n += v & 1;
    }
    ::munmap(m, size);
    return n;
  }
  // Whether the file's pages come into the page cache within two seconds.
  static bool becomesResident(const std::string& p, size_t pages) {
    for (int i = 0; i < 200; ++i) {
      if (resident(p) >= pages) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ReadAheadTest, HintReadsRegularFilesOnlyAndWaitsForNothing) {
  const std::string whole = evictedFile("whole");
  const std::string head = evictedFile("head");
  if (resident(whole) != 0) GTEST_SKIP() << "the page cache cannot be dropped for files here";
  hintWillNeed(whole, 0);
  hintWillNeed(head, 4096);
  EXPECT_TRUE(becomesResident(whole, 16));
  EXPECT_TRUE(becomesResident(head, 1));
  // A link is not followed, a FIFO without a writer is not waited on, a missing file is passed over.
  const std::string target = evictedFile("target");
  fs::create_symlink(target, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  hintWillNeed((dir / "link").string(), 0);
  hintWillNeed((dir / "fifo").string(), 0);
  hintWillNeed((dir / "missing").string(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(resident(target), 0u);
}

TEST_F(ReadAheadTest, TheThreadStaysWithinItsWindowAndStopsWhenDestroyed) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(evictedFile("m" + std::to_string(i)));
  if (resident(paths[0]) != 0) GTEST_SKIP() << "the page cache cannot be dropped for files here";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  paths.insert(paths.begin() + 1, (dir / "fifo").string());  // passed over without waiting
  paths.insert(paths.begin() + 2, (dir / "gone").string());
  {
    fileReadAhead ahead(paths, 0, 4);  // files 0-3 at first: m0, fifo, gone, m1
    EXPECT_TRUE(becomesResident(paths[3], 16));
    EXPECT_TRUE(becomesResident(paths[0], 16));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(resident(paths[4]), 0u);
    ahead.Reached(1);  // a quarter window on: files up to 4
    EXPECT_TRUE(becomesResident(paths[4], 16));
  }
  // Destroyed, the thread is gone: nothing past the window is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (size_t i = 5; i < paths.size(); ++i) EXPECT_EQ(resident(paths[i]), 0u) << paths[i];
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
