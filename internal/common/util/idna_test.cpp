/*
 * Runs IdnaAddressDomainToUnicode over a table of addresses. Each row gives the input, whether it
 * must succeed, and either the resulting address or the error message. A single loop checks all
 * rows, so a new case needs only a new row.
 */
#include "internal/common/util/idna.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::util {
namespace {

TEST(IdnaAddressDomainToUnicode, Cases) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the result, or the untraced error text
    bool ok;
  };
  const Case cases[] = {
      {"User@xn--e1afmkfd", "User@пример", true},
      {"Ivan Petrov <User@xn--e1afmkfd>", "User@пример", true},
      {"user@пример.рф", "user@пример.рф", true},
      {"Mixed.Case@EXAMPLE.com", "Mixed.Case@EXAMPLE.com", true},
      {"a@xn--e1afmkfd@rest", "a@пример", true},
      {"<user@xn--e1afmkfd", "<user@пример", true},        // no closing bracket: taken whole
      {"user@ xn--e1afmkfd", "user@ xn--e1afmkfd", true},  // untrimmed: no "xn--" label
      {"user@", "invalid email address: user@", false},
      {"user", "invalid email address: user", false},
      {"user@ \t", "invalid email address: user@ \t", false},
      {"Name <>", "invalid email address: ", false},
      {"Name <user@>", "invalid email address: user@", false},
      {"user@xn--a&b", "idna: invalid label \"xn--a&b\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = IdnaAddressDomainToUnicode(c.in);
    // A wrong outcome ends the test here, before the branches below read a result of the other
    // kind; the message shows what was returned instead.
    ASSERT_EQ(bool(got), c.ok) << (got ? *got : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      // The error must carry a trace, which is then removed so that the bare message can be
      // compared.
      EXPECT_TRUE(trace::IsTracedError(got.error()));
      EXPECT_EQ(trace::UnTrace(got.error()).Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace vesk::common::util
