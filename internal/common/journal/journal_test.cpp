/*
 * Checks what reaches each log target: entries passed to an installed writer, text captured from
 * standard output, or nothing. Settings and writer are global to the process, so the JournalTest
 * fixture saves the settings, installs a writer that records into sent_, and undoes both after
 * each test. A test picks its target with Configure, logs, and then compares sent_ or the captured
 * text.
 */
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
    // The installed writer holds a pointer to this fixture, so it must be removed before the
    // fixture is destroyed.
    SetJournalWriter(nullptr);
    Configure(saved_);
  }

  // What one call writes to standard output.
  template <typename Fn>
  std::string Stdout(Fn fn) {
    // Calls must not nest, since gtest allows a single capture of standard output at a time.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }

  Settings saved_;
  // Priority and full text of the entries sent to target 0, in call order.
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
      {4, "[DEBUG] line one\\nline two"},
  };
  EXPECT_EQ(sent_, want);
}

TEST_F(JournalTest, TargetOneWritesLinesToStandardOutput) {
  Configure({.targetType = 1});
  EXPECT_EQ(Stdout([] { SMTPSessionWarn("42", "x"); }), "[SMTP session SID=42] x\n");
  EXPECT_EQ(Stdout([] { IMAPSessionInfo("7", "hello"); }), "[IMAP session SID=7] hello\n");
  // An int goes through the template overload, which formats it before logging.
  EXPECT_EQ(Stdout([] { log(6, "P", 12); }), "[P] 12\n");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(JournalTest, DebugIsGatedByTheConfiguration) {
  Configure({.targetType = 1, .debug = false});
  EXPECT_EQ(Stdout([] { Debug(trace::Error("boom")); }), "");
  Configure({.targetType = 1, .debug = true});
  // Kept in a variable because the expected line is built from this error's own text, trace
  // included.
  const Error err = trace::Error("boom");
  // The trace lines stay in the one line, their breaks escaped.
  EXPECT_EQ(Stdout([&] { Debug(err); }), "[DEBUG] " + EscapeControls(err.Message()) + "\n");
  // Makes sure that the text really holds a line break before its trace; without one, the
  // comparison above would prove nothing about escaping.
  EXPECT_NE(err.Message().find("\nTRACE"), std::string::npos);
  EXPECT_NE(EscapeControls(err.Message()).find("\\nTRACE"), std::string::npos);
}

TEST(EscapeControlsTest, EveryControlCharacterIsEscapedOnce) {
  // The explicit length 7 in the NUL case keeps the bytes after the NUL, where a plain literal
  // would end.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text, \\n and all", "plain text, \\n and all"},  // a backslash stays as it is
      {"a\r\nFAKE LINE", "a\\r\\nFAKE LINE"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"c1 \xC2\x9B csi, \xC2\x85 nel", "c1 \\u009b csi, \\u0085 nel"},
      {"\xC3\xA9t\xC3\xA9 \xC2\xA0", "\xC3\xA9t\xC3\xA9 \xC2\xA0"},  // letters and a no-break space stay
      {"\xFF\xC2", "\xFF\xC2"},  // bytes that are no UTF-8 are no controls either
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

// A message, a prefix or an error holding line breaks still writes one line: a client's text can
// never start a line of its own.
TEST_F(JournalTest, EveryTargetWritesOneLinePerCall) {
  Configure({.targetType = 1, .debug = true});
  // The session id holds a break as well, which shows that the prefix is escaped like the message.
  EXPECT_EQ(Stdout([] { IMAPSessionWarn("1\n[Security] x", "Username: a\r\nFAKE LINE"); }),
            "[IMAP session SID=1\\n[Security] x] Username: a\\r\\nFAKE LINE\n");
  EXPECT_EQ(Stdout([] { Debug(NewError("first\nsecond")); }), "[DEBUG] first\\nsecond\n");
  EXPECT_EQ(Stdout([] { log(6, "P", std::string_view("\x1b]0;title\x07")); }), "[P] \\x1b]0;title\\x07\n");
  Configure({.targetType = 0});
  SMTPSessionInfo("2", "Username: a\r\nFAKE LINE");
  // The earlier lines of this test went to standard output, so this is the first recorded entry.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, "[SMTP session SID=2] Username: a\\r\\nFAKE LINE");
}

TEST_F(JournalTest, OtherTargetsDropEverything) {
  // Debug is on, so its line is dropped by the target and not by the debug setting.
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
