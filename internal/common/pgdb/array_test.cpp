#include "internal/common/pgdb/array.hpp"

#include <gtest/gtest.h>

#include "internal/common/pgdb/param.hpp"

namespace vesk::common::pgdb {
namespace {

using Items = std::vector<std::optional<std::string>>;

TEST(ArrayTest, EncodeQuotesEveryElementAndWritesNull) {
  const Items items = {"plain", "", "NULL", std::nullopt, "a,b", "q\"uote", "back\\slash", " pad ", "{br}"};
  auto lit = EncodeArray(items);
  ASSERT_TRUE(lit) << lit.error().Message();
  EXPECT_EQ(*lit, R"({"plain","","NULL",NULL,"a,b","q\"uote","back\\slash"," pad ","{br}"})");
  auto back = DecodeArray(*lit);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, items);
}

TEST(ArrayTest, EncodeRejectsNulByte) {
  const std::vector<std::string> items = {std::string("a\0b", 3)};
  EXPECT_FALSE(EncodeArray(items));
  EXPECT_TRUE(Param::TextArray(items).Err());
}

TEST(ArrayTest, DecodeServerForms) {
  struct Case {
    std::string_view literal;
    Items want;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"",NULL,"NULL",null})", {"", std::nullopt, "NULL", std::nullopt}},
      {R"({"a b","c,d","e\"f","g\\h"})", {"a b", "c,d", "e\"f", "g\\h"}},
      {"[0:1]={x,y}", {"x", "y"}},
      {"{ a , b }", {"a", "b"}},
      {R"({a\,b})", {"a,b"}},
      {"{1.5,-Infinity,NaN}", {"1.5", "-Infinity", "NaN"}},
  };
  for (const auto& c : cases) {
    auto got = DecodeArray(c.literal);
    ASSERT_TRUE(got) << c.literal << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.literal;
  }
}

TEST(ArrayTest, DecodeRejectsMalformed) {
  for (std::string_view bad : {"", "a,b", "{a", "{\"a}", "{a,}", "{{a},{b}}", "{a}x", "{\"a\"b}", "{,a}"}) {
    EXPECT_FALSE(DecodeArray(bad)) << bad;
  }
}

TEST(ArrayTest, NormalizeUUID) {
  EXPECT_EQ(NormalizeUUID("6F9619FF-8B86-D011-B42D-00C04FC964FF").value(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(NormalizeUUID("6f9619ff8b86d011b42d00c04fc964ff").value(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  for (std::string_view bad : {"", "6f9619ff-8b86-d011-b42d-00c04fc964f", "6f9619ff8b86-d011-b42d-00c04fc964ff0",
                               "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "6f9619ff-8b86-d011-b42d-00c04fc964fg"}) {
    EXPECT_FALSE(NormalizeUUID(bad)) << bad;
  }
  const std::vector<std::string> ids = {"6F9619FF8B86D011B42D00C04FC964FF", "nope"};
  EXPECT_TRUE(Param::UUIDArray(ids).Err());
}

TEST(ParamTest, TextForms) {
  EXPECT_EQ(Param(int64_t{-42}).Value(), "-42");
  EXPECT_EQ(Param(int64_t{-42}).Type(), oid::kUnknown);
  EXPECT_EQ(Param(true).Value(), "true");
  EXPECT_EQ(Param(0.1).Value(), "0.1");
  EXPECT_EQ(Param(1e300).Value(), "1e+300");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_TRUE(Param(std::optional<int64_t>()).IsNull());
  EXPECT_TRUE(Param(nullptr).IsNull());
  EXPECT_EQ(Param("x").Type(), oid::kUnknown);
  const std::vector<int64_t> ints = {1, -2, 3};
  EXPECT_EQ(Param::Int64Array(ints).Value(), "{1,-2,3}");
}

}  // namespace
}  // namespace vesk::common::pgdb
