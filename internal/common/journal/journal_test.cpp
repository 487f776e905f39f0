#include "internal/common/journal/journal.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::journal {
namespace {

class JournalTest : public testing::Test {
protected:
  void SetUp() override {
    saved_ = Current();
    SetJournalWriter([this](int prio, const std::string& msg) { sent_.emplace_back(prio, msg); });
  }
  void TearDown() override {
    SetJournalWriter(nullptr);
    Configure(saved_);
  }

  // What one call writes to standard output.
  template <typename Fn>
  std::string Stdout(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }

  Settings saved_;
  std::vector<std::pair<int, std::string>> sent_;
};

TEST_F(JournalTest, TargetZeroSendsOneEntryWithItsPriority) {
  Configure({.targetType = 0, .debug = true});
  const std::string out = Stdout([] {
    SecurityWarn("Client IP 1.2.3.4 banned.");
    MailsPermDeletionInfo("Deleted 3 mails via filter: x");
    Debug("line one\nline two");
  });
  EXPECT_EQ(out, "");
  const std::vector<std::pair<int, std::string>> want = {
      {4, "[Security] Client IP 1.2.3.4 banned."},
      {6, "[Mails permament deletion] Deleted 3 mails via filter: x"},
      {4, "[DEBUG] line one\nline two"},
  };
  EXPECT_EQ(sent_, want);
}

TEST_F(JournalTest, TargetOneWritesLinesToStandardOutput) {
  Configure({.targetType = 1});
  EXPECT_EQ(Stdout([] { SMTPSessionWarn("42", "x"); }), "[SMTP session SID=42] x\n");
  EXPECT_EQ(Stdout([] { IMAPSessionInfo("7", "hello"); }), "[IMAP session SID=7] hello\n");
  EXPECT_EQ(Stdout([] { log(6, "P", 12); }), "[P] 12\n");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(JournalTest, DebugIsGatedByTheConfiguration) {
  Configure({.targetType = 1, .debug = false});
  EXPECT_EQ(Stdout([] { Debug(trace::Error("boom")); }), "");
  Configure({.targetType = 1, .debug = true});
  const Error err = trace::Error("boom");
  EXPECT_EQ(Stdout([&] { Debug(err); }), "[DEBUG] " + err.Message() + "\n");
  EXPECT_NE(err.Message().find("TRACE"), std::string::npos);
}

TEST_F(JournalTest, OtherTargetsDropEverything) {
  Configure({.targetType = 2, .debug = true});
  EXPECT_EQ(Stdout([] {
              Debug("x");
              SecurityWarn("y");
              SMTPSessionInfo("1", "z");
            }),
            "");
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace vesk::common::journal
