// Test helper: a record written as JSON gives the expected document, and that document read back
// gives the record.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/common/records/json.hpp"

namespace vesk::common::records {

template <typename T>
void ExpectJsonRoundTrip(const T& record, const std::string& expected) {
  EXPECT_EQ(ToJsonText(record), expected);
  auto back = ParseJson<T>(expected);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == record) << "read back differs: " << ToJsonText(*back);
}

}  // namespace vesk::common::records
