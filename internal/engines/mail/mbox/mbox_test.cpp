/*
 * Opens mailbox views on the fake storage and checks their contents, then makes the opening steps
 * fail one after another and checks which error comes back.
 */
#include "internal/engines/mail/mbox/mbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engines/auth/login_fixture_test.hpp"

namespace vesk::engines::mail::mbox {
namespace {

using testsupport::fakeplugins::Folder;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The login fixture binds "example.com" to the fake storage.
class NewMBoxTest : public auth::testing::LoginTest {};

TEST_F(NewMBoxTest, TheViewHoldsTheInboxSubscriptionsAndSeparator) {
  ASSERT_TRUE(store->SetString(ctx, "IMAPPathSep", "/"));
  storage->Subscriptions("example.com", "ann")->names = {"Sent", "Lists/Go"};
  // The leading space and the capitals show the difference between the parts: Email() returns the
  // text as given, while Lp and Dom come out trimmed and lower-cased.
  auto m = NewMBox(ctx, " Ann@Example.COM");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Email(), " Ann@Example.COM");
  EXPECT_EQ((*m)->Lp, "ann");
  EXPECT_EQ((*m)->Dom, "example.com");
  EXPECT_EQ((*m)->PathSep(), "/");
  EXPECT_EQ((*m)->Selected, nullptr);
  // The cast to the fake's folder type reveals which domain and local part the storage was asked
  // for.
  const auto* inbox = dynamic_cast<Folder*>((*m)->Inbox.get());
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->Domain(), "example.com");
  EXPECT_EQ(inbox->LocalPart(), "ann");
  EXPECT_THAT(*(*m)->Subscription().Subscribed(ctx), ElementsAre("Sent", "Lists/Go"));
}

TEST_F(NewMBoxTest, AnUnsetSeparatorIsEmpty) {
  auto m = NewMBox(ctx, "ann@example.com");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->PathSep(), "");
}

TEST_F(NewMBoxTest, FailuresOfEachStepAreTraced) {
  // Without "@" the domain is empty, hence the empty quotes in the message.
  auto noAt = NewMBox(ctx, "ann");
  ASSERT_FALSE(noAt);
  EXPECT_THAT(noAt.error().Message(),
              StartsWith("No mailstorage for this domain ``. Existing domains: example.com, other.org"));

  // The first error belongs to the INBOX and the second to the subscriptions; an empty Error lets
  // that step succeed.
  storage->SetInboxErrors(Error(), NewError("no subscriptions"));
  auto sub = NewMBox(ctx, "ann@example.com");
  ASSERT_FALSE(sub);
  EXPECT_THAT(sub.error().Message(), StartsWith("no subscriptions \n\nTRACE:"));

  storage->SetInboxErrors(NewError("no inbox"));
  auto inbox = NewMBox(ctx, "ann@example.com");
  ASSERT_FALSE(inbox);
  EXPECT_THAT(inbox.error().Message(), StartsWith("no inbox \n\nTRACE:"));

  // Clears the INBOX error, since otherwise the separator would never be read.
  storage->SetInboxErrors(Error());
  // Fails this one setting only, so the earlier steps still read theirs.
  store->SetFault([](std::string_view op, std::string_view key) {
    return op == "GetString" && key == "IMAPPathSep" ? NewError("sep unreadable") : Error();
  });
  auto sep = NewMBox(ctx, "ann@example.com");
  ASSERT_FALSE(sep);
  EXPECT_THAT(sep.error().Message(), StartsWith("sep unreadable \n\nTRACE:"));
}

}  // namespace
}  // namespace vesk::engines::mail::mbox
