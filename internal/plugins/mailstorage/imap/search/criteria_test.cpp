#include "internal/plugins/mailstorage/imap/search/criteria.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/search/errors.hpp"
#include "internal/testsupport/searchcases/searchcases.hpp"

namespace vesk::plugins::mailstorage::imap::search {
namespace {

using testsupport::FakeSearchFolder;

TEST(CriteriaTest, ParseTable) {
  const Context ctx = Context::Background();
  for (const auto& c : testsupport::SearchParseCases()) {
    // A new folder for each query keeps the lookups recorded for one case out of the next.
    FakeSearchFolder folder;
    const auto got = Parse(ctx, c.query, folder);
    if (c.isError) {
      // Render(*got) is evaluated only when the assertion fails, which is exactly when got holds a
      // value.
      ASSERT_FALSE(got) << c.query << " gave " << Render(*got);
      EXPECT_EQ(common::trace::UnTrace(got.error()).Message(), c.want) << c.query;
    } else {
      ASSERT_TRUE(got) << c.query << ": " << got.error().Message();
      EXPECT_EQ(Render(*got), c.want) << c.query;
    }
  }
}

TEST(CriteriaTest, ParseErrorsAreTheSharedValues) {
  const Context ctx = Context::Background();
  FakeSearchFolder folder;
  EXPECT_TRUE(Is(Parse(ctx, "NOT", folder).error(), ErrInvalidQuery));
  EXPECT_TRUE(Is(Parse(ctx, "FOO", folder).error(), ErrUnknownKw));
}

// The set maxima are asked when the token is read, and an unknown keyword is only looked up.
TEST(CriteriaTest, FolderHooksAskedWhileParsing) {
  const Context ctx = Context::Background();
  FakeSearchFolder folder;
  // Both maxima come out as 0 (no messages, and UIDNEXT 1 less 1), so the sets below are empty
  // although their text is kept.
  folder.msgCount = 0;
  folder.uidNext = 1;
  const auto got = Parse(ctx, "1:* UID * KEYWORD Foo unkeyword foo", folder);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Render(*got),
            R"((and (seq "1:*" 0) (UID "*" 0) (KEYWORD "Foo" none) (UNKEYWORD "foo" none)))");
  EXPECT_TRUE(got->kws[0].set.Empty());
  EXPECT_TRUE(got->kws[1].set.Empty());
  // The names reach the folder as spelled, while the keyword itself matches in either case:
  // "unkeyword" renders as UNKEYWORD.
  EXPECT_EQ(folder.lookedUp, (std::vector<std::string>{"Foo", "foo"}));
  EXPECT_EQ(folder.tokens.size(), 6u);
}

// Fails every hook with its own message, so the error text shows which hook ended the parse.
class FailingFolder final : public SearchFolder {
public:
  Result<uint64_t> GetCurrentMsgCount(const Context&) override { return Fail(NewError("count")); }
  Result<uint64_t> GetUidNext(const Context&) override { return Fail(NewError("uidnext")); }
  Result<std::optional<std::string>> LookupFlag(const Context&, std::string_view) override {
    return Fail(NewError("flags"));
  }
};

TEST(CriteriaTest, FolderErrorsEndTheParse) {
  const Context ctx = Context::Background();
  FailingFolder folder;
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"ALL 1:2", "count"}, {"ALL UID 1", "uidnext"}, {"NOT (SEEN)", "flags"},
           {"OR ALL KEYWORD x", "flags"}}) {
    const auto got = Parse(ctx, query, folder);
    ASSERT_FALSE(got) << query;
    EXPECT_EQ(common::trace::UnTrace(got.error()).Message(), want) << query;
  }
  // No hook is asked for criteria that need none.
  EXPECT_TRUE(Parse(ctx, "ALL SUBJECT x ON 1-Jan-2020 LARGER 5", folder));
}

// Sets are read when parsed, with "*" as the message count or UIDNEXT - 1.
TEST(CriteriaTest, SetsAreReadUpToTheFolderMaximum) {
  const Context ctx = Context::Background();
  FakeSearchFolder folder;
  const auto got = Parse(ctx, "2:* UID 4:*,1", folder);
  ASSERT_TRUE(got) << got.error().Message();
  const auto& seq = got->kws[0].set;
  // The fake folder's message count is 3 here, so "2:*" becomes 2 to 3 and 4 lies outside.
  EXPECT_EQ(seq.Ranges, (std::vector<seqset::Range>{{2, 3}}));
  EXPECT_TRUE(seq.Contains(3));
  EXPECT_FALSE(seq.Contains(4));
  const auto& uid = got->kws[1].set;
  // "*" is 9 for UIDs; the lone 1 goes to Nums and does not join the range.
  EXPECT_EQ(uid.Ranges, (std::vector<seqset::Range>{{4, 9}}));
  EXPECT_EQ(uid.Nums, (std::vector<uint64_t>{1}));
}

// Nesting is bounded so that a hostile query cannot exhaust the stack; a deep but sane query
// still reads.
TEST(CriteriaTest, NestingDepthIsBounded) {
  const Context ctx = Context::Background();
  // Two levels of "(" and ")" give "((SEEN))"; prefix operators pass an empty close, and each "OR
  // ALL " takes the next level as its second operand.
  auto nested = [](int levels, std::string_view open, std::string_view close) {
    std::string q;
    for (int i = 0; i < levels; ++i) q += open;
    q += "SEEN";
    for (int i = 0; i < levels; ++i) q += close;
    return q;
  };
  for (const auto& [open, close] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"NOT ", ""}, {"(", ")"}, {"OR ALL ", ""}}) {
    FakeSearchFolder folder;
    // 999 levels stay just under the limit of 1000, and 20000 go far beyond it.
    const auto deep = Parse(ctx, nested(999, open, close), folder);
    ASSERT_TRUE(deep) << open << deep.error().Message();
    const auto tooDeep = Parse(ctx, nested(20000, open, close), folder);
    ASSERT_FALSE(tooDeep) << open;
    EXPECT_TRUE(Is(tooDeep.error(), ErrTooDeep)) << tooDeep.error().Message();
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap::search
