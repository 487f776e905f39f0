/*
 * Turns a domain and a local part into the directory of the mailbox's INBOX. InboxDir runs the
 * whole path: CheckNames, then ReadDomainDirs for the domain's settings, then DomainDirs::Inbox to
 * form the path. The steps can also be used apart, and then the caller has to check the names
 * itself, since the later steps here do not.
 */
#include "internal/plugins/mailstorage/maildir/mailbox_paths.hpp"

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/mailbox_dirs.hpp"
#include "internal/plugins/mailstorage/maildir/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;

// Stops at the first bad name, so the error names just that one; an empty list passes.
Status CheckNames(std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (!tools::IsPathElement(name)) {
      return Fail(trace::Errorf("invalid name {}", common::format::Quote(name)));
    }
  }
  return {};
}

Result<std::string> ReadMailDirRoot(const Context& ctx, std::string_view domain) {
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  std::string root = s.String("MailDirRoot");
  // The read itself returns a plain string, so a failure shows only in Err(), and `root` must not
  // be used before this test.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return root;
}

Result<DomainDirs> ReadDomainDirs(const Context& ctx, std::string_view domain) {
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  DomainDirs dirs{.mailDirRoot = s.String("MailDirRoot"), .inboxFormat = s.String("MaildirInboxPath")};
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return dirs;
}

// Works from the two stored strings alone, so one ReadDomainDirs can serve many mailboxes of the
// domain.
Result<std::string> DomainDirs::Inbox(std::string_view domain, std::string_view localPart) const {
  auto path = mbox::InboxPath(mailDirRoot, inboxFormat, domain, localPart);
  if (!path) return Fail(trace::Trace(path.error()));
  return path;
}

Result<std::string> InboxDir(const Context& ctx, std::string_view domain, std::string_view localPart) {
  // Comes first so that a bad name fails before the settings are read.
  if (auto st = CheckNames({domain, localPart}); !st) return Fail(st.error());
  auto dirs = ReadDomainDirs(ctx, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  auto path = dirs->Inbox(domain, localPart);
  if (!path) return Fail(trace::Trace(path.error()));
  return path;
}

}  // namespace vesk::plugins::mailstorage::maildir
