// The default folder names of a domain and its recovery folder.

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/domain_settings.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::tools {

namespace trace = common::trace;

Result<std::map<std::string, std::string>> GetDefDirs(const Context& ctx, std::string_view root,
                                                      std::string_view domain) {
  DomainSettings s(ctx, root, domain);
  std::map<std::string, std::string> dirs;
  for (const auto role : {"Archive", "Drafts", "Junk", "Sent", "Trash"}) {
    dirs[role] = s.String(role);
  }
  // One check after the loop covers all five reads, because DomainSettings keeps its first failure
  // and skips the calls after it.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  auto recovery = GetRecoveryName(ctx, root, domain);
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  // GetRecoveryName answers in modified UTF-7, so the name is turned back to keep every value of
  // the map in UTF-8.
  dirs["Recovery"] = common::helpers::FromImap4Utf7(*recovery);
  return dirs;
}

Result<std::string> GetRecoveryName(const Context& ctx, std::string_view root,
                                    std::string_view domain) {
  DomainSettings s(ctx, root, domain);
  std::string name = s.String("Recovery");
  // After a failure String also gives an empty text, so an empty name counts as unset only while
  // there is no error.
  if (!s.Err() && name.empty()) {
    name = kDefaultRecoveryName;
    s.SetString("Recovery", name);
  }
  // This covers the write as well: a default that could not be stored is not returned.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return common::helpers::ToImap4Utf7(name);
}

Result<bool> IsRecoveryEnabled(const Context& ctx, std::string_view root, std::string_view domain) {
  DomainSettings s(ctx, root, domain);
  const bool enabled = s.Bool("RecoveryEnabled");
  // The flag means nothing after a failed read, so the error is tested first.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return enabled;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::tools
