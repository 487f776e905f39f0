// The flag-name table read once per command, and again when a token is missing.
#include "internal/plugins/mailstorage/imap/flag_names.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::mailstorage::imap {
namespace {

// Counts its reads so that a cached answer can be told from a new one; rows and fail change
// between calls.
class countingTable final : public FlagNameTable {
public:
  Result<std::map<std::string, std::string>> ReadFlagNames(const Context&) override {
    ++reads;
    if (fail) return Fail(NewError("table gone"));
    return rows;
  }
  std::map<std::string, std::string> rows;
  int reads = 0;
  bool fail = false;
};

TEST(FlagNames, ReadOnceAndAgainForAMissingToken) {
  countingTable table;
  table.rows = {{"a", "\\Seen"}, {"b", "$Label1"}};
  FlagNames names(table);
  const Context ctx = Context::Background();
  const std::vector<std::string> ab = {"b", "a"};
  // The tokens run against the map's key order, which shows that names follow the tokens.
  EXPECT_EQ(*names.Names(ctx, ab), (std::vector<std::string>{"$Label1", "\\Seen"}));
  EXPECT_EQ(*names.Names(ctx, ab), (std::vector<std::string>{"$Label1", "\\Seen"}));
  EXPECT_EQ(table.reads, 1);
  // A flag made meanwhile: read again, once.
  table.rows["c"] = "new";
  const std::vector<std::string> ac = {"a", "c", "z"};
  // The second read finds c but not z, and z is dropped without a third read.
  EXPECT_EQ(*names.Names(ctx, ac), (std::vector<std::string>{"\\Seen", "new"}));
  EXPECT_EQ(table.reads, 2);
  // A miss is not remembered, so z costs another read.
  EXPECT_EQ(*names.Names(ctx, std::vector<std::string>{"z"}), std::vector<std::string>{});
  EXPECT_EQ(table.reads, 3);
  names.Reset();
  table.fail = true;
  // Without the reset, the kept map would answer and the failing read would stay hidden.
  EXPECT_FALSE(names.Names(ctx, ab));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
