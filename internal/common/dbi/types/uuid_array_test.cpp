/*
 * These tests check UUIDArray in both directions: Value from list to parameter text, and Scan from
 * column text back to list. The Value cases run from a table, while the Scan test reuses one
 * object so that each step also shows what happens to the list already held.
 */
#include "internal/common/dbi/types/uuid_array.hpp"

#include <gtest/gtest.h>

namespace vesk::common::dbi::types {
namespace {

using records::NullableList;

using List = std::vector<std::string>;

// The table keeps an absent list apart from an empty one, and mixes 32-digit input with '+'
// separators to show that both come out hyphenated.
TEST(UUIDArrayValue, Cases) {
  struct Case {
    NullableList<std::string> list;
    std::optional<std::string> want;  // the parameter text; none for the database null
    std::string err;                  // expected error text, empty when none
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {List{}, "{}", ""},
      {List{"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}, "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", ""},
      {List{"6ba7b8109dad11d180b400c04fd430c8", "6ba7b811+9dad+11d1+80b4+00c04fd430c8"},
       "{6ba7b810-9dad-11d1-80b4-00c04fd430c8,6ba7b811-9dad-11d1-80b4-00c04fd430c8}", ""},
      {List{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "not-a-uuid"}, std::nullopt,
       "cannot parse UUID not-a-uuid"},
      {List{"6ba7b810-9dad-11d1-80b4-00c04fd430cg"}, std::nullopt,
       "cannot parse UUID 6ba7b810-9dad-11d1-80b4-00c04fd430cg"},
      {List{""}, std::nullopt, "cannot parse UUID "},
  };
  for (const auto& c : cases) {
    // An absent list has no value to print, so it gets a fixed label.
    SCOPED_TRACE(c.list ? testing::PrintToString(*c.list) : "absent");
    auto v = UUIDArray{c.list}.Value();
    if (!c.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.err);
      // A failed result holds no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(UUIDArrayScan, ReadsTheTextFormInCanonicalForm) {
  UUIDArray a;
  ASSERT_TRUE(a.Scan(std::string_view(
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8,\"6ba7b811-9dad-11d1-80b4-00c04fd430c8\"}")));
  EXPECT_EQ(a.List,
            (List{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b811-9dad-11d1-80b4-00c04fd430c8"}));
  // In turn: no braces, a NULL element, and a trailing comma after a valid element.
  for (std::string_view bad : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "{NULL}",
                               "{6ba7b810-9dad-11d1-80b4-00c04fd430c8,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(a.Scan(bad));
    // The two elements from the first scan must survive each failed one.
    EXPECT_EQ(a.List->size(), 2u);
  }
  ASSERT_TRUE(a.Scan(std::string_view("{}")));
  EXPECT_EQ(a.List, List{});
  ASSERT_TRUE(a.Scan(std::nullopt));
  EXPECT_FALSE(a.List.has_value());
}

}  // namespace
}  // namespace vesk::common::dbi::types
