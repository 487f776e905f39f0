// Reading a Maildir-storage domain's record, its special-folder names and its relay host.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

namespace vesk::plugins::mailstorage::maildir::tools {

namespace trace = common::trace;

namespace {

std::map<std::string, std::string> ReadDefDirs(DomainSettings& s) {
  std::map<std::string, std::string> dirs;
  // The role is both the setting's key and the map's key; the value is the folder name configured
  // for it. Every role gets an entry, even when its read failed, so callers must check `s.Err()`
  // before using the map.
  for (const auto role : kFolderRoles) dirs[std::string(role)] = s.String(role);
  return dirs;
}

}  // namespace

Result<MaildirParams> GetSettings(const Context& ctx, std::string_view root,
                                  std::string_view domain) {
  // An unlisted domain is refused before any of its settings are read.
  if (!DomainList(root).Contains(ctx, domain)) return Fail(trace::Error("unknown domain"));
  DomainSettings s(ctx, root, domain);
  MaildirParams p;
  p.IMAPDefaultFolders = ReadDefDirs(s);
  p.MailDirRoot = s.String("MailDirRoot");
  p.SmartHost = s.SmartHost();
  p.DefaultUserQuota = s.Int("DefaultUserQuota");
  p.TrashAdditionalQuota = s.Int("TrashAdditionalQuota");
  p.QuotaNotifyThreshold = QuotaThresholdOrDefault(s.Int("QuotaNotifyThreshold"));
  p.StorageNotReady = s.Bool("StorageNotReady");
  // One check after the last read covers all of them, so a new setting must be read above this
  // line. On an error the partly filled record is dropped.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return p;
}

Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, std::string_view root,
                                                      std::string_view domain) {
  // Unlike GetSettings, this does not look at the domain list; a caller that must tell an unknown
  // domain apart has to check first.
  DomainSettings s(ctx, root, domain);
  auto dirs = ReadDefDirs(s);
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return dirs;
}

Result<std::optional<types::SmartHost>> BuildSmartHost(const Context& ctx, std::string_view root,
                                                       std::string_view domain) {
  DomainSettings s(ctx, root, domain);
  auto smartHost = s.SmartHost();
  // Tested after the read, so that a failed read is reported as an error and not taken for a
  // domain without a relay host.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return smartHost;
}

}  // namespace vesk::plugins::mailstorage::maildir::tools
