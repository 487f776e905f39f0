#include "internal/plugins/mailstorage/imap/search/msg_set.hpp"

#include <gtest/gtest.h>

namespace vesk::plugins::mailstorage::imap::search {
namespace {

TEST(MsgSetTest, DigitsAndSetSymbolsOnly) {
  struct Case {
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {"1:*", true},      {"2,4:7", true}, {"12", true},    {"*", true},
      {"١٢:٣", true},     // Arabic-Indic digits are decimal digits too
      {"", false},        {"1:x", false},  {"ALL", false},  {"1 2", false},
      {"²", false},       // a superscript is a digit sign, not a decimal digit
      {"1\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMsgSet(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::imap::search
