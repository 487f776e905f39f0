/*
 * Checks address splitting and the random letters, the latter also across processes: the test
 * program starts itself twice and compares the first key of each run.
 */
#include "internal/common/util/tools/tools.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

namespace vesk::common::util::tools {
namespace {

TEST(ToolsTest, SplitEmail) {
  struct Case {
    std::string in, address, local, domain;
  };
  // The fifth row shows that a no-break space (C2 A0) is trimmed and that letters outside ASCII
  // are lower-cased too.
  const Case cases[] = {
      {" Bob@Example ", "bob@example", "bob", "example"},
      {"a@b@c", "a@b@c", "a", "b"},
      {"bob", "bob", "bob", ""},
      {"@x", "@x", "", "x"},
      {"\xC2\xA0Ölaf@Straße.DE\t", "ölaf@straße.de", "ölaf", "straße.de"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const EmailParts p = SplitEmail(c.in);
    EXPECT_EQ(p.address, c.address) << c.in;
    EXPECT_EQ(p.local, c.local) << c.in;
    EXPECT_EQ(p.domain, c.domain) << c.in;
    EXPECT_EQ(GetDomain(c.in), c.domain) << c.in;
  }
}

TEST(ToolsTest, GenRandomStringGivesLettersOnly) {
  EXPECT_EQ(GenRandomString(0), "");
  const std::string s = GenRandomString(4000);
  ASSERT_EQ(s.size(), 4000u);
  std::set<char> seen(s.begin(), s.end());
  for (const char c : seen) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(seen.size(), 52u);  // 4000 draws reach every letter, as a rule
  EXPECT_NE(GenRandomString(8), GenRandomString(8));
}

TEST(ToolsTest, GenRandomStringDiffersBetweenProcesses) {
  // Two fresh processes must not replay the same sequence (the seed is not fixed).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Gives "" when the process cannot be started or prints no key; the size checks below then fail
  // the test.
  auto firstKeyOfANewProcess = [&self] {
    std::string out;
    // The second flag is needed because the DISABLED_ prefix would otherwise keep the printing
    // test from running.
    const std::string cmd =
        "'" + self + "' --gtest_filter=ToolsTest.DISABLED_PrintOneKey --gtest_also_run_disabled_tests";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      const std::string l(line);
      // Skips the four characters of "KEY " and takes eight letters, without the line break.
      if (l.starts_with("KEY ")) out = l.substr(4, 8);
    }
    ::pclose(p);
    return out;
  };
  const std::string a = firstKeyOfANewProcess();
  const std::string b = firstKeyOfANewProcess();
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_NE(a, b);
}

// Disabled in ordinary runs; it exists for the child processes started above.
TEST(ToolsTest, DISABLED_PrintOneKey) { std::printf("KEY %s\n", GenRandomString(8).c_str()); }

}  // namespace
}  // namespace vesk::common::util::tools
