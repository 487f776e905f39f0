#include "cmd/app/app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/common/trace/trace.hpp"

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

}  // namespace
}  // namespace vesk::cmd::app
