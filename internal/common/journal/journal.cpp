/*
 * Turns each log call into one escaped "[prefix] message" line and passes it to the target that
 * the current settings select. The named functions fix a priority and a prefix, and they all end
 * in the string overload of log, which does the escaping and the choice of target. The settings
 * live in atomics and the replaceable journal writer behind a mutex, so both can change while
 * other threads log.
 */
#include "internal/common/journal/journal.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <systemd/sd-journal.h>

namespace vesk::common::journal {

namespace {

std::atomic<int64_t> targetType{0};
std::atomic<bool> debugOn{false};

std::mutex writerMu;
// Created on first use, so it does not depend on the initialization order of globals. Hold
// writerMu while using the reference.
JournalWriter& Writer() {
  static JournalWriter writer;
  return writer;
}

void SendToJournal(int priority, const std::string& message) {
  // The writer is copied under the lock but called after its release, so a writer that logs or
  // replaces itself does not deadlock. A call already under way may still use the old writer after
  // SetJournalWriter returns.
  JournalWriter writer;
  {
    std::lock_guard lock(writerMu);
    writer = Writer();
  }
  if (writer) {
    writer(priority, message);
    return;
  }
  // One entry per line of the system; failures are dropped.
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, nullptr);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: C1 controls, which some terminals obey as escape sequences.
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 0xF];
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  return out;
}

void Configure(Settings settings) {
  targetType.store(settings.targetType);
  debugOn.store(settings.debug);
}

Settings Current() { return {targetType.load(), debugOn.load()}; }

void SetJournalWriter(JournalWriter writer) {
  std::lock_guard lock(writerMu);
  Writer() = std::move(writer);
}

void log(int priority, std::string_view prefix, std::string_view message) {
  switch (targetType.load()) {
    case 0:
      SendToJournal(priority, fmt::format("[{}] {}", EscapeControls(prefix), EscapeControls(message)));
      return;
    case 1: {
      // One write per line so lines of different tasks never interleave.
      const std::string line = fmt::format("[{}] {}\n", EscapeControls(prefix), EscapeControls(message));
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
    default:
      return;
  }
}

void log(int priority, std::string_view prefix, const Error& message) {
  // The conversion to string_view selects the overload that escapes and writes; the temporary text
  // lives until that call returns.
  log(priority, prefix, std::string_view(message.Message()));
}

// Priority 4 is the syslog level for warnings, so filtering the journal by level does not separate
// these lines from real warnings.
void Debug(std::string_view message) {
  if (debugOn.load()) log(4, "DEBUG", message);
}

void Debug(const Error& message) {
  // The setting is tested before the error's text is built, so a disabled call stays cheap.
  if (debugOn.load()) log(4, "DEBUG", message);
}

void SecurityWarn(std::string_view message) { log(4, "Security", message); }

void MailsPermDeletionInfo(std::string_view message) {
  log(6, "Mails permament deletion", message);
}

void SMTPSessionInfo(std::string_view sid, std::string_view message) {
  log(6, fmt::format("SMTP session SID={}", sid), message);
}

void SMTPSessionWarn(std::string_view sid, std::string_view message) {
  log(4, fmt::format("SMTP session SID={}", sid), message);
}

void IMAPSessionInfo(std::string_view sid, std::string_view message) {
  log(6, fmt::format("IMAP session SID={}", sid), message);
}

void IMAPSessionWarn(std::string_view sid, std::string_view message) {
  log(4, fmt::format("IMAP session SID={}", sid), message);
}

}  // namespace vesk::common::journal
