/*
 * Checks the job records' JSON in both directions and the checked decoding of a deletion task. The
 * round-trip tests compare exact text, so member order and the spelling of nulls, numbers and
 * times are pinned too. The Unmarshal test is table driven: each case gives the input, whether it
 * is accepted, and the record left behind, because members that decoded stay set even when the
 * call fails.
 */
#include "internal/common/records/jobs.hpp"

#include <gtest/gtest.h>

#include "internal/common/records/json_util_test.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::records {
namespace {

namespace trace = common::trace;
using common::timeutil::Time;

TEST(JobsJson, MailsPermDeletionInfo) {
  MailsPermDeletionInfo info;
  info.Condition = RuleConditionStruct{
      "and", std::vector<std::vector<std::string>>{{"date", "=", "2024-05-01"}}};
  info.OnlyFind = true;
  info.Active = true;
  info.Count = 12;
  info.Percent = 50;
  // 1714563000 is 11:30:00 UTC on 2024-05-01; the offset of 7200 seconds shows it as
  // 13:30:00+02:00, and 250000000 nanoseconds print as .25 without trailing zeros.
  info.LastUpdate = Time::FromUnix(1714563000, 250000000, 7200);
  ExpectJsonRoundTrip(info, R"({"Condition":{"Op":"and","Conditions":[["date","=","2024-05-01"]]},)"
                            R"("OnlyFind":true,"Active":true,"Count":12,"Percent":50,"Error":"",)"
                            R"("LastUpdate":"2024-05-01T13:30:00.25+02:00"})");
  ExpectJsonRoundTrip(MailsPermDeletionInfo{},
                      R"({"Condition":{"Op":"","Conditions":null},"OnlyFind":false,"Active":false,)"
                      R"("Count":0,"Percent":0,"Error":"","LastUpdate":"0001-01-01T00:00:00Z"})");
}

TEST(JobsJson, DeleteMessagesTask) {
  // The second id is the largest uint64_t, which a path through int64_t or double would reject or
  // round.
  ExpectJsonRoundTrip(DeleteMessagesTask{"INBOX", "a@example.com", true,
                                         std::vector<uint64_t>{3, 18446744073709551615u}},
                      R"({"Folder":"INBOX","Email":"a@example.com","MoveToRecovery":true,)"
                      R"("MessagesIds":[3,18446744073709551615]})");
  ExpectJsonRoundTrip(
      DeleteMessagesTask{"INBOX", "a@example.com", false, std::nullopt},
      R"({"Folder":"INBOX","Email":"a@example.com","MoveToRecovery":false,"MessagesIds":null})");
}

TEST(DeleteMessagesTaskUnmarshal, Cases) {
  struct Case {
    std::string data;
    bool ok;
    DeleteMessagesTask want;  // the record after the call, also on failure
  };
  // The case with Email 5 fails because the number is dropped, which leaves Email empty for the
  // check after decoding.
  const std::vector<Case> cases = {
      {R"({"Folder":"Trash","Email":"a@example.com"})",
       true,
       {"Trash", "a@example.com", false, std::nullopt}},
      {R"({"Folder":"Trash","Email":"a@example.com","MoveToRecovery":true,"MessagesIds":[]})",
       true,
       {"Trash", "a@example.com", true, std::vector<uint64_t>{}}},
      // A member of the wrong type is dropped; the others still count.
      {R"({"Folder":"Trash","Email":"a@example.com","MessagesIds":"1,2"})",
       true,
       {"Trash", "a@example.com", false, std::nullopt}},
      {R"({"Folder":"Trash","Email":5,"MessagesIds":[1,2]})",
       false,
       {"Trash", "", false, std::vector<uint64_t>{1, 2}}},
      {R"({"Email":"a@example.com","MessagesIds":[7]})",
       false,
       {"", "a@example.com", false, std::vector<uint64_t>{7}}},
      {"not json {", false, {}},
      {R"(["Folder","Email"])", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    DeleteMessagesTask task;
    auto st = task.Unmarshal(c.data);
    EXPECT_EQ(bool(st), c.ok);
    EXPECT_EQ(task, c.want);
    if (!c.ok) {
      // Stops the test here if the call succeeded, since the lines below read the error.
      ASSERT_FALSE(st);
      EXPECT_TRUE(trace::IsTracedError(st.error()));
      EXPECT_EQ(trace::UnTrace(st.error()).Message(), "invalid task data: " + c.data);
    }
  }
}

}  // namespace
}  // namespace vesk::common::records
