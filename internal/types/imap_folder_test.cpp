/*
 * Drives SearchBatcher through a small search iterator and checks the batch sizes and the stop
 * rule.
 */
#include "internal/types/imap_folder.hpp"

#include <gtest/gtest.h>

namespace vesk::types {
namespace {

// A search iterator over `count` messages in which every message matches.
ImapSearchIter MatchAll(uint64_t count) {
  return [count](const ImapSearchConsumer& consumer) {
    SearchBatcher batcher(consumer);
    for (uint64_t n = 1; n <= count; n++) {
      // A false here means the consumer has stopped, so the iterator ends without flushing.
      if (!batcher.Add(n)) return;
    }
    // Without this call a last batch shorter than SearchBatchSize would never reach the consumer.
    batcher.Flush();
  };
}

TEST(SearchBatcher, FullBatchesThenTheRest) {
  std::vector<size_t> sizes;
  uint64_t next = 1;
  MatchAll(9000)([&](std::span<const uint64_t> batch, const Error& err) {
    EXPECT_FALSE(err);
    sizes.push_back(batch.size());
    for (uint64_t n : batch) EXPECT_EQ(n, next++);
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{4000, 4000, 1000}));

  sizes.clear();
  // The 8000th Add hands over the second full batch, so the closing Flush finds an empty buffer
  // and makes no third call.
  MatchAll(8000)([&](std::span<const uint64_t> batch, const Error&) {
    sizes.push_back(batch.size());
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{4000, 4000}));

  sizes.clear();
  MatchAll(0)([&](std::span<const uint64_t> batch, const Error&) {
    sizes.push_back(batch.size());
    return true;
  });
  EXPECT_TRUE(sizes.empty());
}

TEST(SearchBatcher, AConsumerThatStopsGetsNothingMore) {
  int calls = 0;
  MatchAll(9000)([&](std::span<const uint64_t>, const Error&) {
    calls++;
    return false;
  });
  // The one call comes when the 4000th number fills the batch; its false makes that Add return
  // false.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vesk::types
