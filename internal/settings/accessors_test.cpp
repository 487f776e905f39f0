/*
 * Checks the name-keyed accessors against an in-memory store that records its calls and can be
 * told to fail. One test follows values through the store and compares the recorded calls; the
 * other makes each accessor fail and inspects the panic, then repeats a read with no active store.
 */
#include "internal/settings/accessors.hpp"

#include <gtest/gtest.h>

#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::settings {
namespace {

namespace noerrors = common::noerrors;
namespace trace = common::trace;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

// GoogleTest builds a new fixture for each test, so recorded calls and faults do not carry over.
class AccessorsTest : public ::testing::Test {
protected:
  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Must stay declared after store: members are initialised in declaration order, and this one
  // uses the pointer.
  ScopedActive active{store};
};

TEST_F(AccessorsTest, EachAccessorCallsItsStoreOperationWithTheName) {
  const std::string k = "MailStorages|a.org|PluginName";
  // The surrounding spaces show that the store trims: the read gives the bare word.
  MustSetString(ctx, k, " maildirStorage ");
  EXPECT_EQ(MustGetString(ctx, k), "maildirStorage");
  MustSetInt(ctx, "greylist|lastClean", 17);
  EXPECT_EQ(MustGetInt(ctx, "greylist|lastClean"), 17);
  MustSetBool(ctx, "UserDBProviders|s1|UseInGal", true);
  EXPECT_TRUE(MustGetBool(ctx, "UserDBProviders|s1|UseInGal"));
  StringListMustAppend(ctx, "smtp_whitelist|ip", " 10.0.0.1 ");
  // The blank value still counts as a call in the list below, yet leaves no entry in the stored
  // list.
  StringListMustAppend(ctx, "smtp_whitelist|ip", "   ");
  EXPECT_EQ(MustGetStringList(ctx, "smtp_whitelist|ip"), std::vector<std::string>{"10.0.0.1"});
  // Compares the complete call log, so an extra, missing or reordered store call fails the test
  // too.
  EXPECT_EQ(store->Calls(), (std::vector<Call>{
                                {"SetString", k},
                                {"GetString", k},
                                {"SetInt", "greylist|lastClean"},
                                {"GetInt", "greylist|lastClean"},
                                {"SetBool", "UserDBProviders|s1|UseInGal"},
                                {"GetBool", "UserDBProviders|s1|UseInGal"},
                                {"StrListAppend", "smtp_whitelist|ip"},
                                {"StrListAppend", "smtp_whitelist|ip"},
                                {"GetStringList", "smtp_whitelist|ip"},
                            }));
}

TEST_F(AccessorsTest, FailuresPanicWithTheStoresErrorTracedOnce) {
  const Error down = NewError("down");
  store->SetFault([&](std::string_view, std::string_view) { return down; });
  // Each name doubles as the function name searched for in the trace line, so it must match the
  // accessor's spelling.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"MustGetString", [&] { MustGetString(ctx, "k"); }},
      {"MustSetString", [&] { MustSetString(ctx, "k", "v"); }},
      {"MustGetInt", [&] { MustGetInt(ctx, "k"); }},
      {"MustSetInt", [&] { MustSetInt(ctx, "k", 1); }},
      {"MustGetBool", [&] { MustGetBool(ctx, "k"); }},
      {"MustSetBool", [&] { MustSetBool(ctx, "k", true); }},
      {"MustGetStringList", [&] { MustGetStringList(ctx, "k"); }},
      {"StringListMustAppend", [&] { StringListMustAppend(ctx, "k", "v"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      // ADD_FAILURE does not leave the test, so the remaining accessors are still tried.
      ADD_FAILURE() << "no panic";
    } catch (const noerrors::Panic& p) {
      EXPECT_EQ(trace::UnTrace(p.err), down);
      const auto& lines = trace::AsTraced(p.err)->Lines();
      // A fatal check, because the next line reads lines[0].
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("vesk::settings::" + name), std::string::npos) << lines[0];
    }
  }
  // With no store active the fault set above is never reached, so the expected error changes from
  // down to ErrNoSettingsDB.
  ScopedActive none(nullptr);
  EXPECT_EQ(trace::UnTrace(noerrors::PanicToError([&] { MustGetInt(ctx, "k"); })),
            plugins::settingsdb::ErrNoSettingsDB);
}

}  // namespace
}  // namespace vesk::settings
