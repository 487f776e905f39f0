#include "internal/common/helpers/pg_url.hpp"

#include <gtest/gtest.h>

namespace vesk::common::helpers {
namespace {

TEST(PgUrlTest, PasswordEncoding) {
  EXPECT_EQ(PgPasswordEncode("a@b c+d"), "a%40b%20c%2Bd");
  EXPECT_EQ(PgPasswordEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(PgPasswordEncode(":/?#[]&=%\"'\\"), "%3A%2F%3F%23%5B%5D%26%3D%25%22%27%5C");
  EXPECT_EQ(PgPasswordEncode("pä\x01"), "p%C3%A4%01");
  EXPECT_EQ(PgPasswordEncode(""), "");
}

TEST(PgUrlTest, EveryPartIsEncoded) {
  EXPECT_EQ(PgPoolURL("db.example", 5432, "settings", "vesk", "s3cret", 20, 2),
            "postgres://vesk:s3cret@db.example:5432/settings?sslmode=allow&pool_max_conns=20"
            "&pool_min_conns=2&pool_max_conn_idle_time=10s&pool_health_check_period=5s");
  // A user, password or database name can neither point elsewhere nor add parameters.
  EXPECT_EQ(PgPoolURL("127.0.0.1", 5433, "d?sslmode=disable&x=", "u@evil:1/x", "p@ss/word?", 5, 1),
            "postgres://u%40evil%3A1%2Fx:p%40ss%2Fword%3F@127.0.0.1:5433/"
            "d%3Fsslmode%3Ddisable%26x%3D?sslmode=allow&pool_max_conns=5&pool_min_conns=1"
            "&pool_max_conn_idle_time=10s&pool_health_check_period=5s");
  EXPECT_EQ(PgPoolURL("::1", 5432, "d", "u", "p", 1, 1).substr(0, 26), "postgres://u:p@[::1]:5432/");
  EXPECT_EQ(PgPoolURL("/run/pg?x", 5432, "d", "u", "p", 1, 1).substr(0, 32),
            "postgres://u:p@%2Frun%2Fpg%3Fx:5");
}

}  // namespace
}  // namespace vesk::common::helpers
