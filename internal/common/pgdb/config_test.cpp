#include "internal/common/pgdb/config.hpp"

#include <gtest/gtest.h>

namespace vesk::common::pgdb {
namespace {

using namespace std::chrono_literals;

TEST(ConfigTest, ParsesTheStoreURL) {
  // The password as the stores escape it: a space as %20, "/", "%", "@", "'" and "+" encoded.
  auto cfg = ParseURL(
      "postgres://mail%20user:p%40ss%2Fw%20rd%25%27%2B@db.example:6543/vesk%20settings?sslmode=allow"
      "&pool_max_conns=20&pool_min_conns=2&pool_max_conn_idle_time=10s&pool_health_check_period=5s");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->conn.user, "mail user");
  EXPECT_EQ(cfg->conn.password, "p@ss/w rd%'+");
  EXPECT_EQ(cfg->conn.host, "db.example");
  EXPECT_EQ(cfg->conn.port, 6543);
  EXPECT_EQ(cfg->conn.database, "vesk settings");
  EXPECT_EQ(cfg->conn.sslMode, "allow");
  EXPECT_EQ(cfg->maxConns, 20);
  EXPECT_EQ(cfg->minConns, 2);
  EXPECT_EQ(cfg->maxConnIdleTime, 10s);
  EXPECT_EQ(cfg->healthCheckPeriod, 5s);
}

TEST(ConfigTest, DefaultsAndHostForms) {
  auto cfg = ParseURL("postgresql://u@[::1]/db");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->conn.host, "::1");
  EXPECT_EQ(cfg->conn.port, 5432);
  EXPECT_EQ(cfg->conn.password, "");
  EXPECT_EQ(cfg->conn.sslMode, "prefer");
  EXPECT_EQ(cfg->maxConns, 4);
  EXPECT_EQ(cfg->minConns, 0);
  // An unescaped "@" in the password: the last "@" ends the user part.
  cfg = ParseURL("postgres://u:a@b@h:1/d");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->conn.password, "a@b");
  EXPECT_EQ(cfg->conn.host, "h");
}

TEST(ConfigTest, RejectsWhatCouldRedirectTheConnection) {
  const std::string_view bad[] = {
      "postgres://u:p@h/d?host=evil",           // libpq keywords other than the allowed few
      "postgres://u:p@h/d?dbname=other",
      "postgres://u:p@h/d?options=-csearch_path%3Devil",
      "postgres://u:p@a,b/d",                    // a host list
      "postgres://u:p@h:99999/d",                // port out of range
      "postgres://u:p@h:x/d",
      "postgres://u:p@h/d?sslmode=sometimes",
      "postgres://u:p@h/d%00x",                  // a NUL would cut the name short
      "postgres://u:p@h/d?pool_max_conns=0",
      "postgres://u:p@h/d?pool_max_conns=2&pool_min_conns=3",
      "postgres://u:p@h/d?pool_max_conn_idle_time=10",
      "postgres://u:p%zz@h/d",
      "mysql://u:p@h/d",
  };
  for (const auto url : bad) {
    auto cfg = ParseURL(url);
    ASSERT_FALSE(cfg) << url;
    // No error text shows the password.
    EXPECT_EQ(cfg.error().Message().find("u:p"), std::string::npos) << cfg.error().Message();
  }
}

TEST(ConfigTest, RedactURL) {
  EXPECT_EQ(RedactURL("postgres://u:s%40cret@h:5432/d?sslmode=allow"), "postgres://u:xxxxx@h:5432/d?sslmode=allow");
  EXPECT_EQ(RedactURL("postgres://u:a@b@h/d"), "postgres://u:xxxxx@h/d");
  EXPECT_EQ(RedactURL("postgres://u@h/d"), "postgres://u@h/d");
  EXPECT_EQ(RedactURL("host=h password=secret"), "<unparsable URL>");
}

TEST(ConfigTest, EscapeURLComponentRoundTrips) {
  const std::string pass = "a b/c%d@e'f+g:h?i#j";
  EXPECT_EQ(EscapeURLComponent(pass), "a%20b%2Fc%25d%40e%27f%2Bg%3Ah%3Fi%23j");
  auto cfg = ParseURL("postgres://u:" + EscapeURLComponent(pass) + "@h/d");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->conn.password, pass);
}

TEST(ConfigTest, ParseDuration) {
  struct Case {
    std::string_view text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {{"10s", 10s},       {"0", 0s},           {"1m30s", 90s},    {"250ms", 250ms},
                        {"1.5h", 90min},    {"2h45m", 165min},   {"-5s", -5s},      {"100us", 100us},
                        {"3ns", 3ns}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  for (std::string_view bad : {"", "10", "s", "1x", "1.s.", "--1s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace vesk::common::pgdb
