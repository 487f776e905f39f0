// Identity, preparation and source settings of the LDAP directory.

#include "internal/plugins/userdb/ldap/ldap.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/structs/structs.hpp"
#include "internal/plugins/userdb/ldap/tools/tools.hpp"
#include "internal/plugins/userdb/ldap/udb/client.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::userdb::ldap {

namespace trace = common::trace;
using structs::LdapConnectionParams;

namespace {

// The list of known sources, kept apart from their fields: it sits directly under the plug-in's
// root, while a field has the source's id in between, as in "plugins|1|ldapUserDB|src|CacheTTL".
settings::base::StringList SourceIDs() { return {fmt::format("{}|SourceIDs", sdbPluginRoot)}; }

// The integer setting `field` of the source; on failure a DEBUG line and `fallback`.
int64_t IntOr(const Context& ctx, std::string_view sourceId, std::string_view field,
              int64_t fallback) {
  // Reads the single field instead of the whole settings record, so a problem with another field
  // does not affect the cache time.
  auto v = settings::base::Int64{fmt::format("{}|{}|{}", sdbPluginRoot, sourceId, field)}.Get(ctx);
  if (!v) {
    common::journal::Debug(trace::Trace(v.error()));
    return fallback;
  }
  return *v;
}

}  // namespace

ldapUserDB::ldapUserDB(std::shared_ptr<const lapsekeep::Clock> clock) : clock_(std::move(clock)) {}

Result<std::string> ldapUserDB::GetName(const Context&) { return std::string(Name); }
Result<int> ldapUserDB::GetPType(const Context&) { return PType; }
Result<std::string> ldapUserDB::GetDesc(const Context&) { return std::string(Desc); }

// Has to run before the lookups, which fail while `cache_` is null. Running it again replaces the
// caches with empty ones.
bool ldapUserDB::Init(const Context& ctx) {
  // This default belongs to the udb layer and not to this object, so each Init overwrites a value
  // set earlier. A test that wants a shorter timeout must set it afterwards.
  udb::SetDefaultTimeout(std::chrono::seconds(10));
  auto holder = cache::NewCache(ctx, clock_);
  std::lock_guard lock(mu_);
  // `holder` now owns the previous caches. It was declared before `lock`, so it is destroyed after
  // the mutex is released, and tearing down old caches does not block Caches().
  cache_.swap(holder);
  return true;
}

// Hands out shared ownership, so a lookup already under way keeps its caches alive even if Init
// swaps them meanwhile.
std::shared_ptr<cache::Holder> ldapUserDB::Caches() const {
  std::lock_guard lock(mu_);
  return cache_;
}

// Turns the null from before Init into an error, so callers that pass this check can dereference
// the holder.
Result<std::shared_ptr<cache::Holder>> ldapUserDB::holder() const {
  auto h = Caches();
  if (!h) return Fail(trace::Error("ldapUserDB: Init has not run"));
  return h;
}

// Stores nothing. The two cache times are the same ones SetSettings falls back to when given
// values that are too low.
Result<base::SettingsRecord> ldapUserDB::GetEmptySettings(const Context&) {
  LdapConnectionParams p;
  p.CacheTTL = tools::kMinCacheTTL;
  p.GALCacheTTL = tools::kDefaultGALCacheTTL;
  p.ConnectTLSMinVer = tools::kDefaultTLSMinVer;
  return base::SettingsRecord(std::move(p));
}

Result<base::SettingsRecord> ldapUserDB::GetSettings(const Context& ctx,
                                                     std::string_view sourceId) {
  auto p = tools::GetSettings(ctx, sdbPluginRoot, sourceId);
  if (!p) return Fail(trace::Trace(p.error()));
  return base::SettingsRecord(std::move(*p));
}

// Nothing here touches the caches: answers obtained under the old settings stay until their own
// expiry.
Status ldapUserDB::SetSettings(const Context& ctx, std::string_view sourceId,
                               const base::SettingsRecord& settings) {
  // The pointer form of any_cast yields null on another type instead of throwing, which lets the
  // mismatch become an ordinary error.
  const auto* given = std::any_cast<LdapConnectionParams>(&settings);
  if (!given) return Fail(trace::Error("wrong type"));
  // Appended only when absent, so saving a source again does not list it twice.
  if (!SourceIDs().Contains(ctx, sourceId)) {
    if (auto s = SourceIDs().Append(ctx, sourceId); !s) return Fail(trace::Trace(s.error()));
  }
  LdapConnectionParams p = *given;
  // A low value is raised to the minimum, not refused. The GAL time differs: anything below 1
  // becomes the default, so 0 does not turn into one minute.
  p.CacheTTL = std::max(p.CacheTTL, tools::kMinCacheTTL);
  if (p.GALCacheTTL < 1) p.GALCacheTTL = tools::kDefaultGALCacheTTL;
  p.UserAddSearchFilter = common::helpers::unicode::TrimSpace(p.UserAddSearchFilter);
  p.GroupAddSearchFilter = common::helpers::unicode::TrimSpace(p.GroupAddSearchFilter);
  if (auto s = tools::WriteSettings(ctx, sdbPluginRoot, sourceId, p); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status ldapUserDB::DelSettings(const Context& ctx, std::string_view sourceId) {
  // An unlisted source is an error, so deleting the same source twice fails the second time.
  if (!SourceIDs().Contains(ctx, sourceId)) return Fail(NewError("no such sourceID"));
  if (auto s = SourceIDs().Exclude(ctx, sourceId); !s) return Fail(trace::Trace(s.error()));
  if (auto s = tools::DeleteSettings(ctx, sdbPluginRoot, sourceId); !s) {
    return Fail(trace::Trace(s.error()));
  }
  return {};
}

Result<std::any> ldapUserDB::Do(const Context&, std::string_view,
                                const std::map<std::string, std::any>&) {
  return Fail(trace::NotImplemented());
}

// The minimum is applied again on reading, because a value written straight into the settings has
// not passed through SetSettings.
std::chrono::seconds ldapUserDB::getCacheTTL(const Context& ctx, std::string_view sourceId) {
  const int64_t ttl = IntOr(ctx, sourceId, "CacheTTL", tools::kMinCacheTTL);
  return std::chrono::seconds(std::max(ttl, tools::kMinCacheTTL));
}

std::chrono::seconds ldapUserDB::getGALCacheTTL(const Context& ctx, std::string_view sourceId) {
  int64_t minutes = IntOr(ctx, sourceId, "GALCacheTTL", tools::kDefaultGALCacheTTL);
  if (minutes < 1) minutes = tools::kDefaultGALCacheTTL;
  // The setting counts minutes and the return type converts them: 60 becomes 3600 seconds.
  return std::chrono::minutes(minutes);
}

}  // namespace vesk::plugins::userdb::ldap
