/*
 * Checks the UID lookup against an index with gaps: messages are added and two deleted through the
 * info functions, then a table of lists and ranges is run, and last the call with neither.
 */
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"

#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::uids {
namespace {

class UidsTest : public testfixture::IndexTest {};

TEST_F(UidsTest, ValidUidsOfListsAndRanges) {
  Conn conn = open();
  // UIDs 1..12, then 4 and 11 deleted.
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(info::AddInfo(ctx, conn, fmt::format("{}.0-m", i), i, 1));
  ASSERT_TRUE(info::DelInfo(ctx, conn, "4.0-m"));
  ASSERT_TRUE(info::DelInfo(ctx, conn, "11.0-m"));

  struct Case {
    std::vector<uint64_t> list;
    std::vector<UidRange> ranges;
    std::set<uint64_t> want;
  };
  // UID 4 is deleted and 99 was never given; both drop out without an error. UID 1, asked for
  // three times, comes back once.
  const Case cases[] = {
      {{3, 5}, {{10, 12}}, {3, 5, 10, 12}},
      {{4, 99}, {}, {}},
      {{}, {{12, 10}}, {}},  // a range is taken as given: low above high matches nothing
      {{}, {{1, 2}, {6, 7}}, {1, 2, 6, 7}},
      {{1, 1}, {{1, 1}}, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetValidUidsByCondition(ctx, conn, c.list, c.ranges), c.want);
  }
  auto none = GetValidUidsByCondition(ctx, conn, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoCondition);
  // The exact text shows that no trace was added.
  EXPECT_EQ(none.error().Message(), "no condition");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::uids
