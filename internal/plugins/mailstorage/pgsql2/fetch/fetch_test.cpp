// FETCH items as columns, joins and bound values, and the header fragments rendered from stored
// pairs.
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::plugins::mailstorage::pgsql2::fetch {
namespace {

// One FETCH query and the SQL expected for its items, in the order the query names them.
struct PartCase {
  std::string query;
  std::vector<std::string> want;  // per item: column | join | values
};

// Flattens a part into one line to compare. Empty fields still leave their bars, so a bare column
// reads "m.uid |  |", and each bound value follows the last bar after a space.
std::string render(const QueryPart& q) {
  std::string out = q.column + " | " + q.join + " |";
  for (const auto& v : q.values) out += " " + v.Value();
  return out;
}

// Covers the plain columns, the joined tables, the payload and the header subselect. Items that
// share a table must give identical join text, because that is what lets the statement join it
// once.
TEST(QueryPart, EveryItemAsSql) {
  const std::vector<PartCase> cases = {
      {"(UID FLAGS INTERNALDATE RFC822.SIZE)",
       {"m.uid |  |", R"("p1_imap_fetch_flags"(m.id, 'f', 't', '\Seen') |  |)", "m.date |  |", "m.size |  |"}},
      {"(ENVELOPE BODY BODY.PEEK BODYSTRUCTURE)",
       {R"(e.data | join "p1_envelope" as e on (m.id = e.message_id) |)",
        R"(bs.struct | join "p1_bodysrtucture" as bs on (m.id = bs.message_id) |)",
        R"(bs.struct | join "p1_bodysrtucture" as bs on (m.id = bs.message_id) |)",
        R"(bs_long.struct_ext | join "p1_bodysrtucture" as bs_long on (m.id = bs_long.message_id) |)"}},
      {"(BODY[] BODY.PEEK[1.2]<0.5> RFC822 RFC822.TEXT BODY[2.TEXT])",
       {R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)"}},
      // HEADER, MIME and RFC822.HEADER keep the lines that are no field, which no row holds.
      {"(BODY[HEADER] RFC822.HEADER BODY[1.2.MIME])",
       {R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)"}},
      {"(BODY.PEEK[HEADER.FIELDS (From X-Mailer)] BODY[HEADER.FIELDS.NOT (DATE)])",
       {R"((select array_agg(array[h.name, h.raw_value] order by h.id) from "p1_message_header" as h )"
        R"(where h.message_id = m.id and h.section = $2::smallint[] and (lower(h.name) = any($3::text[])) = true) )"
        R"(|  | {} {"from","x-mailer"})",
        R"((select array_agg(array[h.name, h.raw_value] order by h.id) from "p1_message_header" as h )"
        R"(where h.message_id = m.id and h.section = $2::smallint[] and (lower(h.name) = any($3::text[])) = false) )"
        R"(|  | {} {"date"})"}},
      // The header of a part is read from the message: the stored rows of a part are its MIME
      // header, not the header of the message it may embed.
      {"(BODY[3.HEADER.FIELDS.NOT (DATE)] BODY[2.HEADER] BODY[2.MIME])",
       {R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)"}},
      // Numbers beyond a smallint name no part: no column to read, the empty form answers.
      {"(BODY[40000] BODY[1.40000.HEADER] BODY[32767])",
       {"null |  |", "null |  |",
        R"(mp.data | join "p1_message_payload" as mp on (m.id = mp.message_id) |)"}},
  };
  const Context ctx = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto chain = imap::fetchGenChainConstruct(ctx, c.query, nullptr, imap::FetchOptions{.clampPartialNumbers = true});
    ASSERT_TRUE(chain) << chain.error().Message();
    // An assertion and not an expectation, since the loop below indexes the chain by the length of
    // want.
    ASSERT_EQ(chain->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Each item is rendered on its own with 2 as the next free number, so both header items of
      // one query show $2 and $3. The empty path prints as {}.
      auto q = QueryPartOf((*chain)[i]->Item(), "p1", 2);
      ASSERT_TRUE(q) << q.error().Message();
      EXPECT_EQ(render(*q), c.want[i]) << i;
    }
  }
}

// A mailbox prefix is 40 hex digits: the header table of HEADER.FIELDS is named in full (the
// routine once read in its place was cut by the server to 63 bytes).
TEST(QueryPart, LongPrefixesNameTheHeaderTable) {
  auto chain = imap::fetchGenChainConstruct(Context::Background(), "BODY[HEADER.FIELDS (A)]", nullptr);
  ASSERT_TRUE(chain);
  // The prefix has 40 characters and "_message_header" adds 15; 55 is below the limit of 63, so
  // the name must appear whole.
  auto q = QueryPartOf((*chain)[0]->Item(), "0123456789abcdef0123456789abcdef01234567", 2);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_NE(q->column.find(R"( from "0123456789abcdef0123456789abcdef01234567_message_header" as h )"),
            std::string::npos)
      << q->column;
}

// ENVELOPE is used because it needs a table name. An item such as UID never looks at the prefix
// and would succeed with this one.
TEST(QueryPart, PrefixMustBeAnIdentifier) {
  auto chain = imap::fetchGenChainConstruct(Context::Background(), "ENVELOPE", nullptr);
  ASSERT_TRUE(chain);
  EXPECT_FALSE(QueryPartOf((*chain)[0]->Item(), "p1\"; drop table x; --", 2));
}

// The pairs stand for what was read for one message, and want is the full fragment: label, byte
// count, line end and data.
struct FragmentCase {
  std::string query;
  std::vector<HeaderPair> pairs;
  std::string want;
};

// The counts are bytes after trimming and line-end conversion. For the first case the lines take
// 11, 12, 5 and 7 bytes, the three CRLFs between them 6 and the closing CRLF CRLF 4, which makes
// 45.
TEST(HeaderFragment, StoredPairsAndEmptyForms) {
  // Each pair has a purpose: the blanks around the address must be trimmed, the bare LF must
  // become CRLF, and Date gives the name filters something to keep or drop. Output follows this
  // order and not the order of the names asked for, so (date from) still answers From first.
  const std::vector<HeaderPair> hdr = {{"From", " a@b.c "}, {"Subject", "two\nlines"}, {"Date", "x"}};
  const std::vector<FragmentCase> cases = {
      {"BODY[HEADER]", hdr, "BODY[HEADER] {45}\r\nFrom: a@b.c\r\nSubject: two\r\nlines\r\nDate: x\r\n\r\n"},
      {"BODY[HEADER]<0.10>", hdr, "BODY[HEADER]<0> {10}\r\nFrom: a@b."},
      {"BODY[HEADER]<0.10>", {}, "BODY[HEADER] {2}\r\n\r\n"},
      {"BODY.PEEK[HEADER.FIELDS (date from)]", hdr, "BODY[HEADER.FIELDS (DATE FROM)] {24}\r\nFrom: a@b.c\r\nDate: x\r\n\r\n"},
      {"BODY[1.HEADER.FIELDS.NOT (FROM DATE)]", hdr, "BODY[1.HEADER.FIELDS.NOT (FROM DATE)] {23}\r\nSubject: two\r\nlines\r\n\r\n"},
      {"BODY[2.HEADER.FIELDS (X)]", {}, "BODY[2.HEADER.FIELDS (X)] {2}\r\n\r\n"},
      {"BODY[1.MIME]<0.5>", {{"Content-Type", "text/plain"}}, "BODY[1.MIME] {28}\r\nContent-Type: text/plain\r\n\r\n"},
      {"BODY[1.2.MIME]", {}, "BODY[1.2.MIME] {0}\r\n"},
      {"RFC822.HEADER", {}, "RFC822.HEADER {0}\r\n"},
      {"RFC822.HEADER", {{"Date", "x"}}, "RFC822.HEADER {11}\r\nDate: x\r\n\r\n"},
  };
  // The query text is parsed afresh for each case, so the labels also depend on the parser: it
  // upper-cases the field names and drops .PEEK.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto chain = imap::fetchGenChainConstruct(Context::Background(), c.query, nullptr);
    ASSERT_TRUE(chain) << chain.error().Message();
    EXPECT_EQ(HeaderFragment((*chain)[0]->Item(), c.pairs), c.want);
  }
}

TEST(HeaderPairs, DecodedFromTheRoutinesText) {
  // The second element is the hard one: it holds a comma, escaped quotes, braces and a final
  // escaped backslash, all inside quotes. A scan that stopped at the first closing brace would cut
  // it after {c. The quoted "" of the third must decode to an empty value, not to NULL.
  auto pairs = DecodeHeaderPairs(R"({{Subject,hi},{"X-A","a, \"b\" {c}\\"},{From,""}})");
  ASSERT_TRUE(pairs) << pairs.error().Message();
  EXPECT_EQ(*pairs, (std::vector<HeaderPair>{{"Subject", "hi"}, {"X-A", "a, \"b\" {c}\\"}, {"From", ""}}));
  // NULL and an array without elements both mean no pairs, and neither is an error.
  EXPECT_EQ(DecodeHeaderPairs(std::nullopt)->size(), 0u);
  EXPECT_EQ(DecodeHeaderPairs("{}")->size(), 0u);
  // The outer braces are stripped first, which leaves "{a,b" with no closing brace of its own.
  EXPECT_FALSE(DecodeHeaderPairs("{{a,b}"));
  // The last two are well-formed arrays that fail only because a pair needs exactly two values
  // that are not NULL.
  EXPECT_FALSE(DecodeHeaderPairs("{{a,b,c}}"));
  EXPECT_FALSE(DecodeHeaderPairs("{{a,NULL}}"));
}

// The header sections answer {2} with the blank line as data, while MIME, the TEXT sections, whole
// bodies and the RFC822 items answer {0}. A range such as <0.5> must not show in the label, and a
// path number too large for the stored rows is still echoed as it was asked.
TEST(EmptyForm, OfEveryItemWithText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RFC822", "RFC822 {0}\r\n"},
      {"RFC822.TEXT", "RFC822.TEXT {0}\r\n"},
      {"RFC822.HEADER", "RFC822.HEADER {0}\r\n"},
      {"BODY[]<0.5>", "BODY[] {0}\r\n"},
      {"BODY.PEEK[40000]", "BODY[40000] {0}\r\n"},
      {"BODY[1.2.TEXT]", "BODY[1.2.TEXT] {0}\r\n"},
      {"BODY[1.40000.HEADER]", "BODY[1.40000.HEADER] {2}\r\n\r\n"},
      {"BODY[2.HEADER.FIELDS (A B)]", "BODY[2.HEADER.FIELDS (A B)] {2}\r\n\r\n"},
      {"BODY[1.MIME]", "BODY[1.MIME] {0}\r\n"},
  };
  for (const auto& [query, want] : cases) {
    auto chain = imap::fetchGenChainConstruct(Context::Background(), query, nullptr,
                                              imap::FetchOptions{.clampPartialNumbers = true});
    // The chain is dereferenced on the next line, so a query that does not parse has to stop the
    // test here.
    ASSERT_TRUE(chain) << query;
    EXPECT_EQ(EmptyForm((*chain)[0]->Item()), want) << query;
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::fetch
