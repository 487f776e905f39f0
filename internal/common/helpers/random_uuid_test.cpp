#include "internal/common/helpers/random_uuid.hpp"

#include <set>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers {
namespace {

TEST(RandomUUIDTest, CanonicalVersion4TextFromTheSource) {
  // A source of known bytes shows where the version and variant bits go.
  auto fixed = NewRandomUUID([](std::span<std::byte> out) -> Status {
    for (auto& b : out) b = std::byte{0xFF};
    return {};
  });
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(*fixed, "ffffffff-ffff-4fff-bfff-ffffffffffff");

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewRandomUUID();
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomUUIDTest, AFailingSourceMakesNoUUID) {
  auto id = NewRandomUUID([](std::span<std::byte>) -> Status { return Fail(NewError("random source: no entropy")); });
  ASSERT_FALSE(id);
  EXPECT_EQ(trace::UnTrace(id.error()).Message(), "random source: no entropy");
}

}  // namespace
}  // namespace vesk::common::helpers
