// The relay host of a PostgreSQL-storage domain.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::settings {

// Reads the relay through a DomainSettings object, which keeps a failure to itself; checking Err
// before returning keeps a failed read from passing for a domain without a relay.
Result<std::optional<types::SmartHost>> BuildSmartHost(const Context& ctx, std::string_view root,
                                                       std::string_view domain) {
  tools::DomainSettings s(ctx, root, domain);
  auto smartHost = s.SmartHost();
  if (s.Err()) return Fail(common::trace::Trace(s.Err()));
  return smartHost;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::settings
