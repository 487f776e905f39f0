/*
 * Exercises the list templates on small literal inputs and compares whole results, so order and
 * repeats count as well as membership. Callbacks that record what they visit show where a walk
 * stops, not only what it returns. Each test builds its own data, so the tests do not depend on
 * one another's order.
 */
#include "internal/common/helpers/slices/slices.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::common::helpers::slices {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

TEST(SlicesTest, IntersectAndDifferenceKeepRepeatsOfTheFirstList) {
  const Strings first = {"a", "a", "b"};
  const Strings onlyB = {"b"};
  const Strings other = {"x", "a"};
  EXPECT_THAT(Difference(first, onlyB), ElementsAre("a", "a"));
  EXPECT_THAT(Intersect(first, onlyB), ElementsAre("b"));
  // The further lists act as one union: "a" is only in `other` and "b" only in `onlyB`, yet all
  // three elements stay. Requiring membership in both lists would leave nothing.
  EXPECT_THAT(Intersect(first, onlyB, other), ElementsAre("a", "a", "b"));
  EXPECT_THAT(Difference(first, onlyB, other), ElementsAre());
  // Without further lists the member set is empty, so no element qualifies here and every element
  // passes in the next check.
  EXPECT_THAT(Intersect(first), ElementsAre());
  EXPECT_THAT(Difference(first), ElementsAre("a", "a", "b"));
}

TEST(SlicesTest, GroupsChunksInOrder) {
  std::vector<uint64_t> ids(2500);
  // Element k holds k + 1, so the first and last value of a chunk reveal its exact bounds: chunk 2
  // starts at offset 2000 and so with 2001.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  std::vector<std::pair<int64_t, size_t>> calls;
  const auto results = Groups(ids, 1000, [&](int64_t idx, std::span<const uint64_t> chunk) {
    calls.emplace_back(idx, chunk.size());
    return std::vector<uint64_t>{chunk.front(), chunk.back()};
  });
  EXPECT_THAT(calls, ElementsAre(std::pair<int64_t, size_t>{0, 1000}, std::pair<int64_t, size_t>{1, 1000},
                                 std::pair<int64_t, size_t>{2, 500}));
  EXPECT_THAT(results, ElementsAre(ElementsAre(1u, 1000u), ElementsAre(1001u, 2000u),
                                   ElementsAre(2001u, 2500u)));

  int called = 0;
  auto count = [&](int64_t, std::span<const uint64_t>) { return ++called; };
  EXPECT_TRUE(Groups(std::vector<uint64_t>{}, 1000, count).empty());
  EXPECT_TRUE(Groups(ids, 0, count).empty());
  EXPECT_EQ(called, 0);
  // Two elements divide evenly into chunks of 2, so no empty chunk may follow. The result 1 is the
  // counter's first increment.
  EXPECT_THAT(Groups(std::vector<uint64_t>{1, 2}, 2, count), ElementsAre(1));
}

TEST(SlicesTest, RemoveAndIndex) {
  const Strings l = {"a", "b", "c"};
  EXPECT_THAT(Remove(l, 1), ElementsAre("a", "c"));
  EXPECT_THAT(Remove(l, 0), ElementsAre("b", "c"));
  // Index 3 equals the size and is the nearest position past the end, the boundary of the range
  // check.
  EXPECT_THAT(Remove(l, 3), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Remove(l, 7), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Remove(l, -1), ElementsAre("a", "b", "c"));
  EXPECT_EQ(Index(l, [](size_t, const std::string& s) { return s == "c"; }), 2);
  EXPECT_EQ(Index(l, [](size_t, const std::string& s) { return s == "z"; }), -1);
  EXPECT_TRUE(Contains(l, "b"));
  EXPECT_FALSE(Contains(l, "B"));
}

TEST(SlicesTest, MapFilterUniqueAndTheReadyMadeFunctions) {
  const Strings l = {"Ä", "", "B", "b", "", "B"};
  EXPECT_THAT(Map(l, LowerMapFunc), ElementsAre("ä", "", "b", "b", "", "b"));
  EXPECT_THAT(Filter(l, NotEmptyStringFilterFunc), ElementsAre("Ä", "B", "b", "B"));
  // Elements are compared exactly: the second "" and "B" go, while "B" and "b" both stay.
  EXPECT_THAT(Unique(l), ElementsAre("Ä", "", "B", "b"));
  EXPECT_THAT(Map(l, [](size_t i, const std::string&) { return i; }), ElementsAre(0, 1, 2, 3, 4, 5));
  Strings seen;
  Each(l, [&](size_t i, const std::string& s) { seen.push_back(std::to_string(i) + s); });
  EXPECT_THAT(seen, ElementsAre("0Ä", "1", "2B", "3b", "4", "5B"));
}

TEST(SlicesTest, TryEachAndTryMapStopAtTheFirstError) {
  const std::vector<int> l = {1, 2, 3, 4};
  const Error boom = NewError("boom");
  std::vector<int> visited;
  const Status st = TryEach(l, [&](size_t, int v) -> Status {
    visited.push_back(v);
    if (v == 2) return Fail(boom);
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  EXPECT_THAT(visited, ElementsAre(1, 2));
  // A callback may also yield a plain Error; an empty one counts as success.
  EXPECT_TRUE(TryEach(l, [](size_t, int) { return Error(); }));

  visited.clear();
  const auto r = TryMap(l, [&](size_t, int v) -> Result<int> {
    visited.push_back(v);
    if (v == 3) return Fail(boom);
    return v * 10;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), boom);
  // The failing element is still visited, 4 is not, and the values 10 and 20 made before the
  // failure are dropped.
  EXPECT_THAT(visited, ElementsAre(1, 2, 3));
  EXPECT_THAT(TryMap(l, [](size_t, int v) -> Result<int> { return v * 10; }).value(),
              ElementsAre(10, 20, 30, 40));
}

}  // namespace
}  // namespace vesk::common::helpers::slices
