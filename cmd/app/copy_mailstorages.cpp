// The mail-storage step: every local domain's storage binding and its plug-in's settings.
#include <fmt/format.h>

#include "cmd/app/app.hpp"
#include "cmd/app/plugin_lookup.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/mailstorage/lookups.hpp"
#include "internal/plugins/mailstorage/plugin.hpp"
#include "internal/settings/accessors.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::cmd::app {

using common::trace::Trace;

// Works in two passes: everything is read from the source before the target becomes active, so a
// domain whose plug-in or settings cannot be read stops the step before any write. With two
// domains and a failure on the second, the first is not written either.
Status copyMailstorages(const Context& ctx) {
  MakeSourceActive();
  auto domains = settings::System.MailStorages.Get(ctx);
  if (!domains) return Fail(Trace(domains.error()));
  // Parallel vectors: records[i] holds the settings of metas[i], so both must grow together.
  std::vector<types::MailStorage> metas;
  std::vector<plugins::base::SettingsRecord> records;
  for (const auto& domain : *domains) {
    auto meta = plugins::mailstorage::GetPluginMeta(ctx, domain);
    if (!meta) return Fail(Trace(meta.error()));
    auto plugin = pluginOf<plugins::mailstorage::Plugin>(ctx, meta->PluginName, plugins::base::PTypeMailStorage);
    if (!plugin) return Fail(Trace(plugin.error()));
    auto record = (*plugin)->GetSettings(ctx, domain);
    if (!record) return Fail(Trace(record.error()));
    // Moved last, since the plug-in lookup above still needs meta->PluginName.
    metas.push_back(std::move(*meta));
    records.push_back(std::move(*record));
  }

  // From here on each return, early or not, makes the source active again through the destructor.
  TargetActive target;
  // Kept outside the loop so that the target's list is read once for all domains.
  UnlistedAppender listed(settings::System.MailStorages);
  for (size_t i = 0; i < metas.size(); ++i) {
    const auto& meta = metas[i];
    // The Must calls report failure by panicking; the guard turns that into an Error the step can
    // return.
    if (Error err = common::noerrors::PanicToError([&] {
          listed.MustAppend(ctx, meta.MailDomain);
          settings::MustSetString(ctx, fmt::format("MailStorages|{}|PluginName", meta.MailDomain), meta.PluginName);
          settings::MustSetString(ctx, fmt::format("MailStorages|{}|PluginDesc", meta.MailDomain), meta.PluginDesc);
        })) {
      return Fail(Trace(err));
    }
    auto plugin = pluginOf<plugins::mailstorage::Plugin>(ctx, meta.PluginName, plugins::base::PTypeMailStorage);
    if (!plugin) return Fail(Trace(plugin.error()));
    if (auto st = (*plugin)->SetSettings(ctx, meta.MailDomain, records[i]); !st) return Fail(Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::cmd::app
