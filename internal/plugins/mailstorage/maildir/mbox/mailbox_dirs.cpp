/*
 * Resolves mailbox paths under a domain's mail root and keeps each mailbox's archived state as the
 * presence of one marker file. MboxCount ties the pieces together: it reads the root from the
 * settings, lists the domain directory, turns each name into an INBOX path and tests that path for
 * the marker. No state is held between calls, so each answer reflects the disk at that moment.
 * SetArchived asks GetArchived first and touches the disk only when the state has to change.
 */
#include "internal/plugins/mailstorage/maildir/mbox/mailbox_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"
#include "internal/plugins/mailstorage/maildir/tools/domain_settings.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

Result<std::vector<std::string>> MailboxDirs(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(trace::Trace(OsError("open", dir, errno)));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno is cleared before each call to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(trace::Trace(OsError("readdir", dir, errno)));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report an entry's type. The entry is then examined without
    // following links, so a link to a directory stays out here too, and one that cannot be
    // examined is left out.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> InboxPath(std::string_view mailDirRoot, std::string_view inboxFormat, std::string_view domain,
                              std::string_view localPart) {
  constexpr std::string_view kVerb = "%s";
  const auto first = inboxFormat.find(kVerb);
  const auto second = first == std::string_view::npos ? first : inboxFormat.find(kVerb, first + kVerb.size());
  // If the first search finds nothing, second is npos as well, so this one test covers none, one
  // and more than two verbs.
  if (second == std::string_view::npos || inboxFormat.find(kVerb, second + kVerb.size()) != std::string_view::npos) {
    return Fail(trace::Errorf("unknown mail domain {}", domain));
  }
  // With "%s/%s/.maildir", first is 0 and second is 3, so the middle piece is the single "/" at
  // offset 2 and the tail starts at 5. Cutting the format before inserting means a "%s" inside a
  // local part is never expanded.
  std::string path(inboxFormat.substr(0, first));
  path += domain;
  path += inboxFormat.substr(first + kVerb.size(), second - first - kVerb.size());
  path += localPart;
  path += inboxFormat.substr(second + kVerb.size());
  return JoinPath(mailDirRoot, path);
}

Result<bool> GetArchived(const Context&, const std::string& inboxDir) {
  const std::string marker = JoinPath(inboxDir, archivedFileName);
  if (auto refused = refuseLinks(inboxDir); !refused) return Fail(trace::Trace(refused.error()));
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return true;
  // errno still belongs to the lstat above; no call may come between them.
  if (errno == ENOENT) return false;
  return Fail(trace::Trace(OsError("stat", marker, errno)));
}

Status SetArchived(const Context& ctx, const std::string& inboxDir, bool archived) {
  auto now = GetArchived(ctx, inboxDir);
  if (!now) return Fail(trace::Trace(now.error()));
  // Without this return, a second removal would fail in unlink and a second archiving would fail
  // on O_EXCL.
  if (*now == archived) return {};
  const std::string marker = JoinPath(inboxDir, archivedFileName);
  if (!archived) {
    if (::unlink(marker.c_str()) != 0) return Fail(trace::Trace(OsError("remove", marker, errno)));
    return {};
  }
  // Made anew, never opened through a link put there since the test above: one is refused.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(trace::Trace(OsError("open", marker, errno)));
  if (::close(fd) != 0) return Fail(trace::Trace(OsError("close", marker, errno)));
  return {};
}

Result<MboxCounts> MboxCount(const Context& ctx, std::string_view root, std::string_view domain) {
  tools::DomainSettings s(ctx, root, domain);
  const std::string mailDirRoot = s.String("MailDirRoot");
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  auto names = MailboxDirs(JoinPath(mailDirRoot, domain));
  if (!names) return Fail(trace::Trace(names.error()));
  const std::string inboxFormat = s.String("MaildirInboxPath");
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  MboxCounts counts;
  for (const auto& name : *names) {
    // The format is checked here, once per mailbox, so a domain directory without subdirectories
    // yields zero counts whatever the format.
    auto inbox = InboxPath(mailDirRoot, inboxFormat, domain, name);
    if (!inbox) return Fail(trace::Trace(inbox.error()));
    auto archived = GetArchived(ctx, *inbox);
    if (!archived) return Fail(trace::Trace(archived.error()));
    ++(*archived ? counts.archived : counts.count);
  }
  return counts;
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
