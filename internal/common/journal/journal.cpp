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
JournalWriter& Writer() {
  static JournalWriter writer;
  return writer;
}

void SendToJournal(int priority, const std::string& message) {
  JournalWriter writer;
  {
    std::lock_guard lock(writerMu);
    writer = Writer();
  }
  if (writer) {
    writer(priority, message);
    return;
  }
  // One entry per line of the system, multi-line messages included; failures are dropped.
  sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, nullptr);
}

}  // namespace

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
      SendToJournal(priority, fmt::format("[{}] {}", prefix, message));
      return;
    case 1: {
      // One write per line so lines of different tasks never interleave.
      const std::string line = fmt::format("[{}] {}\n", prefix, message);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
    default:
      return;
  }
}

void log(int priority, std::string_view prefix, const Error& message) {
  log(priority, prefix, std::string_view(message.Message()));
}

void Debug(std::string_view message) {
  if (debugOn.load()) log(4, "DEBUG", message);
}

void Debug(const Error& message) {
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
