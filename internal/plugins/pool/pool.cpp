// The plug-in registry PluginPool.

#include "internal/plugins/pool/pool.hpp"

#include <algorithm>
#include <type_traits>

#include "internal/common/errors/errors.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::pool {

namespace trace = common::trace;
using common::errors::ErrPluginsNoSuchPlugin;

// The four maps have different value types, so the body of `fn` is compiled once for each of them:
// a generic lambda is needed, and it must be valid for every kind. `fn` runs at most once, before
// WithKind returns, so callers may capture their locals by reference.
template <typename Fn>
bool PluginPool::WithKind(int kind, Fn&& fn) {
  switch (kind) {
    case base::PTypeUserDB:
      fn(UserDB);
      return true;
    case base::PTypeMailStorage:
      fn(Mailstorage);
      return true;
    case base::PTypeSmtpQueue:
      fn(SmtpQueue);
      return true;
    case base::PTypeSettingsDB:
      fn(SettingsDB);
      return true;
    default:
      return false;
  }
}

Result<std::shared_ptr<base::Plugin>> PluginPool::Get(const Context&, std::string_view name,
                                                      int kind) {
  std::shared_ptr<base::Plugin> found;
  // The result of WithKind is not needed here: an unknown kind leaves `found` null just as an
  // unknown name does. The transparent std::less<> of the maps lets find take the string_view
  // without building a std::string.
  WithKind(kind, [&](const auto& plugins) {
    if (const auto it = plugins.find(name); it != plugins.end()) found = it->second;
  });
  if (!found) return Fail(trace::Trace(ErrPluginsNoSuchPlugin));
  return found;
}

Result<std::vector<std::shared_ptr<base::Plugin>>> PluginPool::GetAll(const Context&, int kind) {
  std::vector<std::shared_ptr<base::Plugin>> all;
  // `known` separates a kind without plug-ins, which succeeds with an empty list, from a kind that
  // does not exist.
  const bool known = WithKind(kind, [&](const auto& plugins) {
    for (const auto& [name, plugin] : plugins) all.push_back(plugin);
  });
  if (!known) return Fail(trace::Trace(ErrPluginsNoSuchPlugin));
  return all;
}

Result<std::vector<std::array<std::string, 2>>> PluginPool::GetPluginNamesDesc(const Context& ctx,
                                                                               int kind) {
  std::vector<std::array<std::string, 2>> pairs;
  const auto all = GetAll(ctx, kind);
  // GetAll fails only for an unknown kind, which becomes an empty list here.
  if (!all) return pairs;
  for (const auto& plugin : *all) {
    // The listed name is the one the plug-in reports, not the key it was registered under. The two
    // may differ, so the key order of the map is not enough and the pairs are sorted below.
    const auto name = plugin->GetName(ctx);
    if (!name) {
      common::journal::Debug(trace::Trace(name.error()));
      continue;
    }
    const auto desc = plugin->GetDesc(ctx);
    if (!desc) {
      common::journal::Debug(trace::Trace(desc.error()));
      continue;
    }
    pairs.push_back({*name, *desc});
  }
  // std::string compares bytes as unsigned values, so upper-case names sort first.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a[0] < b[0]; });
  return pairs;
}

void PluginPool::Init(const Context& ctx) {
  for (const int kind : {base::PTypeUserDB, base::PTypeMailStorage, base::PTypeSmtpQueue,
                         base::PTypeSettingsDB}) {
    WithKind(kind, [&](const auto& plugins) {
      for (const auto& [name, plugin] : plugins) plugin->Init(ctx);
    });
  }
}

int PluginPool::MailstoragePluginCount(const Context&) {
  return static_cast<int>(Mailstorage.size());
}

int PluginPool::MiscPluginCount(const Context&) { return 0; }

Status PluginPool::Set(const Context&, std::string_view name, int kind,
                       std::shared_ptr<base::Plugin> plugin) {
  // Stays false when WithKind finds no map, so Set succeeds for an unknown kind.
  bool refused = false;
  WithKind(kind, [&](auto& plugins) {
    using Kind = typename std::decay_t<decltype(plugins)>::mapped_type::element_type;
    // The cast yields null both for a null `plugin` and for an object of another interface, so one
    // test covers both.
    auto typed = std::dynamic_pointer_cast<Kind>(plugin);
    if (!typed) {
      refused = true;
      return;
    }
    // Unlike insert, this overwrites an existing entry; the map then drops its reference to the
    // former object.
    plugins.insert_or_assign(std::string(name), std::move(typed));
  });
  if (refused) return Fail(trace::Error("unsupported plugin interface"));
  return {};
}

int PluginPool::SettingsDbPluginCount(const Context&) {
  return static_cast<int>(SettingsDB.size());
}

int PluginPool::SmtpQueuePluginCount(const Context&) { return static_cast<int>(SmtpQueue.size()); }

void PluginPool::Unset(std::string_view name, int kind) {
  WithKind(kind, [&](auto& plugins) {
    // Erasing through the iterator avoids building a std::string key, which erase by key would
    // need before C++23.
    if (const auto it = plugins.find(name); it != plugins.end()) plugins.erase(it);
  });
}

int PluginPool::UserDBPluginCount(const Context&) { return static_cast<int>(UserDB.size()); }

std::shared_ptr<PluginPool> NewPluginPool() { return std::make_shared<PluginPool>(); }

}  // namespace vesk::plugins::pool
