// The parsed-item description that the chain exposes, and the response assembly shared by the
// storages.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/imap/fetch.hpp"

namespace vesk::plugins::mailstorage::imap {
namespace {

using K = FetchItem::Kind;

// Builds an expected item. The defaults equal those of FetchItem, so a case spells out only what
// its item sets; -1 for both range numbers means no partial range.
FetchItem It(K kind, bool peek = false, std::vector<int64_t> part = {}, std::string section = "",
             std::vector<std::string> headers = {}, int64_t setStart = -1, int64_t setLen = -1) {
  // The values are positional and must follow the declaration order of FetchItem: setStart and
  // setLen share a type, so swapping them would still compile.
  return FetchItem{kind, peek, std::move(part), std::move(section), std::move(headers), setStart, setLen};
}

struct ItemCase {
  std::string query;
  std::vector<FetchItem> want;
};

TEST(FetchItem, DescribesEveryItemAsParsed) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Two rows expect less than the query spells out: the range of BODY[1.MIME]<0.5> is dropped,
  // leaving -1 and -1, and header names come back upper-cased, so (date from) gives DATE and FROM.
  const std::vector<ItemCase> cases = {
      {"ALL", {It(K::Flags), It(K::InternalDate), It(K::Rfc822Size), It(K::Envelope)}},
      {"(UID BODYSTRUCTURE BODYSTRUCTURE.PEEK BODY BODY.PEEK)",
       {It(K::Uid), It(K::Bodystructure), It(K::Bodystructure, true), It(K::BodyStructure), It(K::BodyStructure, true)}},
      {"(RFC822 RFC822.HEADER RFC822.TEXT)", {It(K::Rfc822), It(K::Rfc822Header), It(K::Rfc822Text)}},
      {"(BODY[] BODY.PEEK[1.2]<3.4>)", {It(K::Body), It(K::Body, true, {1, 2}, "", {}, 3, 4)}},
      {"body.peek[2.header.fields (date from)]<0.10>",
       {It(K::Body, true, {2}, "HEADER.FIELDS", {"DATE", "FROM"}, 0, 10)}},
      {"(BODY[HEADER.FIELDS.NOT (X)] BODY[TEXT]<5.99999999999999999999> BODY[1.MIME]<0.5>)",
       {It(K::Body, false, {}, "HEADER.FIELDS.NOT", {"X"}),
        It(K::Body, false, {}, "TEXT", {}, 5, big),
        It(K::Body, false, {1}, "MIME")}},
      {"BODY[3.HEADER]", {It(K::Body, false, {3}, "HEADER")}},
  };
  const Context ctx = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A null folder is enough because the items are only inspected and Result is never called.
    // Clamping is needed for the TEXT row: its length of twenty nines exceeds 64 bits and would
    // otherwise fail the parse instead of becoming `big`.
    auto chain = fetchGenChainConstruct(ctx, c.query, nullptr, FetchOptions{.clampPartialNumbers = true});
    ASSERT_TRUE(chain) << chain.error().Message();
    // Must stop the test on a mismatch, since the loop indexes the chain by the expected count.
    ASSERT_EQ(chain->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const FetchItem& got = (*chain)[i]->Item();
      const FetchItem& want = c.want[i];
      EXPECT_EQ(got.kind, want.kind) << i;
      EXPECT_EQ(got.peek, want.peek) << i;
      EXPECT_EQ(got.part, want.part) << i;
      EXPECT_EQ(got.section, want.section) << i;
      EXPECT_EQ(got.headers, want.headers) << i;
      EXPECT_EQ(got.setStart, want.setStart) << i;
      EXPECT_EQ(got.setLen, want.setLen) << i;
    }
  }
}

TEST(FetchPlan, UidFirstFlagsAndSeen) {
  const Context ctx = Context::Background();
  auto kinds = [](const FetchPlan& p) {
    std::vector<K> out;
    for (const auto& kw : p.chain) out.push_back(kw->Item().kind);
    return out;
  };
  // The result is dereferenced without a check, so each query passed here has to parse.
  auto chain = [&](std::string_view q) { return *fetchGenChainConstruct(ctx, q, nullptr); };

  FetchPlan p = PlanFetch(ctx, chain("(FLAGS)"), true);
  EXPECT_EQ(kinds(p), (std::vector<K>{K::Uid, K::Flags}));
  EXPECT_TRUE(p.hasFlags);
  EXPECT_FALSE(p.needSeen);

  // A UID already in the list keeps its place, even in UID mode: the chain stays FLAGS, UID and
  // gets no second UID at the head.
  p = PlanFetch(ctx, chain("(FLAGS UID)"), true);
  EXPECT_EQ(kinds(p), (std::vector<K>{K::Flags, K::Uid}));

  p = PlanFetch(ctx, chain("(BODY[])"), false);
  EXPECT_EQ(kinds(p), (std::vector<K>{K::Body}));
  EXPECT_TRUE(p.needSeen);
  EXPECT_TRUE(p.readsMessage);
  EXPECT_TRUE(NeedsExtraFlags(p, true));
  EXPECT_FALSE(NeedsExtraFlags(p, false));

  // BODY[] still sets \Seen here, but the requested FLAGS item already reports the flags, so no
  // extra fragment follows.
  p = PlanFetch(ctx, chain("(FLAGS BODY[])"), false);
  EXPECT_FALSE(NeedsExtraFlags(p, true));

  // Neither item demands \Seen, so even a reported flag change adds nothing.
  p = PlanFetch(ctx, chain("(BODY.PEEK[] ENVELOPE)"), false);
  EXPECT_FALSE(p.needSeen);
  EXPECT_FALSE(NeedsExtraFlags(p, true));

  const std::vector<std::string> names = {"\\Seen", "$Junk"};
  EXPECT_EQ(FlagsFragment(names), "FLAGS (\\Seen $Junk)");
  // A message without flags still gets the parentheses.
  EXPECT_EQ(FlagsFragment({}), "FLAGS ()");
  const std::vector<std::string> frags = {"UID 4", "FLAGS ()"};
  EXPECT_EQ(JoinFetchResponse(frags), "UID 4 FLAGS ()");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap
