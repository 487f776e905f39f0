/*
 * Answers a SEARCH parser's questions from a small in-memory folder and supplies the texts to
 * parse with the result expected for each. A parser under test calls the folder's hooks while it
 * reads a text, and their answers end up in the rendered tree: the message count after a seq node,
 * UIDNEXT less one after a UID node, a flag's token behind its name. The table is therefore tied
 * to the folder's starting values, and changing one means changing the other.
 */
#include "internal/testsupport/searchcases/searchcases.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"

namespace vesk::testsupport {

// Keys must be lower case, because LookupFlag folds the name it is given before the search; a key
// with a capital could not be found. The values come back as the last part of a flag node, as "S"
// does in (SEEN "\\Seen" "S").
FakeSearchFolder::FakeSearchFolder()
    : tokens{{"\\answered", "R"}, {"\\deleted", "T"}, {"\\draft", "D"},
             {"\\flagged", "F"},  {"\\seen", "S"},    {"$label1", "a"}} {}

// Sequence-number rows such as 1:* are rendered with this 3 behind the set.
Result<uint64_t> FakeSearchFolder::GetCurrentMsgCount(const Context&) { return msgCount; }

// The UID rows show 9, the highest UID that can exist when the next one is 10.
Result<uint64_t> FakeSearchFolder::GetUidNext(const Context&) { return uidNext; }

Result<std::optional<std::string>> FakeSearchFolder::LookupFlag(const Context&,
                                                                std::string_view name) {
  // The name is logged before the search and in the caller's spelling, so unknown names and
  // repeated questions appear in the log too.
  lookedUp.emplace_back(name);
  const auto it = tokens.find(common::helpers::unicode::ToLower(name));
  // An unknown flag is a successful answer without a value, not an error: UNKEYWORD Unknown still
  // parses and renders none where $Label1 renders "a".
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

// Rows hold string_views into literals, which live as long as the program. A row built from a
// temporary std::string would dangle.
const std::vector<SearchParseCase>& SearchParseCases() {
  // OR binds exactly the two criteria after it, so in "seen Or flagged deleted not draft" the NOT
  // stays outside. ON spans 86400 seconds with both ends included: 760060800 + 86399 = 760147199.
  // A bare token with a letter, 1:x, is an unknown keyword, while after UID the same kind of token
  // is an invalid set. The raw string with the q delimiter is needed because its text contains a
  // parenthesis followed by a quote, which would end a plain one.
  static const std::vector<SearchParseCase> cases = {
      // Keywords, operators and their arguments.
      {R"(UNSEEN SUBJECT "hello world")",
       R"((and (UNSEEN "\\Seen" "S") (SUBJECT "Subject" "hello world")))"},
      {"ALL", "(and (ALL))"},
      {"seen Or flagged deleted not draft",
       R"((and (SEEN "\\Seen" "S") (or (FLAGGED "\\Flagged" "F") (DELETED "\\Deleted" "T")) (not (DRAFT "\\Draft" "D"))))"},
      {"NOT NOT seen", R"((and (not (not (SEEN "\\Seen" "S")))))"},
      {"RECENT NEW OLD ANSWERED UNANSWERED UNDELETED UNDRAFT UNFLAGGED",
       R"((and (RECENT) (NEW "\\Seen" "S") (OLD "\\Seen" "S") (ANSWERED "\\Answered" "R") (UNANSWERED "\\Answered" "R") (UNDELETED "\\Deleted" "T") (UNDRAFT "\\Draft" "D") (UNFLAGGED "\\Flagged" "F")))"},
      {"KEYWORD $Label1 UNKEYWORD Unknown",
       R"((and (KEYWORD "$Label1" "a") (UNKEYWORD "Unknown" none)))"},
      {"BCC a CC b FROM c TO d HEADER X-Mailer foo TEXT e BODY f",
       R"((and (BCC "Bcc" "a") (CC "Cc" "b") (FROM "From" "c") (TO "To" "d") (HEADER "X-Mailer" "foo") (TEXT "e") (BODY "f")))"},
      // A quoted string keeps its blanks and parentheses and is unescaped.
      {R"(SUBJECT "a(b")", R"((and (SUBJECT "Subject" "a(b")))"},
      {"SUBJECT \"hello \t  world\"", "(and (SUBJECT \"Subject\" \"hello \t  world\"))"},
      {R"(SUBJECT "say \"hi\" \\ ok")", R"((and (SUBJECT "Subject" "say \"hi\" \\ ok")))"},
      {R"(SUBJECT "" SEEN)", R"((and (SUBJECT "Subject" "") (SEEN "\\Seen" "S")))"},
      {R"(TEXT a\"b)", R"((and (TEXT "a\\\"b")))"},
      {"SUBJECT \xff", "(and (SUBJECT \"Subject\" \"\xEF\xBF\xBD\"))"},
      // Groups.
      {"()", "(and (and))"},
      {"NOT ()", "(and (not (and)))"},
      {"(SEEN FLAGGED)", R"((and (and (SEEN "\\Seen" "S") (FLAGGED "\\Flagged" "F"))))"},
      {"((SEEN) OR DRAFT (FLAGGED))",
       R"((and (and (and (SEEN "\\Seen" "S")) (or (DRAFT "\\Draft" "D") (and (FLAGGED "\\Flagged" "F"))))))"},
      {R"((SUBJECT "a)b" SEEN))", R"((and (and (SUBJECT "Subject" "a)b") (SEEN "\\Seen" "S"))))"},
      // Message sets: sequence numbers up to the message count, UIDs up to UIDNEXT - 1.
      {"1:* 2,4", R"((and (seq "1:*" 3) (seq "2,4" 3)))"},
      {"UID 5:*", R"((and (UID "5:*" 9)))"},
      {"OR 2 UID 1", R"((and (or (seq "2" 3) (UID "1" 9))))"},
      // Dates at the start of the UTC day; ON and SENTON to its last second.
      {"ON 1-Feb-1994", "(and (ON 760060800 760147199))"},
      {"on 01-feb-1994", "(and (ON 760060800 760147199))"},
      {"BEFORE 1-JAN-2020 SINCE 29-Feb-2000",
       "(and (BEFORE 1577836800) (SINCE 951782400))"},
      {"SENTBEFORE 1-Jan-2020 SENTSINCE 31-Dec-1969 SENTON 1-Jan-2020",
       "(and (SENTBEFORE 1577836800) (SENTSINCE -86400) (SENTON 1577836800 1577923199))"},
      // Sizes.
      {"LARGER 100 SMALLER +5 LARGER -1", "(and (LARGER 100) (SMALLER 5) (LARGER -1))"},
      {"LARGER 9223372036854775807", "(and (LARGER 9223372036854775807))"},
      // The text ends while something is wanted.
      {"OR SEEN", "invalid search query string", true},
      {"NOT", "invalid search query string", true},
      {"SUBJECT", "invalid search query string", true},
      {R"(SUBJECT "hello)", "invalid search query string", true},
      {"(SEEN", "invalid search query string", true},
      {R"q((SUBJECT ")" SEEN)q", "invalid search query string", true},
      {"HEADER X-Mailer", "invalid search query string", true},
      {"BEFORE", "invalid search query string", true},
      // Tokens that are no criterion.
      {"FOO", "unknown kw", true},
      {")", "unknown kw", true},
      {"SEEN )", "unknown kw", true},
      {"", "unknown kw", true},
      {"  \t ", "unknown kw", true},
      {"OR FOO SEEN", "unknown kw", true},
      {R"("SEEN")", "unknown kw", true},
      {"1:x", "unknown kw", true},
      // A message set must be an RFC 3501 sequence-set of non-zero numbers.
      {"0", "invalid message set", true},
      {"SEEN 2,0:3", "invalid message set", true},
      {"1,,3", "invalid message set", true},
      {"1:2:3", "invalid message set", true},
      {"03", "invalid message set", true},
      {"2,", "invalid message set", true},
      {"\xd9\xa1", "invalid message set", true},  // a digit, but not an ASCII one
      {"99999999999999999999", "invalid message set", true},
      {"UID 0", "invalid message set", true},
      {"UID a", "invalid message set", true},
      {"NOT UID 1:", "invalid message set", true},
      // Arguments that do not read.
      {"ON 31-Feb-1994", R"(invalid date "31-Feb-1994")", true},
      {"ON 1-Feb-94", R"(invalid date "1-Feb-94")", true},
      {"SINCE 29-Feb-1900", R"(invalid date "29-Feb-1900")", true},
      {"BEFORE 2020-01-01", R"(invalid date "2020-01-01")", true},
      {"BEFORE 001-Feb-1994", R"(invalid date "001-Feb-1994")", true},
      {"BEFORE 1-February-1994", R"(invalid date "1-February-1994")", true},
      {"BEFORE 1-Feb-1994x", R"(invalid date "1-Feb-1994x")", true},
      {"LARGER 10k", R"(invalid number "10k")", true},
      {"SMALLER +-5", R"(invalid number "+-5")", true},
      {"LARGER 9223372036854775808", R"(invalid number "9223372036854775808")", true},
  };
  // The table is built on the first call and the same object is returned afterwards, so references
  // to its rows stay valid.
  return cases;
}

}  // namespace vesk::testsupport
