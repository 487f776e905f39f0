// The subscriptions as the INBOX object hands them out.
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

class SubscriptionTest : public FolderTest {
protected:
  // EXPECT is used because ASSERT needs a function returning void; on failure the empty list also
  // fails the caller's comparison.
  Strings subscribed(types::ImapSubscription& s) {
    auto got = s.Subscribed(ctx);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(Strings{});
  }
  // Applied to both sides of a comparison so that order does not matter; duplicates survive
  // sorting, so a name listed twice still fails.
  static Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(SubscriptionTest, OpeningSubscribesInboxAndTheSpecialFoldersThatExist) {
  if (!db) return;
  setDomain("Trash", "Корзина");
  setDomain("Sent", "Sent");  // no row: nothing to subscribe
  auto in = inbox();
  ASSERT_TRUE(in);
  const std::string trash = ToImap4Utf7("Корзина");
  // Work is the control: it exists but is not special, so the first list must lack it.
  for (const std::string& name : Strings{trash, "__RECOVERY__", "Work"}) {
    ASSERT_TRUE(in->AddFolder(ctx, name));
  }
  auto s = in->GetSubscription(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(sorted(subscribed(**s)), sorted({"INBOX", trash, "__RECOVERY__"}));

  ASSERT_TRUE((*s)->Unsubscribe(ctx, trash));
  ASSERT_TRUE((*s)->Subscribe(ctx, "Work"));
  // The repeated call succeeds, yet Work must appear only once in the list below.
  ASSERT_TRUE((*s)->Subscribe(ctx, "Work"));
  // Subscribing a missing folder succeeds too, but its name stays out of the list.
  ASSERT_TRUE((*s)->Subscribe(ctx, "NoSuchFolder"));
  EXPECT_EQ(sorted(subscribed(**s)), sorted({"INBOX", "__RECOVERY__", "Work"}));
  // Handing it out again subscribes Trash again.
  auto again = in->GetSubscription(ctx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(sorted(subscribed(**again)), sorted({"INBOX", trash, "__RECOVERY__", "Work"}));

  ASSERT_TRUE((*s)->Close(ctx));
  // After Close these operations fail with the same error, while a second Close still succeeds.
  for (const Error& err : {(*s)->Subscribed(ctx).error(), (*s)->Subscribe(ctx, "Work").error(),
                           (*s)->Unsubscribe(ctx, "Work").error()}) {
    EXPECT_EQ(Text(err), "subscription closed");
  }
  EXPECT_TRUE((*s)->Close(ctx));
}

TEST_F(SubscriptionTest, VisibleSharedFoldersAreAlwaysSubscribedOnceAndTheRootNever) {
  if (!db) return;
  auto in = inbox(bob);
  ASSERT_TRUE(in);
  auto s = in->GetSubscription(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  // Compared unsorted: INBOX comes first, then the shared folder.
  EXPECT_EQ(subscribed(**s), (Strings{"INBOX", root + ".Sales"}));
  // Unsubscribing the shared folder changes nothing, subscribing it adds no row.
  ASSERT_TRUE((*s)->Unsubscribe(ctx, root + ".Sales"));
  ASSERT_TRUE((*s)->Subscribe(ctx, root + ".Sales"));
  // One row against two listed names: the shared folder is listed without a row of its own.
  EXPECT_EQ(one(fmt::format("select count(*) from \"{}_subscription\"", bobPrefix)), "1");
  EXPECT_EQ(subscribed(**s), (Strings{"INBOX", root + ".Sales"}));

  // A folder named as the root, and a mailbox folder named as the shared one, both subscribed.
  ASSERT_TRUE(in->AddFolder(ctx, root));
  ASSERT_TRUE((*s)->Subscribe(ctx, root));
  exec(fmt::format("insert into \"{}_folder\"(name) values('{}.Sales')", bobPrefix, root));
  ASSERT_TRUE(sql::Subscribe(ctx, *pools, kDomain, bobPrefix, root + ".Sales"));
  // The one row from before, one for the root's name and one for the mailbox's own Sales folder
  // make 3, yet the list is unchanged.
  EXPECT_EQ(one(fmt::format("select count(*) from \"{}_subscription\"", bobPrefix)), "3");
  EXPECT_EQ(subscribed(**s), (Strings{"INBOX", root + ".Sales"}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
