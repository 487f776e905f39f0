/*
 * Checks the migration source without a database: that the embedded copies equal the files on
 * disk, that versions are walked in numeric order, and that malformed or clashing names are
 * refused. Small sets built in place cover the gaps and edge cases a real migration folder would
 * not have.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/common/migrate/source.hpp"
#include "internal/common/migrate/sources_fixture_test.hpp"

namespace vesk::common::migrate {
namespace {

TEST(SourceTest, EmbeddedFilesMatchTheFilesOnDisk) {
  const char* root = std::getenv("VESK_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto dir = std::filesystem::path(root) / "internal/common/migrate/testdata/migrations";
  size_t onDisk = 0;
  // The comparison adds 1 for a .sql file and 0 for anything else, so other files in the folder
  // don't upset the count.
  for (const auto& e : std::filesystem::directory_iterator(dir)) onDisk += e.path().extension() == ".sql";
  const auto files = testMigrations();
  ASSERT_EQ(files.size(), onDisk);
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(files[i - 1].name, files[i].name);  // sorted by name
    }
    // Binary mode keeps line endings untranslated, so the comparison is byte for byte.
    std::ifstream in(dir / std::string(files[i].name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(files[i].content, text.str()) << files[i].name;
  }
}

TEST(SourceTest, VersionsInOrderAndNeighbours) {
  // Listed out of order on purpose: as text "10" sorts before "2", so only numeric ordering gives
  // 1, 2, 10, 11.
  const InlineFiles files({{"10_c.up.sql", "c"},
                           {"2_b.up.sql", "b"},
                           {"2_b.down.sql", "-b"},
                           {"00000001_a.up.sql", "a"},
                           {"README.md", "ignored"},
                           {"11_only_down.down.sql", "-d"}});
  const FileSource src = files.Source();
  EXPECT_EQ(src.First().value(), 1u);
  EXPECT_EQ(src.Next(1).value(), 2u);
  EXPECT_EQ(src.Next(2).value(), 10u);
  EXPECT_EQ(src.Next(10).value(), 11u);
  EXPECT_TRUE(Is(src.Next(11).error(), ErrNotExist));
  // Version 5 lies between 2 and 10 but isn't in the set; Next fails instead of skipping ahead to
  // 10.
  EXPECT_TRUE(Is(src.Next(5).error(), ErrNotExist));
  EXPECT_EQ(src.Prev(10).value(), 2u);
  EXPECT_TRUE(Is(src.Prev(1).error(), ErrNotExist));
  EXPECT_EQ(src.ReadUp(2).value().body, "b");
  EXPECT_EQ(src.ReadUp(2).value().identifier, "2_b.up.sql");
  EXPECT_EQ(src.ReadDown(2).value().body, "-b");
  EXPECT_TRUE(Is(src.ReadDown(1).error(), ErrNotExist));
  EXPECT_TRUE(Is(src.ReadUp(11).error(), ErrNotExist));
  EXPECT_TRUE(Is(src.ReadUp(3).error(), ErrNotExist));
  const InlineFiles none({});
  EXPECT_TRUE(Is(none.Source().First().error(), ErrNotExist));
}

TEST(SourceTest, RejectsBadNames) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      {{"init.up.sql", ""}},
      {{"_init.up.sql", ""}},
      {{"1x_init.up.sql", ""}},
      {{"1_init.sql", ""}},
      {{"99999999999999999999_big.up.sql", ""}},
      {{"9223372036854775808_big.up.sql", ""}},
      {{"1_a.up.sql", ""}, {"01_b.up.sql", ""}},
  };
  // The views point into the strings of `set`, which outlive the call to New.
  for (const auto& set : bad) {
    std::vector<EmbeddedFile> views;
    for (const auto& [name, text] : set) views.push_back({name, text});
    EXPECT_FALSE(FileSource::New(views)) << set.back().first;
  }
}

}  // namespace
}  // namespace vesk::common::migrate
