// The name of the root under which a domain's shared folders appear.

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::tools {

namespace trace = common::trace;

Result<std::string> GetSharedRoot(const Context& ctx, std::string_view root,
                                  std::string_view domain) {
  DomainSettings s(ctx, root, domain);
  std::string name = s.String("SharedRoot");
  // The error is tested before the default is applied, otherwise a failed read would pass for an
  // unset name.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  // The default fills only the returned value, so a later change of the constant reaches every
  // domain that has no name set.
  if (name.empty()) name = kDefaultSharedRoot;
  return name;
}

Result<std::string> GetUtf7SharedRoot(const Context& ctx, std::string_view root,
                                      std::string_view domain) {
  auto name = GetSharedRoot(ctx, root, domain);
  if (!name) return Fail(trace::Trace(name.error()));
  // Only the non-ASCII runs are encoded: the default becomes "&BB4EMQRJBDgENQ- &BD8EMAQ,BDoEOA-",
  // with its space left as it is.
  return common::helpers::ToImap4Utf7(*name);
}

}  // namespace vesk::plugins::mailstorage::pgsql2::tools
