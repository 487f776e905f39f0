// FETCH over messages appended with AddMsg to a migrated mailbox: the answers item by item, \Seen
// and the unseen figures after a commit and after an early stop, errors of the parse, of the
// statement and of the commit.
#include "internal/plugins/mailstorage/imap/flag_names.hpp"
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {
namespace {

struct Case {
  std::string set;
  std::string query;
  bool uid;
  Values want;
};

TEST_F(FetchIteratorTest, AnswersEveryItemFromTheStoredMessages) {
  if (!mainPool) return;
  fill();
  const std::string date = imap::InternalDateFragment(1704103200);
  const std::string env1 = one(fmt::format("select data from {} where message_id = 1", t("envelope")));
  const std::string bs2 = one(fmt::format("select struct from {} where message_id = 2", t("bodysrtucture")));
  const std::string bsx2 = one(fmt::format("select struct_ext from {} where message_id = 2", t("bodysrtucture")));
  const std::string hdr1 = "From: Ann <a@b.c>\r\nSubject: hi\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n";
  const std::vector<Case> cases = {
      {"1:*", "FLAGS", false, {{1, "FLAGS ()"}, {2, "FLAGS (\\Seen)"}, {3, "FLAGS ()"}}},
      {"1,3", "ALL", false,
       {{1, fmt::format("FLAGS () {} RFC822.SIZE {} ENVELOPE {}", date, kOne.size(), env1)},
        {3, fmt::format("FLAGS () {} RFC822.SIZE {} ENVELOPE {}", date, kTiny.size(),
                        one(fmt::format("select data from {} where message_id = 3", t("envelope"))))}}},
      // UID first in UID FETCH; one UID fragment where it was asked.
      {"2:3", "(FLAGS)", true, {{2, "UID 2 FLAGS (\\Seen)"}, {3, "UID 3 FLAGS ()"}}},
      {"2", "(FLAGS UID)", true, {{2, "FLAGS (\\Seen) UID 2"}}},
      {"2", "(BODY BODY.PEEK BODYSTRUCTURE)", false, {{2, fmt::format("BODY {0} BODY {0} BODYSTRUCTURE {1}", bs2, bsx2)}}},
      // Partials per message: ten bytes of a long one, the whole of a short one, in either order.
      {"3,1", "BODY.PEEK[]<0.10>", false,
       {{1, lit("BODY[]<0>", kOne.substr(0, 10))}, {3, lit("BODY[]<0>", kTiny.substr(0, 10))}}},
      // An origin beyond the end: the empty string under the origin asked.
      {"3", "BODY.PEEK[]<50.10>", false, {{3, "BODY[]<50> \"\""}}},
      {"1", "(BODY.PEEK[HEADER.FIELDS (subject FROM)] BODY.PEEK[HEADER]<0.6> RFC822.HEADER)", false,
       {{1, lit("BODY[HEADER.FIELDS (SUBJECT FROM)]", "From: Ann <a@b.c>\r\nSubject: hi\r\n\r\n") + " " +
                lit("BODY[HEADER]<0>", "From: ") + " " + lit("RFC822.HEADER", hdr1)}}},
      {"1", "(BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT FROM)] BODY.PEEK[TEXT]<0.5> BODY.PEEK[1])", false,
       {{1, lit("BODY[HEADER.FIELDS.NOT (SUBJECT FROM)]", "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n") + " " +
                lit("BODY[TEXT]<0>", "Hello") + " " +
                lit("BODY[1]", "Hello world, this is the text of message one, long enough.\r\n")}}},
      // Parts, MIME headers and the sections of an embedded message.
      {"2", "(BODY[1] BODY[1.MIME] BODY[2.MIME] BODY[2.HEADER] BODY[2.TEXT] BODY[2.HEADER.FIELDS (SUBJECT)])", false,
       {{2, lit("BODY[1]", "part one") + " " + lit("BODY[1.MIME]", "Content-Type: text/plain\r\n\r\n") + " " +
                lit("BODY[2.MIME]", "Content-Type: message/rfc822\r\n\r\n") + " " +
                lit("BODY[2.HEADER]", "From: inner@x.y\r\nSubject: inner\r\n\r\n") + " " +
                lit("BODY[2.TEXT]", "inner body") + " " +
                lit("BODY[2.HEADER.FIELDS (SUBJECT)]", "Subject: inner\r\n\r\n")}}},
      // Parts that do not exist, or whose numbers no stored row can address, answer their empty
      // forms beside the other items.
      {"2", "(BODY[3] BODY[3.MIME] BODY[40000] BODY[1.40000.HEADER] BODY[3.TEXT] UID)", false,
       {{2, "BODY[3] {0}\r\n BODY[3.MIME] {0}\r\n BODY[40000] {0}\r\n BODY[1.40000.HEADER] {2}\r\n\r\n "
            "BODY[3.TEXT] {0}\r\n UID 2"}}},
      // The payload is joined once and answers both, as stored; RFC822.TEXT its body.
      {"2", "(RFC822 BODY[] RFC822.TEXT RFC822.SIZE)", false,
       {{2, lit("RFC822", kMulti) + " " + lit("BODY[]", kMulti) + " " +
                lit("RFC822.TEXT", kMulti.substr(kMulti.find("\r\n\r\n") + 4)) +
                fmt::format(" RFC822.SIZE {}", kMulti.size())}}},
      // A set above the messages, and a set that names only the marked one: nothing, not parsed.
      {"7,9", "(NOSUCH", false, {}},
      {"4", "(FLAGS UID)", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [got, err] = fetch(c.set, c.query, c.uid);
    EXPECT_EQ(err, "");
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Num, c.want[i].Num);
      EXPECT_EQ(got[i].Res, c.want[i].Res);
    }
  }
  // Only BODY.PEEK, structures and headers were asked: nothing became \Seen.
  EXPECT_EQ(seen(), "2");
}

TEST_F(FetchIteratorTest, ParseErrorsAreReturned) {
  if (!mainPool) return;
  fill();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(ALL UID)", "fetch. unknown kw"},           {"FLAGS UID", "fetch. unknown kw"},
      {"uid[5]", "fetch. unexpected param"},        {"BODY[FOO]", "fetch. unknown body param"},
      {"BODY[MIME]", "fetch. mime only for part"},  {"BODY[HEADER.FIELDS]", "fetch. no headers"},
      {"BODY[TEXT (X)]", "fetch. unexpected headers"}, {"NOTHING", "fetch. unknown kw"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(fetch("1:*", query).second, "made: " + want) << query;
  EXPECT_EQ(seen(), "2");
}

TEST_F(FetchIteratorTest, SeenIsSetShownAndRecounted) {
  if (!mainPool) return;
  fill();
  EXPECT_EQ(figures(), "2/1");
  // BODY[] alone on an unseen message: FLAGS follows with \Seen; not on one already seen.
  EXPECT_EQ(fetch("1:2", "BODY[TEXT]<0.5>").first,
            (Values{{1, lit("BODY[TEXT]<0>", "Hello") + " FLAGS (\\Seen)"}, {2, lit("BODY[TEXT]<0>", "pream")}}));
  EXPECT_EQ(seen(), "1,2");
  EXPECT_EQ(figures(), "1/3");
  // FLAGS asked with BODY[]: it shows \Seen already; in UID form the UID comes first.
  EXPECT_EQ(fetch("3", "(FLAGS BODY[]<0.4>)", true).first,
            (Values{{3, "UID 3 FLAGS (\\Seen) " + lit("BODY[]<0>", "X: y")}}));
  EXPECT_EQ(figures(), "0/0");
  // A FETCH that sets \Seen on no message still answers without an extra FLAGS.
  EXPECT_EQ(fetch("1", "RFC822.TEXT").first,
            (Values{{1, lit("RFC822.TEXT", "Hello world, this is the text of message one, long enough.\r\n")}}));
}

TEST_F(FetchIteratorTest, AnEarlyStopKeepsNoSeenAndRunsNoRecount) {
  if (!mainPool) return;
  fill();
  auto [got, err] = fetch("1:*", "(UID BODY[HEADER.FIELDS (SUBJECT)])", false, 1);
  EXPECT_EQ(err, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Res, "UID 1 " + lit("BODY[HEADER.FIELDS (SUBJECT)]", "Subject: hi\r\n\r\n") + " FLAGS (\\Seen)");
  EXPECT_EQ(seen(), "2");
  EXPECT_EQ(figures(), "2/1");
  // No transaction stays open: a STORE on the same messages goes through at once. Other tests run
  // at the same time with the same prefix in their own databases, so only this one's count.
  EXPECT_EQ(one(fmt::format("select count(*) from pg_stat_activity where state like 'idle in transaction%' "
                            "and datname = current_database() and query like '%{}%'",
                            kPrefix)),
            "0");
}

TEST_F(FetchIteratorTest, EveryBodyIsTheStoredPayloadAndSizeIsItsLength) {
  if (!mainPool) return;
  fill();
  auto [got, err] = fetch("1:*", "(BODY.PEEK[] RFC822.SIZE)");
  ASSERT_EQ(err, "");
  ASSERT_EQ(got.size(), 3u);
  for (const auto& v : got) {
    const std::string data = one(fmt::format(
        "select encode(p.data, 'escape') || '|' || octet_length(p.data) from {} p join {} m on m.id = p.message_id "
        "where m.num = {} and not m.deleted",
        t("message_payload"), t("message"), v.Num));
    const std::string size = data.substr(data.rfind('|') + 1);
    EXPECT_EQ(v.Res, fmt::format("BODY[] {{{0}}}\r\n{1} RFC822.SIZE {0}", size, data.substr(0, data.rfind('|'))));
  }
}

// A message whose stored bytes cannot be parsed (" x": a folded line first) answers the empty
// forms of the items that read it; its other items are answered as usual.
TEST_F(FetchIteratorTest, AnUnparsablePayloadAnswersEmptyForms) {
  if (!mainPool) return;
  fill();
  exec(fmt::format("update {} set data = '\\x2078' where message_id = 3", t("message_payload")));
  auto [got, err] = fetch("3", "(RFC822 BODY.PEEK[1] BODY[2.HEADER] FLAGS)");
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, (Values{{3, "RFC822 {0}\r\n BODY[1] {0}\r\n BODY[2.HEADER] {2}\r\n\r\n FLAGS (\\Seen)"}}));
}

// A database error while the rows stream, and a commit that fails, reach the callback; nothing
// stays changed.
TEST_F(FetchIteratorTest, StatementAndCommitErrorsReachTheCallback) {
  if (!mainPool) return;
  fill();
  exec(fmt::format("create function {}() returns trigger as $$ begin raise exception 'no flags now'; end $$ "
                   "language plpgsql",
                   t("refuse")));
  exec(fmt::format("create constraint trigger refuse_flags after insert or update on {} deferrable initially "
                   "deferred for each row execute function {}()",
                   t("message_flag"), t("refuse")));
  auto [got, err] = fetch("1:3", "BODY[TEXT]<0.2>");
  EXPECT_EQ(got.size(), 3u);
  EXPECT_NE(err.find("no flags now"), std::string::npos) << err;
  EXPECT_EQ(seen(), "2");
  EXPECT_EQ(figures(), "2/1");
  exec(fmt::format("drop function \"{}_imap_fetch_flags\"", kPrefix));
  auto [none, err2] = fetch("1:*", "FLAGS");
  EXPECT_TRUE(none.empty());
  EXPECT_NE(err2.find("imap_fetch_flags"), std::string::npos) << err2;
}

// The flag table read as tokens (the ids a message's flag array holds) to names.
TEST_F(FetchIteratorTest, FlagTableNamesTheIdsOfAMessagesFlags) {
  if (!mainPool) return;
  fill();
  pgsql2::fetch::FlagTable table(*mainPool, std::string(kPrefix));
  imap::FlagNames names(table);
  const std::vector<std::string> ids = column(
      fmt::format("select unnest(flags)::text from {} where message_id = 2", t("message_flag")));
  EXPECT_EQ(*names.Names(ctx, ids), std::vector<std::string>{"\\Seen"});
  pgsql2::fetch::FlagTable bad(*mainPool, "no\"such");
  EXPECT_FALSE(bad.ReadFlagNames(ctx));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
