/*
 * Exercises the cluster-status cache against an in-memory store, comparing what lookups answer
 * from the cache with what the store's document and call log hold. The fixture makes a fresh store
 * active, loads it into the cache and clears the log, so a test sees just its own calls. The cache
 * belongs to the process and outlives each test, so the refresh in SetUp is what drops marks left
 * by an earlier one. Faults set per operation tell a failed refresh from a failed save.
 */
#include "internal/plugins/settingsdb/cluster_status.hpp"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::settingsdb {
namespace {

namespace trace = common::trace;
using common::timeutil::Time;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

// Each test starts from a fresh store whose empty document is loaded into the cache.
class ClusterStatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(RefreshClusterStatus(ctx));
    // The refresh above is logged as a GetClusterStatus call, which would break the tests that
    // compare the whole log.
    store->ClearCalls();
  }

  // Keeps just the saves of renames, since a mark also logs the read it starts with, even when it
  // writes nothing.
  std::vector<Call> Writes() const {
    std::vector<Call> out;
    for (const auto& c : store->Calls()) {
      if (c.Op == "SetRenamingProcesses") out.push_back(c);
    }
    return out;
  }

  const Context ctx = Context::Background();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Has to stay below `store`: members are initialised in declaration order, and this one is built
  // from it.
  ScopedActive active{store};
};

TEST_F(ClusterStatusTest, AddMailboxRenameSavesTheLowerCasedAddressAndEmptyDomains) {
  ASSERT_TRUE(AddMailboxRename(ctx, "User@Example.ORG"));
  EXPECT_EQ(nlohmann::json::parse(store->ClusterStatusText())["renaming_processes"],
            nlohmann::json::parse(R"({"users":{"user@example.org":{}},"domains":{}})"));
  EXPECT_TRUE(IsMailboxRenaming("user@example.org"));
  EXPECT_TRUE(IsMailboxRenaming("USER@example.org"));
  EXPECT_FALSE(IsMailboxRenaming("other@example.org"));
  // The refresh came first, then the save.
  EXPECT_EQ(store->Calls(), (std::vector<Call>{{"GetClusterStatus", ""},
                                               {"SetRenamingProcesses", ""}}));
}

TEST_F(ClusterStatusTest, MarkingTwiceOrUnmarkingAnUnmarkedAddressWritesNothing) {
  ASSERT_TRUE(AddMailboxRename(ctx, "a@x.org"));
  ASSERT_TRUE(AddMailboxRename(ctx, "A@X.org"));
  ASSERT_TRUE(RemoveMailboxRename(ctx, "b@x.org"));
  // The first call saved; the second found the same lower-cased address and the third found
  // nothing to erase, so the count is still 1.
  EXPECT_EQ(Writes().size(), 1u);
  ASSERT_TRUE(RemoveMailboxRename(ctx, "A@x.ORG"));
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_FALSE(IsMailboxRenaming("a@x.org"));
  EXPECT_EQ(nlohmann::json::parse(store->ClusterStatusText())["renaming_processes"]["users"],
            nlohmann::json::object());
}

TEST_F(ClusterStatusTest, DomainEntriesCountOnlyWhileTheyHaveNoError) {
  RenamingProcesses rp;
  rp.Domains["running.org"] = {""};
  rp.Domains["failed.org"] = {"disk full"};
  ASSERT_TRUE(store->SetRenamingProcesses(ctx, rp));
  // The entries were written straight to the store, past the cache, so lookups see them only after
  // this refresh.
  ASSERT_TRUE(RefreshClusterStatus(ctx));

  EXPECT_TRUE(IsMailboxRenaming("anyone@running.org"));
  EXPECT_TRUE(IsMailboxRenaming("  Anyone@Running.ORG  "));  // the domain part is trimmed
  EXPECT_FALSE(IsMailboxRenaming("anyone@failed.org"));
  EXPECT_FALSE(IsMailboxRenaming(""));
  // Without an "@" the domain is empty, and the map has no entry under an empty key.
  EXPECT_FALSE(IsMailboxRenaming("no-at-sign"));

  ASSERT_TRUE(AddMailboxRename(ctx, "me@failed.org"));
  // The domain's failed rename still does not count; the mark on the address itself is enough.
  EXPECT_TRUE(IsMailboxRenaming("me@failed.org"));
  // The users set is matched as given, lower-cased only: surrounding spaces miss it.
  EXPECT_FALSE(IsMailboxRenaming(" me@failed.org"));
  // The save kept the domain entries the cache had.
  EXPECT_EQ(nlohmann::json::parse(store->ClusterStatusText())["renaming_processes"]["domains"],
            nlohmann::json::parse(
                R"({"failed.org":{"error":"disk full"},"running.org":{"error":""}})"));
}

TEST_F(ClusterStatusTest, FailedRefreshStopsTheMarkAndKeepsTheCache) {
  ASSERT_TRUE(AddMailboxRename(ctx, "kept@x.org"));
  // Only the read fails. A save would still succeed, so the single write counted at the end shows
  // that the second mark stopped before saving.
  store->SetFault([](std::string_view op, std::string_view) {
    return op == "GetClusterStatus" ? NewError("read failed") : Error();
  });
  const Error err = ErrorOf(AddMailboxRename(ctx, "new@x.org"));
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Message(), "read failed");
  // One line from the refresh, one from AddMailboxRename.
  ASSERT_EQ(trace::AsTraced(err)->Lines().size(), 2u);
  EXPECT_NE(trace::AsTraced(err)->Lines()[1].find("AddMailboxRename"), std::string::npos);
  EXPECT_FALSE(IsMailboxRenaming("new@x.org"));
  EXPECT_TRUE(IsMailboxRenaming("kept@x.org"));
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(ClusterStatusTest, FailedSaveIsReturnedAsIsAndTheCacheKeepsTheMark) {
  const Error saveErr = NewError("write failed");
  store->SetFault([&](std::string_view op, std::string_view) {
    return op == "SetRenamingProcesses" ? saveErr : Error();
  });
  EXPECT_EQ(ErrorOf(AddMailboxRename(ctx, "a@x.org")), saveErr);  // untraced, the same error
  EXPECT_TRUE(IsMailboxRenaming("a@x.org"));
  store->SetFault(nullptr);
  // A refresh replaces the whole cache with the store's document, so a mark that was never saved
  // disappears here.
  ASSERT_TRUE(RefreshClusterStatus(ctx));  // the store never got it
  EXPECT_FALSE(IsMailboxRenaming("a@x.org"));
}

TEST_F(ClusterStatusTest, ResetTimeGoesToTheActiveStoreAndNotToTheCache) {
  ASSERT_TRUE(SetMultiStorageResetTime(ctx, "a.org"));
  EXPECT_TRUE(CachedClusterStatus().DomainMultiStorageResetTime.empty());
  EXPECT_TRUE(nlohmann::json::parse(store->ClusterStatusText())["domain_multistorage_reset_time"]
                  .contains("a.org"));
  // The time was written to the store alone, so the cache shows it only once the document is read
  // again.
  ASSERT_TRUE(RefreshClusterStatus(ctx));
  EXPECT_TRUE(CachedClusterStatus().DomainMultiStorageResetTime.contains("a.org"));
}

TEST_F(ClusterStatusTest, WithoutAStoreEverythingWorksOnTheCache) {
  ScopedActive none(nullptr);
  const Time fixed = Time::FromUnix(1'700'000'000);
  SetClock([&] { return fixed; });
  EXPECT_TRUE(RefreshClusterStatus(ctx));
  EXPECT_TRUE(SetMultiStorageResetTime(ctx, "Mixed.Org"));
  EXPECT_TRUE(AddMailboxRename(ctx, "Solo@x.org"));
  // The clock function holds a reference to the local `fixed`, so it is taken away before the test
  // returns.
  SetClock(nullptr);
  // The domain key keeps the case it was given, unlike mailbox addresses, which are lower-cased.
  EXPECT_EQ(CachedClusterStatus().DomainMultiStorageResetTime.at("Mixed.Org"), fixed);
  EXPECT_TRUE(IsMailboxRenaming("solo@x.org"));
  EXPECT_TRUE(RemoveMailboxRename(ctx, "solo@X.org"));
  EXPECT_FALSE(IsMailboxRenaming("solo@x.org"));
  EXPECT_TRUE(store->Calls().empty());
}

}  // namespace
}  // namespace vesk::plugins::settingsdb
