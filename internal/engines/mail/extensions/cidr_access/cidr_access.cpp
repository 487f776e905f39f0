/*
 * Decides whether a login may proceed from the client's address, by the IP pools granted to the
 * user's groups. Check asks enabledForDom first and looks at groups, pools and the address only
 * when the restriction is on. GetEnabledForDom uses the same helper but turns a failed read into
 * false, where Check passes the failure on as a refusal.
 */
#include "internal/engines/mail/extensions/cidr_access/cidr_access.hpp"

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/cidr.hpp"
#include "internal/common/util/email.hpp"
#include "internal/plugins/mailstorage/lookups.hpp"
#include "internal/plugins/userdb/lookups.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::engines::mail::extensions::cidr_access {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;

namespace {

// The domain's switch: false without a storage or groupware features; a failed read of the
// setting is an error.
Result<bool> enabledForDom(const Context& ctx, std::string_view domain) {
  auto plugin = plugins::mailstorage::GetPlugin(ctx, domain);
  if (!plugin) {
    journal::Debug(plugin.error().Message());
    return false;
  }
  if (!(*plugin)->SupportsCalsFeatures()) return false;
  auto on = settings::base::Bool{fmt::format("CIDRAccess|{}|Enabled", domain)}.Get(ctx);
  if (!on) return Fail(trace::Trace(on.error()));
  return *on;
}

}  // namespace

bool GetEnabledForDom(const Context& ctx, std::string_view domain) {
  auto on = enabledForDom(ctx, domain);
  if (!on) {
    journal::Debug(on.error());
    return false;
  }
  return *on;
}

Status Check(const Context& ctx, std::string_view mailbox, std::string_view masterUser,
             std::string_view clientIP) {
  const auto user = util::SplitEmail(masterUser.empty() ? mailbox : masterUser);
  // A switch that cannot be read refuses the login rather than lift the restriction.
  auto on = enabledForDom(ctx, user.domain);
  if (!on) return Fail(trace::Trace(on.error()));
  if (!*on) return {};

  auto groups = plugins::userdb::GetUserGroups(ctx, user.address);
  if (!groups) return Fail(trace::Trace(groups.error()));
  auto plugin = plugins::mailstorage::GetPlugin(ctx, user.domain);
  if (!plugin) return Fail(trace::Trace(plugin.error()));
  auto pools = (*plugin)->GetCIDRAccessAllIPs(ctx, user.domain);
  if (!pools) return Fail(trace::Trace(pools.error()));
  // Parsed before the groups are walked, so a malformed address is reported as such even for a
  // user without groups.
  auto ip = util::ParseAddr(clientIP);
  if (!ip) return Fail(trace::Trace(ip.error()));

  for (const auto& group : *groups) {
    const auto pool = pools->find(group);
    // A group without a pool grants nothing, but a later group may still admit the address.
    if (pool == pools->end()) continue;
    for (const auto& entry : pool->second) {
      auto prefix = util::GetCIDRPrefix(entry);
      if (!prefix) {
        journal::Debug(fmt::format("CIDR access of group {}: bad entry {}: {}", group, entry,
                                   prefix.error().Message()));
        continue;
      }
      if (prefix->Contains(*ip)) return {};
    }
  }
  // Reached also when the user has no groups or no pools, so a missing grant is a refusal.
  return Fail(NewError("access not found"));
}

}  // namespace vesk::engines::mail::extensions::cidr_access
