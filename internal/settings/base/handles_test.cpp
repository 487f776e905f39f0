/*
 * Checks the setting handles against an in-memory store that can be made to fail or be taken away.
 * The tests cover the values read from unset settings, the number and naming of trace lines in
 * error and Must forms, the value-by-value list operations, and the behaviour without an active
 * store. The fixture installs a new store for each test; a nested ScopedActive with nullptr hides
 * it for the rest of a scope.
 */
#include "internal/settings/base/handles.hpp"

#include <gtest/gtest.h>

#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::settings::base {
namespace {

namespace noerrors = common::noerrors;
namespace trace = common::trace;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

// An untraced error gives an empty list, so a size check fails in the test instead of a null
// pointer being read.
std::vector<std::string> Lines(const Error& err) {
  const auto* t = trace::AsTraced(err);
  return t ? t->Lines() : std::vector<std::string>{};
}

// Looks for a part of the line, so the file position and other text in it do not matter.
bool Names(const std::string& line, std::string_view function) {
  return line.find(function) != std::string::npos;
}

class HandlesTest : public ::testing::Test {
protected:
  // Makes every operation of the store fail with `err`.
  void FailAll() {
    // The callback reads err through this when an operation runs, not when the fault is set.
    store->SetFault([this](std::string_view, std::string_view) { return err; });
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  const Error err = NewError("store is down");
};

TEST_F(HandlesTest, UnsetSettingsReadAsZeroValues) {
  // Comparing the Result with a plain value also requires success; an error would compare unequal.
  EXPECT_EQ(NewBool("b").Get(ctx), false);
  EXPECT_EQ(NewInt64("i").Get(ctx), 0);
  EXPECT_EQ(NewString("s").Get(ctx), "");
  EXPECT_EQ(NewStringList("l").Get(ctx), std::vector<std::string>{});
  EXPECT_FALSE(NewBool("b").MustGet(ctx));
  EXPECT_EQ(NewInt64("i").MustGet(ctx), 0);
  EXPECT_EQ(NewString("s").MustGet(ctx), "");
  EXPECT_TRUE(NewStringList("l").MustGet(ctx).empty());
  EXPECT_TRUE(NewInt64List("il").MustGet(ctx).empty());
}

TEST_F(HandlesTest, FailedGetCarriesOneTraceLineAndNoValue) {
  FailAll();
  const auto i = NewInt64("i").Get(ctx);
  ASSERT_FALSE(i);
  EXPECT_EQ(trace::UnTrace(i.error()), err);
  // Fatal, since the next line indexes the first entry.
  ASSERT_EQ(Lines(i.error()).size(), 1u);
  EXPECT_TRUE(Names(Lines(i.error())[0], "vesk::settings::base::Int64::Get"));

  const auto s = NewString("s").Set(ctx, "x");
  ASSERT_FALSE(s);
  ASSERT_EQ(Lines(s.error()).size(), 1u);
  EXPECT_TRUE(Names(Lines(s.error())[0], "vesk::settings::base::String::Set"));
}

TEST_F(HandlesTest, MustFormsPanicWithTheTracedErrorAndTheGuardTurnsItBack) {
  FailAll();
  const auto h = NewBool("b");
  try {
    h.MustGet(ctx);
    // Reached only if MustGet returns; FAIL then leaves the test without throwing, so the handler
    // below does not run.
    FAIL() << "no panic";
  } catch (const noerrors::Panic& p) {
    ASSERT_EQ(p.kind, noerrors::Panic::Kind::Err);
    const auto lines = Lines(p.err);
    // One line comes from Get and one from MustGet, innermost first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Names(lines[0], "Bool::Get"));
    EXPECT_TRUE(Names(lines[1], "Bool::MustGet"));
  }

  bool after = false;
  const Error guarded = noerrors::PanicToError([&] {
    h.MustSet(ctx, true);
    after = true;
  });
  EXPECT_FALSE(after);  // the run stops at the first failure
  ASSERT_TRUE(guarded);
  EXPECT_EQ(trace::UnTrace(guarded), err);
  const auto lines = Lines(guarded);
  ASSERT_GT(lines.size(), 2u);  // the two trace lines, then the stack of the panic
  EXPECT_TRUE(Names(lines[0], "Bool::Set"));
  EXPECT_TRUE(Names(lines[1], "Bool::MustSet"));
  // Pins the exact layout between the message and the trace, including the space before the line
  // breaks.
  EXPECT_TRUE(guarded.Message().starts_with("store is down \n\nTRACE: \n"));
}

TEST_F(HandlesTest, Int64ListPanicsAfterOneTraceLine) {
  FailAll();
  try {
    NewInt64List("r").MustGet(ctx);
    FAIL() << "no panic";
  } catch (const noerrors::Panic& p) {
    const auto lines = Lines(p.err);
    // One line, against two for Bool, because MustGet here has no Get beneath it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Names(lines[0], "Int64List::MustGet"));
  }
}

TEST_F(HandlesTest, AppendStopsAtTheFirstFailure) {
  const auto h = NewStringList("l");
  store->SetFault([this](std::string_view op, std::string_view) {
    // The call is already recorded when the fault is asked: the first append sees a size of 1 and
    // passes, the second sees 2 and fails.
    const bool second = op == "StrListAppend" && store->Calls().size() == 2;
    return second ? err : Error();
  });
  const auto s = h.Append(ctx, "One", "two", "three");
  ASSERT_FALSE(s);
  EXPECT_EQ(trace::UnTrace(s.error()), err);
  EXPECT_TRUE(Names(Lines(s.error()).at(0), "StringList::Append"));
  // Two calls for three values prove that "three" was never sent.
  EXPECT_EQ(store->Calls(), (std::vector<Call>{{"StrListAppend", "l"}, {"StrListAppend", "l"}}));
  store->SetFault(nullptr);
  // The entry before the failure is kept, lower-cased by the store.
  EXPECT_EQ(h.Get(ctx), std::vector<std::string>{"one"});
}

TEST_F(HandlesTest, AppendWithoutValuesCallsNothing) {
  const auto h = NewStringList("l");
  ScopedActive none(nullptr);  // not even the missing store is noticed
  EXPECT_TRUE(h.Append(ctx));
  // Covers the span overload; the line above covers the one taking single values, with an empty
  // pack.
  EXPECT_TRUE(h.Append(ctx, std::vector<std::string>{}));
  EXPECT_TRUE(store->Calls().empty());
}

TEST_F(HandlesTest, ListOperationsUseTheStoresNormalisation) {
  const auto h = NewStringList("l");
  ASSERT_TRUE(h.Set(ctx, std::vector<std::string>{" A b ", ""}));
  ASSERT_TRUE(h.Append(ctx, std::vector<std::string>{"C", "   ", "ab"}));
  // " A b " became "ab" and "" was dropped; then "C" became "c", the blank was dropped and "ab"
  // was added again, so duplicates are kept.
  EXPECT_EQ(h.MustGet(ctx), (std::vector<std::string>{"ab", "c", "ab"}));
  EXPECT_TRUE(h.Contains(ctx, " A B"));
  // The argument is normalised too, and one call removes both "ab" entries.
  ASSERT_TRUE(h.Exclude(ctx, "AB"));
  EXPECT_EQ(h.MustGet(ctx), std::vector<std::string>{"c"});
  ASSERT_TRUE(h.Del(ctx));
  EXPECT_FALSE(store->Stored("l"));
}

TEST_F(HandlesTest, ContainsAnswersFalseOnAFailingOrMissingStore) {
  const auto h = NewStringList("l");
  h.MustAppend(ctx, "x");
  EXPECT_TRUE(h.Contains(ctx, "x"));
  FailAll();
  // The value is still stored, so this false comes from the failure alone.
  EXPECT_FALSE(h.Contains(ctx, "x"));
  ScopedActive none(nullptr);
  EXPECT_FALSE(h.Contains(ctx, "x"));
}

TEST_F(HandlesTest, WithoutAnActiveStoreEveryOperationFails) {
  ScopedActive none(nullptr);
  const auto r = NewString("s").Get(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(trace::UnTrace(r.error()), plugins::settingsdb::ErrNoSettingsDB);
  // Only the first 14 characters are compared, the length of "no settings db", because trace text
  // follows them.
  EXPECT_EQ(r.error().Message().substr(0, 14), "no settings db");
  // Writing an empty list still needs a store, unlike appending nothing.
  const Error guarded = noerrors::PanicToError([&] { NewInt64List("r").MustSet(ctx, {}); });
  EXPECT_EQ(trace::UnTrace(guarded), plugins::settingsdb::ErrNoSettingsDB);
}

}  // namespace
}  // namespace vesk::settings::base
