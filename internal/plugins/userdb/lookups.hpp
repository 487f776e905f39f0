// Lookups over the configured user-directory sources: a source's description, all sources, the
// directory plug-ins that serve a mail domain, and the groups of an address across its domain.
// They read the active settings store and the registry Pool and keep no state of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/userdb/plugin.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb {

// Keeps a source in GetPlugins when it answers true.
using Filter = std::function<bool(const types::UserDBProvider&)>;

// The deadline of each source's answer in GetUserGroups: 10 seconds unless changed.
Context::Clock::duration ConnectTimeout();
// Changes that deadline for the whole process (tests shorten it).
void SetConnectTimeout(Context::Clock::duration d);

// The configured source `sourceId` from the settings "UserDBProviders|<id>|Name", "|MailDomain",
// "|PluginName", "|PluginDesc" and "|UseInGal" (unset ones read as "" and false). A source not
// listed in "UserDBProviders" gives ErrUserDBNoSuchProvider, no active store "no settings db"
// (both untraced); a failed read gives the store's error, traced.
Result<types::UserDBProvider> GetPluginMeta(const Context& ctx, std::string_view sourceId);

// Every source listed in "UserDBProviders", in list order; the first failure ends the call.
Result<std::vector<types::UserDBProvider>> GetPluginsMetas(const Context& ctx);

// The plug-ins of the sources whose mail domain is exactly the lower-cased `domain`, by source id,
// after the filters (the first filter that answers false drops a source). A domain that some
// source serves gives a map, empty when the filters dropped every source; otherwise the traced
// error "no userdb providers for this domain: %s. existing domains: %s". A source whose plug-in
// is not registered as a user directory fails the call ("plugin not found", "unsupported plugin
// interface").
Result<std::map<std::string, std::shared_ptr<Plugin>>> GetPlugins(
    const Context& ctx, std::string_view domain, const std::vector<Filter>& filters = {});

// The groups of the lower-cased `address` from every source of its domain, asked one after
// another, each within its own ConnectTimeout. A source that fails or answers after its deadline
// is left out with a DEBUG line. Each name comes once, where it first appeared. Fails only when
// GetPlugins does.
Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view address);

}  // namespace vesk::plugins::userdb
