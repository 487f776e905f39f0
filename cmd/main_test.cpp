// Runs the built command as a subprocess and checks what a user sees.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace {

struct CommandRun {
  std::string out;
  int status = -1;
};

CommandRun RunCommand(const std::string& args) {
  CommandRun r;
  // The shell splits args at spaces, so an empty string means no arguments at all. Standard error
  // is dropped, which leaves only standard output in the result.
  const std::string cmd = fmt::format("{} {} 2>/dev/null", VESK_MIGRATE_BINARY, args);
  std::FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int ws = pclose(p);
  // A normal exit gives 0 to 255, so -1 can't be mistaken for an expected status.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

TEST(CommandTest, NoFlagsPrintsHelpThenTheMissingFlags) {
  const CommandRun r = RunCommand("");
  EXPECT_EQ(r.status, 1);
  // Only the start and the end are pinned down; the help text between them may change freely.
  EXPECT_TRUE(r.out.starts_with("NAME:\n   vesk-migrate - Vesk mail server migrate settings_db utility\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "\ncommand exited with error: Required flags \"host, port, dbname, user, pass\" not set\n"))
      << r.out;
}

TEST(CommandTest, OneMissingFlagIsNamedAlone) {
  // With one flag missing the message uses the singular "flag", unlike the list of five above.
  const CommandRun r = RunCommand("-s h -p 1 -d db -u u");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("command exited with error: Required flag \"pass\" not set\n")) << r.out;
}

TEST(CommandTest, HelpExitsZero) {
  const CommandRun r = RunCommand("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* line : {"--host value, -s value", "db server host", "--port value, -p value",
                           "--dbname value, -d value", "db name", "--user value, -u value", "db user",
                           "--pass value, -w value", "db password"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // Asking for help is not an error, so the closing error line must be absent.
  EXPECT_EQ(r.out.find("command exited"), std::string::npos);
}

TEST(CommandTest, BadPortIsIncorrectUsage) {
  const CommandRun r = RunCommand("-p abc");
  EXPECT_EQ(r.status, 1);
  // The parse error shows twice: above the help as incorrect usage, and again as the last line.
  EXPECT_TRUE(r.out.starts_with("Incorrect Usage: invalid value \"abc\" for flag -p: parse error\n\nNAME:"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "command exited with error: invalid value \"abc\" for flag -p: parse error\n"))
      << r.out;
}

}  // namespace
