/*
 * Runs PanicToError over functions that return, raise a text, an error or another value, or throw
 * a standard exception. The message of a traced error includes its trace, so the tests take the
 * bare error out with UnTrace and look at the stack lines separately.
 */
#include "internal/common/noerrors/noerrors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::noerrors {
namespace {

// Kept out of line so that it has a stack frame of its own, whose name the text panic test looks
// for.
[[gnu::noinline]] void PanicsWithText() { RaisePanic("something broke"); }

TEST(PanicToErrorTest, NormalReturnGivesNoError) {
  int calls = 0;
  EXPECT_FALSE(PanicToError([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST(PanicToErrorTest, TextPanicBecomesTracedErrorWithStack) {
  const Error err = PanicToError([] { PanicsWithText(); });
  ASSERT_TRUE(trace::IsTracedError(err));
  EXPECT_EQ(trace::UnTrace(err).Message(), "something broke");
  const auto& lines = trace::AsTraced(err)->Lines();
  ASSERT_FALSE(lines.empty());
  // The raise point comes first because the guard's own trace line is popped and RaisePanic leaves
  // its own frame out.
  EXPECT_NE(lines.front().find("PanicsWithText"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("noerrors_test.cpp:"), std::string::npos) << lines.front();
  EXPECT_TRUE(err.Message().starts_with("something broke \n\nTRACE: \n"));
}

TEST(PanicToErrorTest, TracedErrorPanicKeepsItsLinesAndGainsTheStack) {
  const Error original = trace::Trace(errors::ErrPluginsNoSuchPlugin);
  const Error err = PanicToError([&] { RaisePanic(original); });
  EXPECT_EQ(err, original);  // the same record, extended
  const auto& lines = trace::AsTraced(err)->Lines();
  ASSERT_GT(lines.size(), 1u);
  // The first line is the one Trace added in the test body, whose function name contains the
  // test's name; the stack lines come after it.
  EXPECT_NE(lines.front().find("TracedErrorPanicKeepsItsLinesAndGainsTheStack"),
            std::string::npos);
  EXPECT_TRUE(trace::Is(err, errors::ErrPluginsNoSuchPlugin));
}

TEST(PanicToErrorTest, PlainErrorPanicIsWrapped) {
  const Error err = PanicToError([] { RaisePanic(errors::ErrImapMailboxBusy); });
  ASSERT_TRUE(trace::IsTracedError(err));
  EXPECT_EQ(trace::UnTrace(err), errors::ErrImapMailboxBusy);
  EXPECT_FALSE(trace::AsTraced(err)->Lines().empty());
}

TEST(PanicToErrorTest, OtherValuesBecomeAnUntracedTypeAndValueText) {
  // An int does not convert to a string, so the template overload takes it and keeps the type name
  // and the formatted value.
  const Error err = PanicToError([] { RaisePanic(5); });
  EXPECT_FALSE(trace::IsTracedError(err));
  EXPECT_EQ(err.Message(), "error type: int; error value: 5");
  EXPECT_EQ(PanicToError([] { RaisePanic(2.5); }).Message(),
            "error type: double; error value: 2.5");
}

TEST(PanicToErrorTest, PlatformExceptionsArriveAsErrors) {
  const Error err = PanicToError([] { throw std::out_of_range("index 7 out of range"); });
  EXPECT_EQ(trace::UnTrace(err).Message(), "index 7 out of range");
}

}  // namespace
}  // namespace vesk::common::noerrors
