/*
 * Checks how traced errors collect lines, match, unwrap and print, and that one record withstands
 * several threads. Inner and Outer make a two-step path that the text and matching tests share.
 * Where two errors are compared directly, the test asks whether they are the same record, not
 * whether their texts agree.
 */
#include "internal/common/trace/trace.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"

namespace vesk::common::trace {
namespace {

// The exact-text test expects the source positions of Inner and Outer, so moving either function
// means changing that text too.
vesk::Error Inner() { return Trace(errors::ErrPluginsNoSuchPlugin); }
vesk::Error Outer() { return Trace(Inner()); }

TEST(TraceTest, TwoTracesGiveExactText) {
  const vesk::Error err = Outer();
  const TracedError* t = AsTraced(err);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Lines().size(), 2u);
  // The innermost function comes first because Inner appends its line before Outer sees the error.
  // "{anonymous}" is GCC's spelling of an unnamed namespace.
  EXPECT_EQ(err.Message(),
            "plugin not found \n\nTRACE: \n"
            "vesk::common::trace::{anonymous}::Inner [.../trace/trace_test.cpp:12] \n"
            "vesk::common::trace::{anonymous}::Outer [.../trace/trace_test.cpp:13]");
}

TEST(TraceTest, TraceExtendsTheSameRecord) {
  const vesk::Error first = Error("boom");
  const vesk::Error second = Trace(first);
  // Error has already made a record with one line; Trace adds the second to it and returns the
  // same record.
  EXPECT_EQ(first, second);
  EXPECT_EQ(AsTraced(second)->Lines().size(), 2u);
}

TEST(TraceTest, IsLooksThroughTracingAndWrapping) {
  const vesk::Error traced = Outer();
  EXPECT_TRUE(Is(traced, errors::ErrPluginsNoSuchPlugin));
  EXPECT_TRUE(vesk::Is(traced, errors::ErrPluginsNoSuchPlugin));
  EXPECT_FALSE(Is(traced, errors::ErrImapMailboxBusy));
  // A plain error wrapping a traced one still matches the innermost value.
  const vesk::Error wrapped = WrapError("outer", traced);
  // The search passes from the outer error to the traced one, whose MatchesHook carries it on to
  // the value inside.
  EXPECT_TRUE(vesk::Is(wrapped, errors::ErrPluginsNoSuchPlugin));
  // Tracing a shared value makes a new record each time and never changes the value.
  EXPECT_NE(Trace(errors::ErrPluginsNoSuchPlugin), Trace(errors::ErrPluginsNoSuchPlugin));
  EXPECT_EQ(errors::ErrPluginsNoSuchPlugin.Message(), "plugin not found");
}

TEST(TraceTest, TraceOfNoErrorIsStillTraced) {
  const vesk::Error err = Trace(vesk::Error());
  ASSERT_TRUE(IsTracedError(err));
  EXPECT_TRUE(err.Message().starts_with("<nil> \n\nTRACE: \n"));
  // MatchesHook answers false at once when nothing is wrapped but a real target is asked for.
  EXPECT_FALSE(Is(err, errors::ErrImapMailboxBusy));
  EXPECT_FALSE(Is(err, vesk::Error()));  // only no error matches no error
}

TEST(TraceTest, UnTraceAndPopTrace) {
  const vesk::Error plain = NewError("x");
  EXPECT_EQ(UnTrace(Trace(plain)), plain);
  EXPECT_EQ(UnTrace(plain), plain);
  EXPECT_FALSE(UnTrace(vesk::Error()));
  EXPECT_FALSE(IsTracedError(plain));

  // Built directly, a record starts without lines, and its message still ends with the trace
  // heading.
  TracedError empty(plain);
  EXPECT_EQ(empty.PopTrace(), "");
  EXPECT_EQ(empty.Message(), "x \n\nTRACE: \n");
  empty.AddCustomTrace("a");
  empty.AddCustomTrace("b");
  EXPECT_EQ(empty.PopTrace(), "b");
  EXPECT_EQ(empty.Message(), "x \n\nTRACE: \na");
}

TEST(TraceTest, ErrorfFormatsAndTraces) {
  const vesk::Error err = Errorf("Required flag {} not set, {} left", format::Quote("host"), 4);
  EXPECT_EQ(UnTrace(err).Message(), "Required flag \"host\" not set, 4 left");
  // Errorf passes the location caught by FormatAt down to Trace, so the helpers in between leave
  // no lines of their own.
  EXPECT_EQ(AsTraced(err)->Lines().size(), 1u);
}

TEST(TraceTest, NameAndPathShortening) {
  const struct {
    std::string_view in, want;
  } names[] = {
      {"vesk::Status vesk::app::run(int)", "vesk::app::run"},
      {"void f()", "f"},
      {"std::map<int, int> vesk::x::Y::get(const std::map<int, int>&) const", "vesk::x::Y::get"},
      {"vesk::Error vesk::a::F<T>::g(std::function<void(int)>) [with T = int]",
       "vesk::a::F<T>::g"},
  };
  // A suffix such as "[with T = int]" or "const" goes away with the parameter list, because the
  // cut is made at its opening parenthesis.
  for (const auto& c : names) EXPECT_EQ(QualifiedFunctionName(c.in), c.want) << c.in;
  EXPECT_EQ(ShortenPath("/work/main/cmd/app/app.cpp"), ".../app/app.cpp");
  EXPECT_EQ(ShortenPath("app.cpp"), ".../app.cpp");
}

// Tracing from this one place makes the workers' lines identical, so a damaged line stands out in
// the comparison below.
vesk::Error TracedByWorker(const vesk::Error& shared) { return Trace(shared); }

// One record shared by several threads, each tracing it and reading its text meanwhile, ends with
// every line whole. Run under ThreadSanitizer (VESK_TSAN) this also shows the record is race-free.
TEST(TraceTest, OneRecordTracedFromSeveralThreads) {
  const vesk::Error shared = Error("shared failure");
  constexpr int kThreads = 8;
  constexpr int kTraces = 200;
  {
    // The jthreads join when this vector is destroyed, so the block must close before the lines
    // are counted.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kThreads; ++i) {
      // The copy gives each worker its own handle to the one record.
      workers.emplace_back([shared] {
        for (int k = 0; k < kTraces; ++k) {
          EXPECT_EQ(TracedByWorker(shared), shared);
          if (k % 20 == 0) {
            EXPECT_TRUE(shared.Message().starts_with("shared failure \n\nTRACE: \n"));
          }
          EXPECT_TRUE(Is(shared, UnTrace(shared)));
        }
      });
    }
  }
  const std::vector<std::string> lines = AsTraced(shared)->Lines();
  // One line from Error plus 8 * 200 from the workers makes 1601; a lost append would leave fewer.
  ASSERT_EQ(lines.size(), 1u + kThreads * kTraces);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], lines[1]) << i;
  }
  EXPECT_TRUE(lines[1].starts_with("vesk::common::trace::{anonymous}::TracedByWorker [.../trace/trace_test.cpp:"));
}

}  // namespace
}  // namespace vesk::common::trace
