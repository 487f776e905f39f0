// Where a mailbox lives below a domain's MailDirRoot, its archive marker, and the count of a
// domain's active and archived mailboxes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// The marker file in the INBOX directory of an archived mailbox; its content is never read.
inline constexpr std::string_view archivedFileName = "archived.file";

// The INBOX directory of a mailbox: `mailDirRoot` joined with `inboxFormat` (MaildirInboxPath)
// whose two "%s" take the domain and then the local part. The two are put in as they are, so a
// "%" in either stays text; a format without exactly two "%s" (a domain never configured) fails
// with the traced "unknown mail domain <domain>".
Result<std::string> InboxPath(std::string_view mailDirRoot, std::string_view inboxFormat, std::string_view domain,
                              std::string_view localPart);

// Whether the mailbox of INBOX directory `inboxDir` is archived: its marker can be examined. A
// missing marker, or a missing directory, is false without error; any other failure traced.
Result<bool> GetArchived(const Context& ctx, const std::string& inboxDir);

// Creates the empty marker (mode 0666 before the file-creation mask) or removes it; nothing
// when it is already as wanted. Failures traced.
Status SetArchived(const Context& ctx, const std::string& inboxDir, bool archived);

// The names of the directories in the domain directory `dir` (its mailboxes), in byte order.
// Symbolic links and other entries are left out. A failed listing is the traced system error.
Result<std::vector<std::string>> MailboxDirs(const std::string& dir);

struct MboxCounts {
  uint64_t count = 0;     // active mailboxes
  uint64_t archived = 0;  // archived mailboxes
  friend bool operator==(const MboxCounts&, const MboxCounts&) = default;
};

// Counts the mailboxes of `domain` under the plug-in's settings `root`: every directory in
// MailDirRoot/domain is one mailbox, archived when its INBOX directory holds the marker, active
// otherwise (also without an INBOX directory). Other entries are skipped. The first failure (a
// settings read, a domain directory that cannot be listed, a marker test) ends it, traced.
Result<MboxCounts> MboxCount(const Context& ctx, std::string_view root, std::string_view domain);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
