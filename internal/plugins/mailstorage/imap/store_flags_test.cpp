// The STORE operation and flag-list reader shared by the mail storages.
#include "internal/plugins/mailstorage/imap/store_flags.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/format/format.hpp"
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
      {"+", "\\SEEN \\answered $MDNSent Junk NonJunk", StoreOp::Add,
       {"\\SEEN", "\\answered", "$MDNSent", "Junk", "NonJunk"}},
      {"-", "\\Deleted \\Draft a.b-c_d+e'f~!#&", StoreOp::Del, {"\\Deleted", "\\Draft", "a.b-c_d+e'f~!#&"}},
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

// Names that would break the FETCH flag list they are echoed in ("{3}" reads as a literal to a
// client), that a client may not set (\Recent) or that are no system flag: the whole request is
// refused, whatever the operation, so nothing is written.
TEST(ReadStoreFlags, NamesOutsideTheFlagGrammarAreRefused) {
  for (std::string_view name : {"(", ")", "{3}", "*", "\"q\"", "\\Recent", "\\Unknown", "\\", "a]b", "50%",
                                "a\tb", "a\x7f", "caf\xc3\xa9", "\\Seen\\", "back\\slash"}) {
    for (std::string_view op : {"", "+", "-"}) {
      const std::string flags = fmt::format("\\Seen {} $Label1", name);
      auto got = ReadStoreFlags(op, flags);
      ASSERT_FALSE(got) << op << " " << flags;
      EXPECT_TRUE(Is(got.error(), ErrInvalidFlag));
      EXPECT_EQ(common::trace::UnTrace(got.error()).Message(),
                "invalid flag: " + common::format::Quote(name));
    }
    EXPECT_FALSE(CheckFlagNames(std::vector<std::string>{"\\Seen", std::string(name)}));
  }
  EXPECT_TRUE(CheckFlagNames(std::vector<std::string>{"\\Seen", "$Label1"}));
  EXPECT_TRUE(CheckFlagNames(std::vector<std::string>{}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
