// A Maildir-storage domain's settings as the plug-in and the folder code read them: the record
// MaildirParams, the special-folder names and the relay host.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/records.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::mailstorage::maildir::tools {

// The roles of the special folders, in the order their settings are read and written; each role
// is also the name of its setting and its key in IMAPDefaultFolders.
inline constexpr std::array<std::string_view, 5> kFolderRoles = {"Archive", "Drafts", "Junk",
                                                                 "Sent", "Trash"};

// The INBOX directory of a mailbox below MailDirRoot: the domain, the local part, ".maildir".
inline constexpr std::string_view kInboxPathFormat = "%s/%s/.maildir";

// Whether a domain, local part or folder name stays one entry directly inside its directory: not
// empty, not "." or "..", and holding neither "/" nor NUL. Every name taken from a caller passes
// here before it becomes part of a path.
constexpr bool IsPathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The domain's record; the traced "unknown domain" when "<root>|mailDomains" does not hold it.
// MaildirInboxPath is left empty and a stored threshold of 0 reads as 90. The first failed read
// ends it with its error; no partial record is returned.
Result<MaildirParams> GetSettings(const Context& ctx, std::string_view root,
                                  std::string_view domain);

// The display names of the five special folders by role (empty when unset). No list test.
Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, std::string_view root,
                                                      std::string_view domain);

// The domain's relay host, none when "SmartHost|Host" is empty. No list test.
Result<std::optional<types::SmartHost>> BuildSmartHost(const Context& ctx, std::string_view root,
                                                       std::string_view domain);

}  // namespace vesk::plugins::mailstorage::maildir::tools
