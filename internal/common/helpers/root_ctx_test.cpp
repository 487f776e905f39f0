#include "internal/common/helpers/root_ctx.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers {
namespace {

bool HasMarker(const Context& ctx) { return ctx.Value("marker") != nullptr; }

TEST(RootCtxTest, ARootContextIsItsOwnRoot) {
  const Context root = WithValue(WithValue(Context::Background(), kIsRootContextKey, true), "marker", 7);
  const auto got = GetRootCtx(root);
  ASSERT_TRUE(got);
  EXPECT_TRUE(HasMarker(*got));

  // The flag is inherited, so a context derived from the root is returned as it is.
  auto [child, cancelChild] = WithCancel(root);
  const auto fromChild = GetRootCtx(child);
  ASSERT_TRUE(fromChild);
  cancelChild();
  EXPECT_TRUE(fromChild->Done());
}

TEST(RootCtxTest, ARequestContextCarriesItsRoot) {
  auto [root, cancelRoot] = WithCancel(WithValue(Context::Background(), "marker", 1));
  // Not the boolean true: the flag does not count, the stored root does.
  const Context request = WithValue(WithValue(Context::Background(), kRootContextKey, root),
                                    kIsRootContextKey, false);
  const auto got = GetRootCtx(request);
  ASSERT_TRUE(got);
  EXPECT_TRUE(HasMarker(*got));
  cancelRoot();
  EXPECT_TRUE(got->Done());
}

TEST(RootCtxTest, NoRootIsAnError) {
  const Context cases[] = {
      Context::Background(),
      WithValue(Context::Background(), kRootContextKey, std::string("not a context")),
      WithValue(Context::Background(), kIsRootContextKey, std::string("true")),
  };
  for (const auto& ctx : cases) {
    const auto got = GetRootCtx(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(trace::IsTracedError(got.error()));
    EXPECT_EQ(trace::UnTrace(got.error()).Message(), "the context carries no root context");
  }
}

}  // namespace
}  // namespace vesk::common::helpers
