// Writing a PostgreSQL-storage domain's parameters.

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::settings {

namespace trace = common::trace;

// Writes a domain's whole parameter record to the settings store, key by key, after lower-casing
// the domain so that differing spellings share one set of keys. The domain enters the list before
// its keys are written, so a failure in between leaves it listed with part of the record. The
// setters return nothing here; an error waits in the shared DomainSettings object until the end.
Status Set(const Context& ctx, std::string_view root, std::string_view domain,
           const StorageParams& params) {
  const std::string lowerDomain = common::helpers::unicode::ToLower(domain);
  const auto list = tools::DomainList(root);
  if (!list.Contains(ctx, lowerDomain)) {
    if (auto st = list.Append(ctx, lowerDomain); !st) return Fail(trace::Trace(st.error()));
  }
  tools::DomainSettings s(ctx, root, lowerDomain);
  s.SetString("Host", params.Host);
  s.SetInt("Port", params.Port);
  s.SetString("MboxesDb", params.MboxesDb);
  s.SetString("User", params.User);
  s.SetString("Pass", params.Pass);
  s.SetInt("MaxConn", params.MaxConn);
  // Roles missing from the map are written as empty strings, so a folder name from an earlier
  // record does not survive.
  for (const auto role : tools::kFolderRoles) {
    const auto it = params.IMAPDefaultFolders.find(std::string(role));
    s.SetString(role, it == params.IMAPDefaultFolders.end() ? "" : it->second);
  }
  s.SetSmartHost(params.SmartHost);
  s.SetBool("RecoveryEnabled", params.RecoveryEnabled);
  s.SetInt("DefaultUserQuota", params.DefaultUserQuota);
  s.SetInt("TrashAdditionalQuota", params.TrashAdditionalQuota);
  s.SetInt("QuotaNotifyThreshold", params.QuotaNotifyThreshold);
  s.SetString("AccessKey", params.AccessKey);
  s.SetString("MailboxDistributionPattern", params.MailboxDistributionPattern);
  s.SetString("MultiStorageConnects", types::ToJsonText(params.MultiStorageConnects));
  s.SetBool("StorageNotReady", params.StorageNotReady);
  // One check covers the setters above: after a failed write the later ones change nothing.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::settings
