// The STORE operation and flag-list reader shared by the mail storages.
#include "internal/plugins/mailstorage/imap/store_flags.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap {
namespace {

using Names = std::vector<std::string>;

TEST(ReadStoreFlags, OperationsAndNames) {
  const struct {
    std::string_view op, flags;
    StoreOp want;
    Names names;
  } cases[] = {
      {"", "\\Seen \\Flagged", StoreOp::Set, {"\\Seen", "\\Flagged"}},
      {"+", "$Label1", StoreOp::Add, {"$Label1"}},
      {"-", "a  b ", StoreOp::Del, {"a", "b"}},
      {"", "", StoreOp::Set, {}},           // FLAGS () clears, and creates no flag ""
      {"+", " ", StoreOp::Add, {}},
      {"", "x x", StoreOp::Set, {"x", "x"}},  // repeats kept: the storages fold them
      {"", "a\tb", StoreOp::Set, {"a\tb"}},   // only the blank separates
  };
  for (const auto& c : cases) {
    auto got = ReadStoreFlags(c.op, c.flags);
    ASSERT_TRUE(got) << c.op << " " << c.flags;
    EXPECT_EQ(got->op, c.want) << c.flags;
    EXPECT_EQ(got->names, c.names) << c.flags;
  }
}

TEST(ReadStoreFlags, AnyOtherOperationIsRefused) {
  for (std::string_view op : {"*", "++", "FLAGS", " "}) {
    auto got = ReadStoreFlags(op, "\\Seen");
    ASSERT_FALSE(got) << op;
    EXPECT_EQ(common::trace::UnTrace(got.error()).Message(), "invalid op: " + std::string(op));
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
