// Reading a PostgreSQL-storage domain's parameters.

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::settings {

namespace trace = common::trace;

Result<StorageParams> GetParams(const Context& ctx, std::string_view root,
                                std::string_view domain) {
  if (!tools::DomainList(root).Contains(ctx, domain)) return Fail(trace::Error("unknown domain"));
  tools::DomainSettings s(ctx, root, domain);
  StorageParams p;
  for (const auto role : tools::kFolderRoles) {
    p.IMAPDefaultFolders[std::string(role)] = s.String(role);
  }
  p.Host = s.String("Host");
  p.Port = s.Int("Port");
  p.MboxesDb = s.String("MboxesDb");
  p.User = s.String("User");
  p.Pass = s.String("Pass");
  p.MaxConn = s.Int("MaxConn");
  p.RecoveryEnabled = s.Bool("RecoveryEnabled");
  p.SmartHost = s.SmartHost();
  p.DefaultUserQuota = s.Int("DefaultUserQuota");
  p.TrashAdditionalQuota = s.Int("TrashAdditionalQuota");
  p.QuotaNotifyThreshold = tools::QuotaThresholdOrDefault(s.Int("QuotaNotifyThreshold"));
  p.AccessKey = s.String("AccessKey");
  if (!s.Err() && p.AccessKey.empty()) {
    // Mailboxes are routed to a storage database by its key, so the main one must have one.
    p.AccessKey = common::util::tools::GenRandomString(8);
    s.SetString("AccessKey", p.AccessKey);
  }
  p.MailboxDistributionPattern = s.String("MailboxDistributionPattern");
  const std::string storages = s.String("MultiStorageConnects");
  if (storages.empty()) {
    p.MultiStorageConnects.emplace();
  } else {
    // Text that does not decode leaves what it could not decode at its zero value, unreported.
    (void)types::DecodeJsonText(storages, p.MultiStorageConnects);
  }
  p.StorageNotReady = s.Bool("StorageNotReady");
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return p;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::settings
