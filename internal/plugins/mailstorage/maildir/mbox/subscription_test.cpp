/*
 * Tests the subscription list and the daily counters against real database files in a temporary
 * directory. The fixture puts special folder names into an in-memory settings store, which the
 * seeding then reads, and gives the directory a name full of URI characters. The subscription
 * tests close and reopen the database to show what persists and what seeding adds again. The
 * counter tests go through the free functions, open the file directly to check the row and plant
 * bad values, and finally add from many threads at once.
 */
#include "internal/plugins/mailstorage/maildir/mbox/subscription.hpp"


#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/sqlitedb/uri.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Names = std::vector<std::string>;

// Prefix of the settings keys; setFolders appends domain and role, as in
// "plugins|2|maildirStorage|example.com|Junk".
constexpr std::string_view kRoot = "plugins|2|maildirStorage";

class SubscriptionTest : public testfixture::TempDirTest {
protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A folder path that a URI would read as parameters must still name its own files.
    dir /= "in?mode=memory#x%41";
    fs::create_directories(dir);
    setFolders({{"Archive", "Архив"}, {"Drafts", "Drafts"}, {"Junk", "Junk"}, {"Sent", "Sent"}, {"Trash", ""}});
  }
  // Takes off the one path component added in SetUp, so the base class gets back the directory it
  // started with.
  void TearDown() override {
    dir = dir.parent_path();
    TempDirTest::TearDown();
  }

  void setFolders(const std::map<std::string, std::string>& names) {
    for (const auto& [role, name] : names) {
      ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|example.com|{}", kRoot, role), name));
    }
  }

  // A failed opening is reported but does not stop the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller then holds a null pointer.
  std::unique_ptr<subscription> open() {
    auto sub = newSubscription(ctx, kRoot, dir.string(), "example.com");
    EXPECT_TRUE(sub) << sub.error().Message();
    return sub ? std::move(*sub) : nullptr;
  }

  // Declared before the guard that takes it: members are built in this order and destroyed in
  // reverse.
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
};

TEST_F(SubscriptionTest, FirstOpeningSubscribesInboxAndSpecialFolders) {
  // The empty Trash setting subscribes the empty name, as the stored settings say.
  const Names seeded{"INBOX", "&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", ""};
  {
    // The first object is closed before the second opening, which must find all six names in the
    // file, the empty one included, and add none.
    auto sub = open();
    EXPECT_EQ(sub->Subscribed(ctx), seeded);
    ASSERT_TRUE(sub->Close(ctx));
  }
  auto sub = open();
  EXPECT_EQ(sub->Subscribed(ctx), seeded);
  EXPECT_TRUE(fs::exists(dir / "vesk_subscription.sqlite3"));

  ASSERT_TRUE(sub->Subscribe(ctx, "Work"));
  ASSERT_TRUE(sub->Subscribe(ctx, "Work"));
  ASSERT_TRUE(sub->Unsubscribe(ctx, "work"));  // other case: another name
  ASSERT_TRUE(sub->Unsubscribe(ctx, "Nothing"));
  EXPECT_EQ(sub->Subscribed(ctx), (Names{"INBOX", "&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", "", "Work", "Work"}));
  // One call removes both "Work" rows.
  ASSERT_TRUE(sub->Unsubscribe(ctx, "Work"));
  ASSERT_TRUE(sub->Unsubscribe(ctx, "INBOX"));
  EXPECT_EQ(sub->Subscribed(ctx), (Names{"&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", ""}));
  ASSERT_TRUE(sub->Close(ctx));
  // Reopening seeds only the missing INBOX, so it now stands last and no longer first.
  EXPECT_EQ(open()->Subscribed(ctx), (Names{"&BBAEQARFBDgEMg-", "Drafts", "Junk", "Sent", "", "INBOX"}));
}

TEST_F(SubscriptionTest, SeedingTestsAgainstWhatWasThereBefore) {
  // Archive and Drafts keep their values from SetUp. Junk and Sent now share a name, which a first
  // seeding stores twice because it compares with the names read before it began.
  setFolders({{"Junk", "Spam"}, {"Sent", "Spam"}, {"Trash", "Trash"}});
  // Two first openings at once still seed once.
  {
    // The jthreads join at the end of this block, so both openings have finished before the list
    // is checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { open(); });
  }
  // Two "Spam" rows and not four show that the second opener saw the first one's rows. This third
  // opening finds "Spam" present and adds nothing either.
  EXPECT_EQ(open()->Subscribed(ctx), (Names{"INBOX", "&BBAEQARFBDgEMg-", "Drafts", "Spam", "Spam", "Trash"}));

  store->SetFault([](std::string_view, std::string_view) { return NewError("store down"); });
  fs::remove(dir / "vesk_subscription.sqlite3");
  auto failed = newSubscription(ctx, kRoot, dir.string(), "example.com");
  ASSERT_FALSE(failed);
  // Only the start is compared, because tracing may add to the message after the original text.
  EXPECT_EQ(failed.error().Message().substr(0, 10), "store down");
}

TEST_F(SubscriptionTest, DailyCounters) {
  using enum DailySentMsgCounter;
  // No database exists yet, so this read also has to create the file, the table and the zero row.
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), Internal), 0);
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), External), 0);
  ASSERT_TRUE(IncDailySentMsgCount(ctx, dir.string(), 3, 1));
  ASSERT_TRUE(IncDailySentMsgCount(ctx, dir.string(), 2, 0));
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), Internal), 5);
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), External), 1);
  // From 5 and 1 this leads to 4 and -1: a counter is not held at zero.
  ASSERT_TRUE(IncDailySentMsgCount(ctx, dir.string(), -1, -2));
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), Internal), 4);
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), External), -1);
  ASSERT_TRUE(ResetDailySentMsgCount(ctx, dir.string()));
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), Internal), 0);
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), External), 0);

  // One row only, and a value that is not a whole number reads as 0.
  auto conn = common::sqlitedb::Conn::OpenURI(
      common::sqlitedb::FileURI((dir / "vesk_daily_sent_msg_count.sqlite3").string()).value());
  ASSERT_TRUE(conn);
  int64_t rows = 0;
  ASSERT_TRUE(conn->Exec(ctx, "select count(*) from daily_sent_msg_count", {}, [&](const auto& s) -> Status {
    rows = s.template At<int64_t>(0).value();
    return {};
  }));
  EXPECT_EQ(rows, 1);
  // SQLite keeps '12abc' as text and 2.5 as a fraction despite the integer column. Both begin with
  // digits, so a parser that accepted a partial match would return 12 and 2.
  ASSERT_TRUE(conn->Exec(ctx, "update daily_sent_msg_count set internal_count = '12abc', external_count = 2.5"));
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), Internal), 0);
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), External), 0);

  // SQLite can create a missing database file but not its directory, so the opening fails.
  auto missing = IncDailySentMsgCount(ctx, (dir / "no such inbox").string(), 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("unable to open database file"), std::string::npos);
}

// Every increase is one statement on a connection of its own: none is lost.
TEST_F(SubscriptionTest, ConcurrentIncreasesAllCount) {
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([this] {
        for (int i = 0; i < 1000; ++i) {
          auto st = IncDailySentMsgCount(ctx, dir.string(), 1, 2);
          // A failed ASSERT returns from this lambda only, ending that thread's loop; the totals
          // below would then fall short as well.
          ASSERT_TRUE(st) << st.error().Message();
        }
      });
    }
  }
  // 8 threads of 1000 calls, adding 1 and 2 each time, make 8000 and 16000.
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), DailySentMsgCounter::Internal), 8000);
  EXPECT_EQ(GetDailySentMsgCount(ctx, dir.string(), DailySentMsgCounter::External), 16000);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
