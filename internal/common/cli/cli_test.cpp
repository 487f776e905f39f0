/*
 * Runs App::Run on an app with two required flags and checks what it stored, returned and printed.
 * RunWith builds the app anew for each argument list and gathers the outcome in a Parsed, so no
 * case sees values left by another. The cases cover the ways to write a flag, missing flags, parse
 * errors and help.
 */
#include "internal/common/cli/cli.hpp"

#include <gtest/gtest.h>

namespace vesk::common::cli {
namespace {

struct Parsed {
  std::string host;
  // No case expects -7, so a port that was never stored shows up.
  int64_t port = -7;
  bool ran = false;
  Status status;
  std::string out;
};

Parsed RunWith(std::vector<std::string> args) {
  Parsed p;
  App app;
  app.usage = "test app";
  app.flags = {
      {.name = "host", .alias = "s", .usage = "db server host", .required = true, .stringTarget = &p.host},
      {.name = "port", .alias = "p", .usage = "db server port", .type = Flag::Type::Int64, .required = true,
       .int64Target = &p.port},
  };
  app.action = [&](const Context&) {
    p.ran = true;
    return Status();
  };
  // Run skips the first argument as the program path. The app has no name, so the help text shows
  // its base name, "prog".
  args.insert(args.begin(), "/usr/bin/prog");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  p.status = app.Run(Context::Background(), args, out);
  // open_memstream sets buf and len reliably only after a flush or close, so the stream is closed
  // before they are read. The buffer is then the caller's to free.
  std::fclose(out);
  p.out.assign(buf, len);
  free(buf);
  return p;
}

TEST(CliTest, FlagForms) {
  const struct {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
  } cases[] = {
      {{"--host", "db", "--port", "5432"}, "db", 5432},
      {{"-s", "db", "-p", "-1"}, "db", -1},
      {{"--host=a=b", "-p=70000"}, "a=b", 70000},
      {{"-s", "", "--port", "+15", "extra"}, "", 15},
  };
  for (const auto& c : cases) {
    const Parsed p = RunWith(c.args);
    ASSERT_TRUE(p.status) << p.status.error().Message();
    EXPECT_TRUE(p.ran);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.out, "");
  }
}

TEST(CliTest, MissingRequiredFlags) {
  Parsed p = RunWith({});
  EXPECT_FALSE(p.ran);
  // Missing flags are listed in the order they were declared.
  EXPECT_EQ(p.status.error().Message(), R"(Required flags "host, port" not set)");
  EXPECT_TRUE(p.out.starts_with("NAME:\n   prog - test app\n"));
  p = RunWith({"-s", "x"});
  EXPECT_EQ(p.status.error().Message(), R"(Required flag "port" not set)");
}

TEST(CliTest, ParseErrorsPrintIncorrectUsageThenHelp) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-p", "abc"}, R"(invalid value "abc" for flag -p: parse error)"},
      {{"--port", "12x"}, R"(invalid value "12x" for flag --port: parse error)"},
      {{"--nope", "1"}, "flag provided but not defined: --nope"},
      {{"-s"}, "flag needs an argument: -s"},
  };
  for (const auto& c : cases) {
    const Parsed p = RunWith(c.args);
    // Required flags are missing in these cases too, but Run returns at the parse error before it
    // looks for them.
    EXPECT_FALSE(p.ran);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(p.status.error().Message(), c.error);
    EXPECT_TRUE(p.out.starts_with("Incorrect Usage: " + c.error + "\n\nNAME:")) << p.out;
  }
}

TEST(CliTest, HelpRunsNoAction) {
  const Parsed p = RunWith({"--help"});
  EXPECT_TRUE(p.status);
  EXPECT_FALSE(p.ran);
  EXPECT_NE(p.out.find("--host value, -s value  db server host\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("--help, -h"), std::string::npos);
}

}  // namespace
}  // namespace vesk::common::cli
