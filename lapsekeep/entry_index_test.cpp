// The cache's entry index against a std::map model: random stores and removals of short and long
// keys keep every held key findable and every removed one gone, through growth and the moving
// back of entries after a removal.
#include "lapsekeep/entry_index.hpp"

#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vesk::lapsekeep {
namespace {

struct entry {
  explicit entry(std::string k) : key_(std::move(k)) {}
  const std::string key_;
};

TEST(EntryIndexTest, AgreesWithAMapThroughStoresAndRemovals) {
  entryIndex<entry> index;
  std::map<std::string, std::shared_ptr<entry>> model;
  std::mt19937 rng(7);
  const auto keyOf = [](unsigned n) {
    // Short keys (copied into the slot) and long ones (compared through the entry), sharing
    // prefixes so that equal lengths and hashes' low bits meet often.
    return n % 3 == 0 ? "settings|a-long-key-beyond-the-slot|" + std::to_string(n) : "k" + std::to_string(n);
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string key = keyOf(rng() % 600);
    const auto it = index.find(key);
    ASSERT_EQ(it != index.end(), model.contains(key)) << key;
    if (it == index.end()) {
      auto e = std::make_shared<entry>(key);
      index.emplace(e->key_, e);
      model.emplace(key, e);
    } else {
      EXPECT_EQ(it->second, model.at(key));
      if (rng() % 2 == 0) {
        index.erase(it);
        model.erase(key);
      }
    }
    ASSERT_EQ(index.size(), model.size());
  }
  for (unsigned n = 0; n < 600; ++n) {
    const auto it = index.find(keyOf(n));
    ASSERT_EQ(it != index.end(), model.contains(keyOf(n)));
    if (it != index.end()) {
      EXPECT_EQ(it->second, model.at(keyOf(n)));
    }
  }
  std::size_t seen = 0;
  index.forEach([&](const std::shared_ptr<entry>& e) {
    ++seen;
    EXPECT_EQ(model.at(e->key_), e);
  });
  EXPECT_EQ(seen, model.size());
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find("k1"), index.end());
}

}  // namespace
}  // namespace vesk::lapsekeep
