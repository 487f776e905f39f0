// Mailbox administration of the Maildir storage: the INBOX, the listing of a domain's mailboxes,
// deleting and renaming mailboxes and domains, the archive marker and the mailbox counts.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/maildir/mailbox_paths.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/mailbox_dirs.hpp"
#include "internal/plugins/mailstorage/maildir/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

namespace {

// The entries [begin, end) of `total` matches that the page shows: every match for a page number
// or size of 0 or less, none past the end.
std::pair<int64_t, int64_t> pageBounds(const types::Pagination& page, int64_t total) {
  // An empty result also leaves here, as the range {0, 0}.
  if (page.PageNum <= 0 || page.PageSize <= 0 || total == 0) return {0, total};
  // Compared before multiplying, so that a huge page number cannot overflow.
  const int64_t begin =
      page.PageNum - 1 > total / page.PageSize ? total : std::min(total, page.PageSize * (page.PageNum - 1));
  // Adding the smaller of page size and remainder keeps the sum within total, even for a huge page
  // size. With 5 matches, page 3 of size 2 begins at min(5, 4) = 4 and ends at 4 + min(2, 1) = 5;
  // page 4 begins and ends at 5.
  return {begin, begin + std::min(page.PageSize, total - begin)};
}

}  // namespace

Result<std::unique_ptr<types::ImapFolder>> maildirStorage::GetInbox(const Context& ctx,
                                                                    std::string_view domain,
                                                                    std::string_view localPart) {
  // Both names become path elements, so they are checked before they are used. CheckNames gives an
  // error that is already traced, so it is returned as it is, here and in the methods below.
  if (auto st = CheckNames({domain, localPart}); !st) return Fail(st.error());
  if (!tools::DomainList(sdbPluginRoot).Contains(ctx, domain)) {
    return Fail(trace::Errorf("unknown mail domain {}", domain));
  }
  auto path = InboxDir(ctx, domain, localPart);
  if (!path) return Fail(trace::Trace(path.error()));
  auto inbox = mbox::GetInbox(ctx, sdbPluginRoot, *path, domain);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  // Ownership passes to the caller, who sees the folder through the general interface and has to
  // close it.
  return std::unique_ptr<types::ImapFolder>(std::move(*inbox));
}

Result<Page<types::Mbox>> maildirStorage::GetMailboxes(const Context& ctx, std::string_view domain,
                                                       std::string_view,
                                                       const types::Pagination& page) {
  if (auto st = CheckNames({domain}); !st) return Fail(st.error());
  // The domain's directory settings are read once and reused for the INBOX path of each mailbox
  // shown.
  auto dirs = ReadDomainDirs(ctx, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  auto names = mbox::MailboxDirs(JoinPath(dirs->mailDirRoot, domain));
  if (!names) return Fail(trace::Trace(names.error()));

  // The search text is lower-cased and the directory names are not: "CAR" finds "carol@...", but
  // "ALI" does not find "Alice@...". The match is made on the full address, so it may span the
  // "@".
  const std::string search = common::helpers::unicode::ToLower(page.Search);
  std::vector<std::string> matches;  // directory names
  for (auto& name : *names) {
    const std::string address = name + "@" + std::string(domain);
    if (search.empty() || address.find(search) != std::string::npos) matches.push_back(std::move(name));
  }
  // Counted before the page is cut out, so the caller can work out the number of pages from it.
  const auto total = static_cast<int64_t>(matches.size());
  const auto [begin, end] = pageBounds(page, total);

  std::vector<types::Mbox> out;
  // Archive markers are looked up for the shown entries alone, so a small page of a large domain
  // stays cheap. One failed lookup fails the whole listing.
  for (int64_t i = begin; i < end; ++i) {
    const std::string& name = matches[static_cast<size_t>(i)];
    // The marker is looked for in the listed directory itself, whatever the case of its name.
    auto inbox = dirs->Inbox(domain, name);
    if (!inbox) return Fail(trace::Trace(inbox.error()));
    auto archived = mbox::GetArchived(ctx, *inbox);
    if (!archived) return Fail(trace::Trace(archived.error()));
    types::Mbox& mbox = out.emplace_back();
    mbox.Email = name + "@" + std::string(domain);
    mbox.Archived = *archived;
  }
  return Page<types::Mbox>{std::move(out), total};
}

Status maildirStorage::DeleteMailbox(const Context& ctx, std::string_view domain,
                                     std::string_view address) {
  auto root = ReadMailDirRoot(ctx, domain);
  if (!root) return Fail(trace::Trace(root.error()));
  // The local part ends at the first "@", so "carol@x@y" names "carol"; the domain is taken from
  // the parameter, not from the address. Nothing is trimmed or lower-cased here, unlike in
  // RenameMailbox.
  const auto at = address.find('@');
  const std::string_view local = address.substr(0, at);
  // Guards the recursive removal below. An empty local part would name the domain's own directory
  // and ".." the mail root, so either would take far more than one mailbox.
  if (at == std::string_view::npos || !tools::IsPathElement(local) || !tools::IsPathElement(domain)) {
    return Fail(trace::Errorf("invalid email: {}", address));
  }
  const std::string dir = JoinPath(JoinPath(*root, domain), local);
  std::error_code ec;
  // Links are removed, never followed.
  std::filesystem::remove_all(dir, ec);
  // A directory that does not exist is no error for remove_all, so deleting an unknown mailbox
  // succeeds.
  if (ec) return Fail(trace::Trace(OsError("remove", dir, ec.value())));
  return {};
}

Status maildirStorage::RenameMailbox(const Context& ctx, std::string_view domain,
                                     std::string_view address, std::string_view newAddress) {
  // SplitEmail trims and lower-cases. The domain parts of both addresses are dropped, so the
  // mailbox stays within `domain`.
  const std::string from = common::util::tools::SplitEmail(address).local;
  const std::string to = common::util::tools::SplitEmail(newAddress).local;
  // Checked after the split, so that the strings tested are the very ones that go into the paths.
  if (auto st = CheckNames({domain, from, to}); !st) return Fail(st.error());
  auto root = ReadMailDirRoot(ctx, domain);
  if (!root) return Fail(trace::Trace(root.error()));
  const std::string domainDir = JoinPath(*root, domain);
  const std::string fromDir = JoinPath(domainDir, from);
  const std::string toDir = JoinPath(domainDir, to);
  // POSIX rename does not merge directories: if the new name is a directory with entries, the call
  // fails and both mailboxes stay as they were.
  if (std::rename(fromDir.c_str(), toDir.c_str()) != 0) {
    return Fail(OsError("rename", fromDir + " " + toDir, errno));
  }
  return {};
}

Status maildirStorage::RenameDomain(const Context& ctx, std::string_view oldDomain,
                                    std::string_view newDomain, const RenameFinish& finish) {
  if (auto st = CheckNames({oldDomain, newDomain}); !st) return Fail(st.error());
  // The root comes from the old domain's settings and serves for both paths. The settings
  // themselves are not moved here; that is left to finish.
  auto root = ReadMailDirRoot(ctx, oldDomain);
  if (!root) return Fail(trace::Trace(root.error()));
  const std::string from = JoinPath(*root, oldDomain);
  const std::string to = JoinPath(*root, newDomain);
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(trace::Trace(OsError("rename", from + " " + to, errno)));
  }
  // Reached after the directory has moved. An empty finish counts as success; a failing one gives
  // its error to the caller, and the directory keeps its new name.
  return finish ? finish() : Status{};
}

Status maildirStorage::SetMailboxArchived(const Context& ctx, std::string_view domain,
                                          std::string_view address, bool archived) {
  // No CheckNames call is needed in this method or the next, because InboxDir refuses such names
  // itself.
  auto inbox = InboxDir(ctx, domain, common::util::tools::SplitEmail(address).local);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  if (auto st = mbox::SetArchived(ctx, *inbox, archived); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<bool> maildirStorage::IsMailboxArchived(const Context& ctx, std::string_view domain,
                                               std::string_view address) {
  auto inbox = InboxDir(ctx, domain, common::util::tools::SplitEmail(address).local);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  auto archived = mbox::GetArchived(ctx, *inbox);
  if (!archived) return Fail(trace::Trace(archived.error()));
  return archived;
}

Result<MboxCount> maildirStorage::GetMboxCount(const Context& ctx, std::string_view domain) {
  if (auto st = CheckNames({domain}); !st) return Fail(st.error());
  auto counts = mbox::MboxCount(ctx, sdbPluginRoot, domain);
  if (!counts) return Fail(trace::Trace(counts.error()));
  // count leaves the archived mailboxes out: of four mailboxes with two archived, Active is 2 and
  // Archived is 2.
  return MboxCount{.Active = counts->count, .Archived = counts->archived};
}

Result<uint64_t> maildirStorage::GetDeletedMsgCount(const Context& ctx, std::string_view domain,
                                                    std::string_view localPart,
                                                    std::string_view folder) {
  // INBOX is recognized in whatever case, while other folder names are used exactly as given.
  const bool isInbox = common::helpers::unicode::ToUpper(folder) == "INBOX";
  if (!isInbox) {
    // InboxDir sees the domain and the local part alone, so the folder name has to be checked here
    // before it is joined to the path.
    if (auto st = CheckNames({folder}); !st) return Fail(st.error());
  }
  auto inbox = InboxDir(ctx, domain, localPart);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  // The caller gives the stored (modified UTF-7) name, which is the directory's name as it is.
  const std::string path =
      isInbox ? *inbox : JoinPath(*inbox, std::string(mbox::IMAPPathSep) + std::string(folder));
  // Opening makes the folder's directories if they are missing, so the count of a folder that did
  // not exist is 0 and not an error.
  auto f = mbox::NewFolder(ctx, path, folder, domain);
  if (!f) return Fail(trace::Trace(f.error()));
  // The result is held and tested after Close, so the folder is closed when counting fails too.
  auto count = (*f)->GetDeletedCount(ctx);
  (void)(*f)->Close(ctx);
  if (!count) return Fail(trace::Trace(count.error()));
  return count;
}

}  // namespace vesk::plugins::mailstorage::maildir
