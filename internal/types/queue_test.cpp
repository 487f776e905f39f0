/*
 * Pins the JSON text of the delivery hints and the relay host, key order included, and how an
 * optional MessageMeta reads from null and from an empty object.
 */
#include "internal/types/queue.hpp"

#include <gtest/gtest.h>

#include "internal/common/records/json_util_test.hpp"

namespace vesk::types {
namespace {

using common::records::ExpectJsonRoundTrip;

TEST(QueueJson, IsReplyOnlyWhenTrueAndThenFirst) {
  // IsReply is false, so the text has no "is_reply", while the empty ModeratedMsgSender is still
  // written.
  ExpectJsonRoundTrip(
      MessageMeta{false, "relay.example.com", "", true},
      R"({"SmartHost":"relay.example.com","ModeratedMsgSender":"","IsCalendarSender":true})");
  ExpectJsonRoundTrip(MessageMeta{true, "", "mod@example.com", false},
                      R"({"is_reply":true,"SmartHost":"","ModeratedMsgSender":"mod@example.com",)"
                      R"("IsCalendarSender":false})");
}

TEST(QueueJson, StoredNullMetaReadsAsNoMeta) {
  auto none = ParseJson<std::optional<MessageMeta>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // An empty object is a present value with default members, unlike null, which gives an empty
  // optional.
  auto some = ParseJson<std::optional<MessageMeta>>("{}");
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, MessageMeta{});
  EXPECT_EQ(ToJsonText(std::optional<MessageMeta>()), "null");
}

TEST(QueueJson, SmartHost) {
  ExpectJsonRoundTrip(SmartHost{"smtp.example.com", 587, "u", "p@ss"},
                      R"({"Host":"smtp.example.com","Port":587,"User":"u","Pass":"p@ss"})");
}

}  // namespace
}  // namespace vesk::types
