// Lookups over the configured user-directory sources.

#include "internal/plugins/userdb/lookups.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/helpers/slices/slices.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/email.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/settings/accessors.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::plugins::userdb {

namespace trace = common::trace;
namespace journal = common::journal;
namespace errs = common::errors;
using common::helpers::unicode::ToLower;

namespace {

// Held as a plain tick count so that the timeout can be read and changed from several threads
// without a lock. The cast turns 10 seconds into the context clock's own unit, which is the unit
// both accessors assume.
std::atomic<Context::Clock::rep> connectTimeoutTicks{
    std::chrono::duration_cast<Context::Clock::duration>(std::chrono::seconds(10)).count()};

// The user-directory plug-in registered under `name`.
Result<std::shared_ptr<Plugin>> RegisteredPlugin(const Context& ctx, std::string_view name) {
  const auto registry = plugins::Pool.Get();
  // A process without a registry answers as if the plug-in were not registered, so callers have
  // one error to test for.
  if (!registry) return Fail(trace::Trace(errs::ErrPluginsNoSuchPlugin));
  auto found = registry->Get(ctx, name, base::PTypeUserDB);
  if (!found) return Fail(trace::Trace(found.error()));
  // The cast shares ownership with the registry's pointer and gives null when the object is
  // registered as a user directory but does not implement this Plugin interface.
  auto plugin = std::dynamic_pointer_cast<Plugin>(*found);
  if (!plugin) return Fail(trace::Error("unsupported plugin interface"));
  return plugin;
}

}  // namespace

Context::Clock::duration ConnectTimeout() {
  return Context::Clock::duration(connectTimeoutTicks.load());
}

void SetConnectTimeout(Context::Clock::duration d) { connectTimeoutTicks.store(d.count()); }

Result<types::UserDBProvider> GetPluginMeta(const Context& ctx, std::string_view sourceId) {
  // Tested before the list lookup, so that a call without a store gets ErrNoSettingsDB and not
  // ErrUserDBNoSuchProvider.
  if (!settingsdb::Settings.Get()) return Fail(settingsdb::ErrNoSettingsDB);
  if (!settings::System.UserDBProviders.Contains(ctx, sourceId)) {
    return Fail(errs::ErrUserDBNoSuchProvider);
  }
  types::UserDBProvider p;
  // For the source "src1" and the field "Name" the key is "UserDBProviders|src1|Name".
  const auto key = [&](std::string_view field) {
    return fmt::format("UserDBProviders|{}|{}", sourceId, field);
  };
  // The MustGet calls return bare values, so a failed read leaves the lambda at once and comes
  // back here as an Error. The half-filled record is then dropped.
  const Error err = common::noerrors::PanicToError([&] {
    p.Name = settings::MustGetString(ctx, key("Name"));
    p.MailDomain = settings::MustGetString(ctx, key("MailDomain"));
    p.PluginName = settings::MustGetString(ctx, key("PluginName"));
    p.PluginDesc = settings::MustGetString(ctx, key("PluginDesc"));
    p.UseInGal = settings::MustGetBool(ctx, key("UseInGal"));
  });
  if (err) return Fail(trace::Trace(err));
  // The id comes from the argument, as it is part of the keys and not a setting of its own.
  p.SourceID = std::string(sourceId);
  return p;
}

Result<std::vector<types::UserDBProvider>> GetPluginsMetas(const Context& ctx) {
  const auto ids = settings::System.UserDBProviders.Get(ctx);
  if (!ids) return Fail(trace::Trace(ids.error()));
  std::vector<types::UserDBProvider> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto meta = GetPluginMeta(ctx, id);
    if (!meta) return Fail(trace::Trace(meta.error()));
    out.push_back(std::move(*meta));
  }
  return out;
}

Result<std::map<std::string, std::shared_ptr<Plugin>>> GetPlugins(
    const Context& ctx, std::string_view domain, const std::vector<Filter>& filters) {
  const auto metas = GetPluginsMetas(ctx);
  if (!metas) return Fail(trace::Trace(metas.error()));
  const std::string lowerDomain = ToLower(domain);

  std::vector<std::string> seenDomains;
  bool matched = false;
  std::map<std::string, std::shared_ptr<Plugin>> out;
  for (const auto& meta : *metas) {
    // Domains are gathered before the comparison below, so the error can name those that did not
    // match, each once and in list order.
    if (!common::helpers::slices::Contains(seenDomains, meta.MailDomain)) {
      seenDomains.push_back(meta.MailDomain);
    }
    if (meta.MailDomain != lowerDomain) continue;
    // Set before the filters run: a domain whose sources are all filtered out is still a served
    // domain and gives an empty map, not an error.
    matched = true;
    const bool kept =
        std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(meta); });
    if (!kept) continue;
    // Looked up only for a kept source, so a source that a filter drops cannot fail the call
    // through a missing plug-in.
    auto plugin = RegisteredPlugin(ctx, meta.PluginName);
    if (!plugin) return Fail(trace::Trace(plugin.error()));
    out[meta.SourceID] = std::move(*plugin);
  }
  if (!matched) {
    return Fail(trace::Errorf("no userdb providers for this domain: {}. existing domains: {}",
                              lowerDomain, fmt::format("{}", fmt::join(seenDomains, ", "))));
  }
  return out;
}

Result<std::vector<std::string>> GetUserGroups(const Context& ctx, std::string_view address) {
  const std::string lowerAddress = ToLower(address);
  const auto plugins = GetPlugins(ctx, common::util::SplitEmail(lowerAddress).domain);
  if (!plugins) return Fail(trace::Trace(plugins.error()));

  std::vector<std::string> groups;
  for (const auto& [sourceId, plugin] : *plugins) {
    // The time starts anew for each source. With three sources and 10 seconds, the call may take
    // about 30 seconds, and longer if a plug-in ignores its deadline.
    auto [sourceCtx, cancel] = WithTimeout(ctx, ConnectTimeout());
    auto found = plugin->GetUserGroups(sourceCtx, sourceId, lowerAddress);
    // An answer that came after the deadline is as late as no answer: it is left out too.
    const Error late = sourceCtx.Err();
    // Cancelled only after the context's error was read, since cancelling first would make an
    // answer given in time look late.
    cancel();
    if (!found) {
      journal::Debug(trace::Trace(found.error()));
      continue;
    }
    if (late) {
      journal::Debug(trace::Trace(late));
      continue;
    }
    groups.insert(groups.end(), found->begin(), found->end());
  }
  // Sources come in the order of their ids, as the map is sorted. Answers of "staff", "sales",
  // "staff" and then "sales", "board" give "staff", "sales", "board".
  return common::helpers::slices::Unique(groups);
}

}  // namespace vesk::plugins::userdb
