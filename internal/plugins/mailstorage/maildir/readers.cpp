// The per-domain readers of the Maildir storage: quotas, relay host, readiness and the names of
// the system folders.

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/maildir/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;

Result<int64_t> maildirStorage::GetDefaultQuota(const Context& ctx, std::string_view domain) {
  return domainsettings::ListedInt(ctx, sdbPluginRoot, domain, "DefaultUserQuota");
}

Result<int64_t> maildirStorage::GetTrashAdditionalQuota(const Context& ctx,
                                                        std::string_view domain) {
  return domainsettings::ListedInt(ctx, sdbPluginRoot, domain, "TrashAdditionalQuota");
}

Result<std::optional<types::SmartHost>> maildirStorage::GetSmartHost(const Context& ctx,
                                                                     std::string_view domain) {
  // BuildSmartHost does not consult the domain list, so the check is made here; an unlisted domain
  // is an error, while a listed one without a relay host can answer with an empty optional.
  if (!domainsettings::Listed(ctx, sdbPluginRoot, domain)) return Fail(trace::Error("unknown domain"));
  auto smartHost = tools::BuildSmartHost(ctx, sdbPluginRoot, domain);
  if (!smartHost) return Fail(trace::Trace(smartHost.error()));
  return smartHost;
}

Result<int64_t> maildirStorage::GetQuotaThreshold(const Context& ctx, std::string_view domain) {
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  // The default is applied before the error check, but a failed read still ends in an error: the
  // threshold computed from it is dropped.
  const int64_t threshold = tools::QuotaThresholdOrDefault(s.Int("QuotaNotifyThreshold"));
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return threshold;
}

// The bool result leaves no room for an error, so a setting that can't be read gives false, the
// same answer as for a ready storage.
bool maildirStorage::StorageNotReady(const Context& ctx, std::string_view domain) {
  tools::DomainSettings s(ctx, sdbPluginRoot, domain);
  const bool notReady = s.Bool("StorageNotReady");
  return !s.Err() && notReady;
}

Result<std::vector<std::string>> maildirStorage::GetSystemFolders(const Context& ctx,
                                                                  std::string_view domain) {
  auto dirs = tools::GetDefDirs(ctx, sdbPluginRoot, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  // INBOX comes first and is not a setting; the others follow in the order of kFolderRoles, which
  // callers see as the order of the result.
  std::vector<std::string> folders{"INBOX"};
  for (const auto role : tools::kFolderRoles) {
    // `at` finds every role, since GetDefDirs makes an entry for each one in the same list. Names
    // leave in IMAP's modified UTF-7: "Sent" stays as it is, "Entwürfe" becomes "Entw&APw-rfe".
    folders.push_back(common::helpers::ToImap4Utf7(dirs->at(std::string(role))));
  }
  return folders;
}

}  // namespace vesk::plugins::mailstorage::maildir
