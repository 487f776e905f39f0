// The system's one log sink: "[prefix] message" lines to the systemd journal ([Log] targetType 0),
// to standard output (1), or nowhere (any other value). Logging never fails its caller. The sink
// is given its settings by whoever loads the main configuration; it reads no configuration itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "internal/common/errors/error.hpp"

namespace vesk::common::journal {

// What the sink takes of the main configuration's [Log] section.
struct Settings {
  int64_t targetType = 0;  // 0: the journal, 1: standard output, any other value: nowhere
  bool debug = false;  // whether Debug writes its lines
};
// Sets the sink's settings; any thread may log meanwhile. Until the first call: target 0, no
// DEBUG lines.
void Configure(Settings settings);
Settings Current();

// Where target 0 sends an entry: the journal by default; tests replace it to see what was sent.
using JournalWriter = std::function<void(int priority, const std::string& message)>;
void SetJournalWriter(JournalWriter writer);  // null restores the systemd journal

// Writes one line "[prefix] message" with the syslog priority to the configured target. Control
// characters in the prefix and the message are written escaped (EscapeControls), so that a line
// is always one line, whatever text a client put into it; a traced error's trace lines too.
void log(int priority, std::string_view prefix, std::string_view message);
void log(int priority, std::string_view prefix, const Error& message);

template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view> &&
           !std::is_convertible_v<const T&, Error>)
void log(int priority, std::string_view prefix, const T& message) {
  log(priority, prefix, std::string_view(fmt::format("{}", message)));
}

// `text` with every control character escaped, once: "\n", "\r" and "\t" for those three,
// "\xNN" for the other C0 controls and DEL, "\u00NN" for the C1 controls (U+0080..U+009F).
// Everything else, backslashes and invalid UTF-8 included, is left as it is.
std::string EscapeControls(std::string_view text);

// Priority 4, prefix "DEBUG", only when [Log] debug is true.
void Debug(std::string_view message);
void Debug(const Error& message);

// Priority 4, prefix "Security"; always written.
void SecurityWarn(std::string_view message);
// Priority 6, prefix "Mails permament deletion"; always written.
void MailsPermDeletionInfo(std::string_view message);
// Priority 6 or 4, prefix "SMTP session SID=%s" / "IMAP session SID=%s"; always written.
void SMTPSessionInfo(std::string_view sid, std::string_view message);
void SMTPSessionWarn(std::string_view sid, std::string_view message);
void IMAPSessionInfo(std::string_view sid, std::string_view message);
void IMAPSessionWarn(std::string_view sid, std::string_view message);

}  // namespace vesk::common::journal
