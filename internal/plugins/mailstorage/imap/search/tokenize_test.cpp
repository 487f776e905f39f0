#include "internal/plugins/mailstorage/imap/search/tokenize.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::mailstorage::imap::search {
namespace {

TEST(TokenizeTest, ParenthesesAndQuotesStandAlone) {
  struct Case {
    std::string_view query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A quoted string keeps its blanks and is unescaped.
      {"UNSEEN SUBJECT \"hello  world\"",
       {"UNSEEN", "SUBJECT", "\"", "hello  world", "\""}},
      {"SUBJECT \" a \\\"q\\\" \\\\ \\x\"", {"SUBJECT", "\"", " a \"q\" \\ \\x", "\""}},
      {"SUBJECT \"\"", {"SUBJECT", "\"", "\""}},
      {"(SEEN)OR(a)", {"(", "SEEN", ")", "OR", "(", "a", ")"}},
      {"\"a(b\"", {"\"", "a(b", "\""}},
      // An escaped quote stays in its word together with its backslash.
      {"TEXT a\\\"b", {"TEXT", "a\\\"b"}},
      {"\"x\"", {"\"", "x", "\""}},
      {"", {""}},
      {" \t\r\n ", {""}},
      // U+00A0 is white space; an invalid byte becomes U+FFFD.
      {"A\u00a0B \xff", {"A", "B", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenize(c.query), c.want) << c.query;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap::search
