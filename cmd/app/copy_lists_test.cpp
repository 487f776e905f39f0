/*
 * Runs copyLists from a filled source store into a target store and checks both the copied data
 * and the state left behind. Greylist entries are merged into those the target already holds, with
 * a timestamp under a key built from the entry itself, while the smtp access lists are replaced
 * outright. Faults set on either store then show the order of the step: a failed read leaves the
 * checked target keys unwritten, and a failed write stops the writes checked after it.
 */
#include <gtest/gtest.h>

#include "cmd/app/copy_fixture_test.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::cmd::app {
namespace {

using Strings = std::vector<std::string>;

class CopyListsTest : public CopyStepTest {
protected:
  // Has to return void, because a failing ASSERT_ macro leaves the function with a plain return.
  void FillSource() {
    ASSERT_TRUE(source->SetInt(ctx, "greylist|cleanExpiredLock", 1));
    ASSERT_TRUE(source->SetInt(ctx, "greylist|lastClean", 1700000000));
    ASSERT_TRUE(source->SetStringList(ctx, "greylist|greylisted", Strings{"1.2.3.4|a@x|b@y", "5.6.7.8|c@x|d@y"}));
    ASSERT_TRUE(source->SetInt(ctx, "greylist|greylisted|1.2.3.4|a@x|b@y|timestamp", 111));
    // The second entry has no timestamp: it is copied as 0.
    ASSERT_TRUE(source->SetStringList(ctx, "greylist|whitelisted", Strings{"9.9.9.9|e@x|f@y"}));
    ASSERT_TRUE(source->SetInt(ctx, "greylist|whitelisted|9.9.9.9|e@x|f@y|timestamp", 333));
    ASSERT_TRUE(source->SetStringList(ctx, "smtp_blacklist|ip", Strings{"6.6.6.6"}));
    ASSERT_TRUE(source->SetStringList(ctx, "smtp_blacklist|sender", Strings{"spam@x"}));
    ASSERT_TRUE(source->SetStringList(ctx, "smtp_whitelist|ip", Strings{"7.7.7.7"}));
    // "smtp_whitelist|sender" is unset in the source.
  }
};

TEST_F(CopyListsTest, CopiesTheGreylistWithTimestampsAndReplacesTheAccessLists) {
  FillSource();
  ASSERT_TRUE(target->SetStringList(ctx, "greylist|greylisted", Strings{"old|entry"}));
  ASSERT_TRUE(target->SetStringList(ctx, "smtp_whitelist|sender", Strings{"old@x"}));
  ASSERT_TRUE(target->SetStringList(ctx, "smtp_blacklist|ip", Strings{"1.1.1.1"}));

  ASSERT_TRUE(copyLists(ctx));

  EXPECT_EQ(target->GetInt(ctx, "greylist|cleanExpiredLock").value(), 1);
  EXPECT_EQ(target->GetInt(ctx, "greylist|lastClean").value(), 1700000000);
  EXPECT_EQ(target->GetStringList(ctx, "greylist|greylisted").value(),
            (Strings{"old|entry", "1.2.3.4|a@x|b@y", "5.6.7.8|c@x|d@y"}));
  EXPECT_EQ(target->GetInt(ctx, "greylist|greylisted|1.2.3.4|a@x|b@y|timestamp").value(), 111);
  // The key itself must exist, so that the 0 checked next is a written value and not just the
  // reading of an absent key.
  ASSERT_TRUE(target->Stored("greylist|greylisted|5.6.7.8|c@x|d@y|timestamp").has_value());
  EXPECT_EQ(target->GetInt(ctx, "greylist|greylisted|5.6.7.8|c@x|d@y|timestamp").value(), 0);
  EXPECT_EQ(target->GetStringList(ctx, "greylist|whitelisted").value(), (Strings{"9.9.9.9|e@x|f@y"}));
  EXPECT_EQ(target->GetInt(ctx, "greylist|whitelisted|9.9.9.9|e@x|f@y|timestamp").value(), 333);

  EXPECT_EQ(target->GetStringList(ctx, "smtp_blacklist|ip").value(), (Strings{"6.6.6.6"}));
  EXPECT_EQ(target->GetStringList(ctx, "smtp_blacklist|sender").value(), (Strings{"spam@x"}));
  EXPECT_EQ(target->GetStringList(ctx, "smtp_whitelist|ip").value(), (Strings{"7.7.7.7"}));
  // An unset source list still clears the target's list, so old@x is removed.
  EXPECT_TRUE(target->GetStringList(ctx, "smtp_whitelist|sender").value().empty());
  EXPECT_TRUE(SourceIsActive());
}

TEST_F(CopyListsTest, ASecondRunLeavesNoDuplicates) {
  FillSource();
  ASSERT_TRUE(copyLists(ctx));
  // Changing 111 to 222 between the runs shows that an entry already listed is not appended again
  // but still has its timestamp refreshed.
  ASSERT_TRUE(source->SetInt(ctx, "greylist|greylisted|1.2.3.4|a@x|b@y|timestamp", 222));
  ASSERT_TRUE(copyLists(ctx));
  EXPECT_EQ(target->GetStringList(ctx, "greylist|greylisted").value(),
            (Strings{"1.2.3.4|a@x|b@y", "5.6.7.8|c@x|d@y"}));
  EXPECT_EQ(target->GetInt(ctx, "greylist|greylisted|1.2.3.4|a@x|b@y|timestamp").value(), 222);
  EXPECT_EQ(target->GetStringList(ctx, "smtp_blacklist|ip").value(), (Strings{"6.6.6.6"}));
}

TEST_F(CopyListsTest, FailuresStopTheStepAndLeaveTheSourceActive) {
  FillSource();
  // The fault sees each operation with its key and lets it through by returning an empty Error, so
  // just this one read fails.
  source->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetStringList" && key == "greylist|whitelisted" ? NewError("read failed") : Error();
  });
  Status st = copyLists(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "read failed");
  EXPECT_FALSE(target->Stored("greylist|lastClean").has_value());
  EXPECT_FALSE(target->Stored("smtp_blacklist|ip").has_value());

  source->SetFault(nullptr);
  // The three runs share one target, so a key found after this run but absent after the first was
  // written by this one. That places lastClean before the greylisted list, and the entry
  // timestamps after it.
  target->SetFault([](std::string_view op, std::string_view key) {
    return op == "SetStringList" && key == "greylist|greylisted" ? NewError("list write failed") : Error();
  });
  st = copyLists(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "list write failed");
  EXPECT_TRUE(target->Stored("greylist|lastClean").has_value());
  EXPECT_FALSE(target->Stored("greylist|greylisted|1.2.3.4|a@x|b@y|timestamp").has_value());
  EXPECT_FALSE(target->Stored("smtp_blacklist|ip").has_value());
  EXPECT_TRUE(SourceIsActive());

  // Replaces the previous fault, so the greylist now passes and the step gets as far as the access
  // lists, where the blacklist is written before the whitelist.
  target->SetFault([](std::string_view op, std::string_view key) {
    return op == "SetStringList" && key == "smtp_blacklist|sender" ? NewError("write failed") : Error();
  });
  st = copyLists(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "write failed");
  EXPECT_TRUE(target->Stored("smtp_blacklist|ip").has_value());
  EXPECT_FALSE(target->Stored("smtp_whitelist|ip").has_value());
  EXPECT_TRUE(SourceIsActive());
}

}  // namespace
}  // namespace vesk::cmd::app
