// The administration search's LIKE pattern.
#include "internal/plugins/smtpqueue/search.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::smtpqueue {
namespace {

TEST(SearchPattern, WordsJoinedByWildcards) {
  const std::pair<std::string, std::string> cases[] = {
      {"smith", "%smith%"},
      {"smith com", "%smith%com%"},
      {"  smith\t\n com  ", "%smith%com%"},
      {"   ", "%%"},
      {"", "%%"},
      {"a\u00a0b\u3000c", "%a%b%c%"},  // no-break and ideographic spaces split too
      {"ütf_8%x", "%ütf_8%x%"},       // typed wildcards stay
  };
  for (const auto& [search, want] : cases) EXPECT_EQ(SearchPattern(search), want) << search;
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue
