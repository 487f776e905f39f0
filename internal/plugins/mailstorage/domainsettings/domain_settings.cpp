// The domain-settings accessor the mail storages share.

#include "internal/plugins/mailstorage/domainsettings/domain_settings.hpp"

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::domainsettings {

namespace unicode = common::helpers::unicode;
namespace sbase = vesk::settings::base;
namespace trace = common::trace;

// For the root "r" the list is stored under "r|mailDomains".
vesk::settings::base::StringList DomainList(std::string_view root) {
  return sbase::NewStringList(fmt::format("{}|mailDomains", root));
}

// Lower-casing makes every spelling of a domain reach the same keys: "r" and "Example.COM" give
// the prefix "r|example.com|", and Key("SmartHost|Port") returns "r|example.com|SmartHost|Port".
DomainSettings::DomainSettings(const Context& ctx, std::string_view root, std::string_view domain)
    : ctx_(ctx), prefix_(fmt::format("{}|{}|", root, unicode::ToLower(domain))) {}

std::string DomainSettings::Key(std::string_view name) const { return prefix_ + std::string(name); }

// Unwraps a result or records its error. Callers test err_ first, so the first failure is kept and
// later accesses are skipped. A failed read gives 0, false or an empty string, so check Err()
// before using a value.
template <typename T>
T DomainSettings::Read(Result<T> r) {
  if (!r) {
    err_ = common::trace::Trace(r.error());
    return T{};
  }
  return std::move(*r);
}

void DomainSettings::Write(const Status& st) {
  if (!st) err_ = common::trace::Trace(st.error());
}

std::string DomainSettings::String(std::string_view name) {
  if (err_) return {};
  return Read(sbase::NewString(Key(name)).Get(ctx_));
}

int64_t DomainSettings::Int(std::string_view name) {
  if (err_) return 0;
  return Read(sbase::NewInt64(Key(name)).Get(ctx_));
}

bool DomainSettings::Bool(std::string_view name) {
  if (err_) return false;
  return Read(sbase::NewBool(Key(name)).Get(ctx_));
}

// After a failure the setters do nothing, so a caller can run several and check Err() once at the
// end. Values written before the failure are not rolled back.
void DomainSettings::SetString(std::string_view name, std::string_view value) {
  if (!err_) Write(sbase::NewString(Key(name)).Set(ctx_, value));
}

void DomainSettings::SetInt(std::string_view name, int64_t value) {
  if (!err_) Write(sbase::NewInt64(Key(name)).Set(ctx_, value));
}

void DomainSettings::SetBool(std::string_view name, bool value) {
  if (!err_) Write(sbase::NewBool(Key(name)).Set(ctx_, value));
}

void DomainSettings::Del(std::string_view name) {
  // Every typed handle's Del removes the key whatever its type.
  if (!err_) Write(sbase::NewString(Key(name)).Del(ctx_));
}

// Returns nothing both when no host is stored and when a read failed; Err() tells the two apart.
std::optional<types::SmartHost> DomainSettings::SmartHost() {
  types::SmartHost sh;
  sh.Host = String("SmartHost|Host");
  if (sh.Host.empty()) return std::nullopt;
  sh.Port = Int("SmartHost|Port");
  sh.User = String("SmartHost|User");
  sh.Pass = String("SmartHost|Pass");
  // Drops the whole record if a later field failed, so a host with a made-up port 0 is not
  // returned.
  if (err_) return std::nullopt;
  return sh;
}

void DomainSettings::SetSmartHost(const std::optional<types::SmartHost>& smartHost) {
  if (!smartHost || smartHost->Host.empty()) {
    DelSmartHost();
    return;
  }
  SetString("SmartHost|Host", smartHost->Host);
  SetInt("SmartHost|Port", smartHost->Port);
  if (smartHost->User.empty()) return;
  SetString("SmartHost|User", smartHost->User);
  SetString("SmartHost|Pass", smartHost->Pass);
}

// If one Del fails, the remaining keys are left in place.
void DomainSettings::DelSmartHost() {
  for (const char* name :
       {"SmartHost|Host", "SmartHost|Port", "SmartHost|User", "SmartHost|Pass"}) {
    Del(name);
  }
}

// Zero counts as not set: 0 gives 90, 75 stays 75, and a negative value also passes unchanged.
int64_t QuotaThresholdOrDefault(int64_t stored) { return stored == 0 ? 90 : stored; }

bool Listed(const Context& ctx, std::string_view root, std::string_view domain) {
  return DomainList(root).Contains(ctx, domain);
}

Result<int64_t> ListedInt(const Context& ctx, std::string_view root, std::string_view domain,
                          std::string_view name) {
  // Tested first, so an unlisted domain gives an error and its key is not read.
  if (!Listed(ctx, root, domain)) return Fail(trace::Error("unknown domain"));
  DomainSettings s(ctx, root, domain);
  const int64_t value = s.Int(name);
  // Int returns 0 on failure, which would otherwise look like a stored 0.
  if (s.Err()) return Fail(trace::Trace(s.Err()));
  return value;
}

}  // namespace vesk::plugins::mailstorage::domainsettings
