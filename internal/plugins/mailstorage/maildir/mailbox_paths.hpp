// Where the plug-in's mailbox operations work: the checks of the names callers give and the
// directories formed from a domain's settings. Internal to the plug-in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::maildir {

// The traced "invalid name <quoted name>" for the first name that is not a single path entry
// (empty, ".", "..", holding "/" or NUL). Called before any file-system step.
Status CheckNames(std::initializer_list<std::string_view> names);

// The domain's MailDirRoot, read without the domain-list test.
Result<std::string> ReadMailDirRoot(const Context& ctx, std::string_view domain);

// The domain's MailDirRoot and INBOX format, read without the domain-list test.
struct DomainDirs {
  std::string mailDirRoot;
  std::string inboxFormat;

  // The INBOX directory of the mailbox `localPart`; the traced "unknown mail domain <domain>"
  // when the format is not the stored one's kind (a domain never configured).
  Result<std::string> Inbox(std::string_view domain, std::string_view localPart) const;
};
Result<DomainDirs> ReadDomainDirs(const Context& ctx, std::string_view domain);

// The INBOX directory of `localPart` in `domain` (the names checked first), without the list test.
Result<std::string> InboxDir(const Context& ctx, std::string_view domain, std::string_view localPart);

}  // namespace vesk::plugins::mailstorage::maildir
