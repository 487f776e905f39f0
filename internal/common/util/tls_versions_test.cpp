/*
 * Pins the version table to three names whose decimal values equal the table's 0x0301, 0x0303 and
 * 0x0304.
 */
#include "internal/common/util/tls_versions.hpp"

#include <gtest/gtest.h>

namespace vesk::common::util {
namespace {

TEST(TLSVerMap, ThreeVersionsAndNo11) {
  EXPECT_EQ(TLSVerMap, (std::map<std::string, uint16_t, std::less<>>{
                           {"1.0", 769}, {"1.2", 771}, {"1.3", 772}}));
  EXPECT_FALSE(TLSVerMap.contains("1.1"));
}

}  // namespace
}  // namespace vesk::common::util
