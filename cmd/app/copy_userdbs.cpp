// The user-directory step: every configured source's binding and its plug-in's settings.
#include <fmt/format.h>

#include "cmd/app/app.hpp"
#include "cmd/app/plugin_lookup.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/userdb/lookups.hpp"
#include "internal/plugins/userdb/plugin.hpp"
#include "internal/settings/accessors.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::cmd::app {

using common::trace::Trace;

// Reads all bindings and plug-in settings first and writes afterwards, so an unreadable source
// leaves the target as it was. A failure in the writing loop does not undo the sources already
// handled.
Status copyUserDBs(const Context& ctx) {
  MakeSourceActive();
  auto metas = plugins::userdb::GetPluginsMetas(ctx);
  if (!metas) return Fail(Trace(metas.error()));
  // Returns before the target is made active, so an empty configuration causes no call on it.
  if (metas->empty()) return {};
  std::vector<plugins::base::SettingsRecord> records;
  for (const auto& meta : *metas) {
    auto plugin = pluginOf<plugins::userdb::Plugin>(ctx, meta.PluginName, plugins::base::PTypeUserDB);
    if (!plugin) return Fail(Trace(plugin.error()));
    auto record = (*plugin)->GetSettings(ctx, meta.SourceID);
    if (!record) return Fail(Trace(record.error()));
    // Pushed in the order of metas, which lets the writing loop pair the two by index.
    records.push_back(std::move(*record));
  }

  TargetActive target;
  // Remembers the target's entries across the loop; a source listed there already is not appended
  // again, but its fields are still overwritten.
  UnlistedAppender listed(settings::System.UserDBProviders);
  for (size_t i = 0; i < metas->size(); ++i) {
    const auto& meta = (*metas)[i];
    if (Error err = common::noerrors::PanicToError([&] {
          listed.MustAppend(ctx, meta.SourceID);
          // Builds the field's full key: for source src1, Name becomes UserDBProviders|src1|Name.
          const auto key = [&](std::string_view field) {
            return fmt::format("UserDBProviders|{}|{}", meta.SourceID, field);
          };
          settings::MustSetString(ctx, key("Name"), meta.Name);
          settings::MustSetString(ctx, key("MailDomain"), meta.MailDomain);
          settings::MustSetString(ctx, key("PluginName"), meta.PluginName);
          settings::MustSetString(ctx, key("PluginDesc"), meta.PluginDesc);
          settings::MustSetBool(ctx, key("UseInGal"), meta.UseInGal);
        })) {
      return Fail(Trace(err));
    }
    auto plugin = pluginOf<plugins::userdb::Plugin>(ctx, meta.PluginName, plugins::base::PTypeUserDB);
    if (!plugin) return Fail(Trace(plugin.error()));
    // Comes after the guard, since SetSettings reports failure through its Status and not by a
    // panic.
    if (auto st = (*plugin)->SetSettings(ctx, meta.SourceID, records[i]); !st) return Fail(Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::cmd::app
