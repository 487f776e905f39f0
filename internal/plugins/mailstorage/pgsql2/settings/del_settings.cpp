// Removing a PostgreSQL-storage domain's parameters.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::settings {

namespace trace = common::trace;

// Takes the domain off the list first and then deletes its parameters, so an unknown domain or a
// failed removal from the list leaves the parameters untouched. The single deletions return
// nothing to check here; their error is read once from the settings object at the end, when the
// domain is already off the list.
Status Del(const Context& ctx, std::string_view root, std::string_view domain) {
  const auto list = tools::DomainList(root);
  if (!list.Contains(ctx, domain)) return Fail(trace::Error("no such mail domain"));
  if (auto st = list.Exclude(ctx, domain); !st) return Fail(trace::Trace(st.error()));
  tools::DomainSettings s(ctx, root, domain);
  for (const auto name : {"Host", "Port", "MboxesDb", "User", "Pass", "MaxConn", "Archive",
                          "Drafts", "Junk", "Sent", "Trash", "Recovery", "RecoveryEnabled"}) {
    s.Del(name);
  }
  s.DelSmartHost();
  for (const auto name : {"DefaultUserQuota", "TrashAdditionalQuota", "StorageNotReady"}) {
    s.Del(name);
  }
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::settings
