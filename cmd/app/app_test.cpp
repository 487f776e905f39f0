#include "cmd/app/app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::cmd::app {
namespace {

// The buffer and its length are only final once the stream is closed.
std::string Captured(std::FILE* f, char*& buf, size_t& len) {
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(RunStepsTest, WritesEachLineAfterItsStepAndStopsAtTheFirstFailure) {
  std::vector<std::string> ran;
  auto ok = [&](std::string name) {
    return [&ran, name](const Context&) {
      ran.push_back(name);
      return Status();
    };
  };
  const Step steps[] = {
      {ok("init"), ""},
      {ok("general"), "general settings copied"},
      {ok("lists"), "lists copied"},
      {[&](const Context&) -> Status {
         ran.push_back("queue");
         return Fail(common::trace::Error("queue broke"));
       },
       "queue settings copied"},
      {ok("userdbs"), "userdb settings copied"},
  };
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  const Status st = RunSteps(Context::Background(), steps, out);
  EXPECT_EQ(Captured(out, buf, len), "general settings copied\nlists copied\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"init", "general", "lists", "queue"}));
  ASSERT_FALSE(st);
  // The step's own line and the sequence's line.
  EXPECT_EQ(common::trace::AsTraced(st.error())->Lines().size(), 2u);
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "queue broke");
}

// The copy steps of one run read the source from one scan: a value changed in the source's file
// after the first step's scan is not seen by a later step of the run, and is seen again once the
// run's pass has ended. Steps outside a run scan for themselves.
TEST(RunReadPassTest, TheStepsOfOneRunShareOneScanOfTheSource) {
  namespace fs = std::filesystem;
  namespace sqlite = plugins::settingsdb::sqlite;
  const Context ctx = Context::Background();
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("vesk-run-read-pass-{}-{}", getpid(), std::random_device{}());
  fs::create_directories(dir);
  const std::map<std::string, std::string> params = {{"DatabaseDir", dir.string()}};
  auto source = std::make_shared<sqlite::sqliteSetingsDb>();
  auto writer = std::make_shared<sqlite::sqliteSetingsDb>();
  ASSERT_TRUE(source->Open(ctx, params));
  ASSERT_TRUE(writer->Open(ctx, params));
  ASSERT_TRUE(writer->SetString(ctx, "k", "before"));
  SourceSettings = source;

  std::vector<std::string> seen;
  const auto read = [&](const Context& c) -> Status {
    auto v = source->GetString(c, "k");
    if (!v) return Fail(v.error());
    seen.push_back(*v);
    return {};
  };
  const auto change = [&](std::string value) {
    return [&, value](const Context&) -> Status { return writer->SetString(ctx, "k", value); };
  };
  {
    const RunReadPass run;
    const Step steps[] = {{WithSourceReadPass(read), ""},
                          {change("during"), ""},
                          {WithSourceReadPass(read), ""}};
    ASSERT_TRUE(RunSteps(ctx, steps, nullptr));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "before"}));
  EXPECT_EQ(source->GetString(ctx, "k").value_or("error"), "during");

  seen.clear();
  const Step alone[] = {{WithSourceReadPass(read), ""}, {change("after"), ""}, {WithSourceReadPass(read), ""}};
  ASSERT_TRUE(RunSteps(ctx, alone, nullptr));
  EXPECT_EQ(seen, (std::vector<std::string>{"during", "after"}));

  SourceSettings.reset();
  EXPECT_TRUE(source->Close(ctx));
  EXPECT_TRUE(writer->Close(ctx));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk::cmd::app
