#include "internal/common/helpers/files.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace vesk::common::helpers {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, FileExistsOnlyForThingsThatAreNotDirectories) {
  const fs::path dir = fs::temp_directory_path() / ("vesk_files_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "missing", dir / "broken");
  fs::create_directory_symlink(dir, dir / "dirlink");

  EXPECT_TRUE(FileExists((dir / "file").string()));
  EXPECT_TRUE(FileExists((dir / "link").string()));
  EXPECT_FALSE(FileExists((dir / "broken").string()));
  EXPECT_FALSE(FileExists((dir / "missing").string()));
  EXPECT_FALSE(FileExists(dir.string()));
  EXPECT_FALSE(FileExists((dir / "dirlink").string()));
  EXPECT_FALSE(FileExists((dir / "file" / "below").string()));
  fs::remove_all(dir);
}

TEST(FilesTest, IsLockedLooksWithoutTaking) {
  std::mutex mu;
  EXPECT_FALSE(IsLocked(mu));
  EXPECT_FALSE(IsLocked(mu));  // it released what it took
  {
    std::lock_guard held(mu);
    std::jthread other([&] { EXPECT_TRUE(IsLocked(mu)); });
  }
  EXPECT_FALSE(IsLocked(mu));

  std::shared_mutex rw;
  std::shared_lock reader(rw);
  std::jthread other([&] { EXPECT_TRUE(IsLocked(rw)); });
}

}  // namespace
}  // namespace vesk::common::helpers
