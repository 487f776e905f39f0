// Domain lookups of the mail storages and the forwarders of mailbox questions.

#include "internal/plugins/mailstorage/lookups.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/helpers/slices/slices.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/email.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/settings/accessors.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::plugins::mailstorage {

namespace trace = common::trace;
using common::helpers::unicode::ToLower;

namespace {

// A mailbox as the storages name it (trimmed, lower-cased address), with the storage of its
// domain.
struct Mailbox {
  std::string address;
  std::string domain;
  std::shared_ptr<Plugin> storage;
};

// Splits the address once and looks the storage up by the domain of that split, so the domain,
// address and storage handed to a forwarder belong together. An address whose domain is not listed
// fails in GetPlugin.
Result<Mailbox> StorageOf(const Context& ctx, std::string_view address) {
  auto parts = common::util::SplitEmail(address);
  auto storage = GetPlugin(ctx, parts.domain);
  if (!storage) return Fail(trace::Trace(storage.error()));
  return Mailbox{std::move(parts.address), std::move(parts.domain), std::move(*storage)};
}

}  // namespace

bool DomainIsLocal(const Context& ctx, std::string_view domain) {
  return settings::System.MailStorages.Contains(ctx, ToLower(domain));
}

Result<types::MailStorage> GetPluginMeta(const Context& ctx, std::string_view domain) {
  // Checked before the list is read: with no store Contains answers false, and the missing store
  // would pass for a domain that is merely not listed.
  if (!settingsdb::Settings.Get()) return Fail(settingsdb::ErrNoSettingsDB);
  const std::string lowerDomain = ToLower(domain);
  if (settings::System.MailStorages.Contains(ctx, lowerDomain)) {
    types::MailStorage ms;
    ms.MailDomain = lowerDomain;
    // MustGetString reports a failed read by a panic, not by its return value, and PanicToError
    // turns that into an Error. If the second read fails, the name already read is dropped
    // together with ms.
    const Error err = common::noerrors::PanicToError([&] {
      ms.PluginName =
          settings::MustGetString(ctx, fmt::format("MailStorages|{}|PluginName", lowerDomain));
      ms.PluginDesc =
          settings::MustGetString(ctx, fmt::format("MailStorages|{}|PluginDesc", lowerDomain));
    });
    if (err) return Fail(trace::Trace(err));
    return ms;
  }
  // The whole list is read just to word the failure, so a successful lookup does not pay for it.
  const auto listed = settings::System.MailStorages.Get(ctx);
  if (!listed) return Fail(trace::Trace(listed.error()));
  return Fail(NewError(fmt::format("No mailstorage for this domain `{}`. Existing domains: {}",
                                   lowerDomain,
                                   fmt::join(common::helpers::slices::Unique(*listed), ", "))));
}

Result<std::shared_ptr<Plugin>> GetPlugin(const Context& ctx, std::string_view domain) {
  const auto meta = GetPluginMeta(ctx, ToLower(domain));
  if (!meta) return Fail(trace::Trace(meta.error()));
  // A pool without a registry gives the same error as a name that is not registered, so callers
  // have one case to test for.
  const auto registry = plugins::Pool.Get();
  if (!registry) return Fail(trace::Trace(common::errors::ErrPluginsNoSuchPlugin));
  auto found = registry->Get(ctx, meta->PluginName, base::PTypeMailStorage);
  if (!found) return Fail(trace::Trace(found.error()));
  // The cast pointer shares ownership with the one the registry returned, so the storage stays
  // alive while the caller holds it.
  auto storage = std::dynamic_pointer_cast<Plugin>(*found);
  if (!storage) return Fail(trace::Error("unsupported plugin interface"));
  return storage;
}

Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view address,
                                      std::span<const std::string> grantees) {
  const auto mbox = StorageOf(ctx, address);
  if (!mbox) return Fail(trace::Trace(mbox.error()));
  // The storage's own error passes through untraced; a failed lookup above is traced.
  return mbox->storage->CheckMailboxSharedAccess(ctx, mbox->domain, mbox->address, grantees);
}

Result<bool> CheckMailboxArchived(const Context& ctx, std::string_view address) {
  const auto mbox = StorageOf(ctx, address);
  if (!mbox) return Fail(trace::Trace(mbox.error()));
  return mbox->storage->IsMailboxArchived(ctx, mbox->domain, mbox->address);
}

Status PrepareInbox(const Context& ctx, std::string_view address) {
  // Must come before the DomainIsLocal test, which is false with no store and would turn the
  // missing store into a success.
  if (!settingsdb::Settings.Get()) return Fail(trace::Trace(settingsdb::ErrNoSettingsDB));
  // A missing or empty domain part is not local either, so "bob" and "bob@" succeed without
  // reaching a storage.
  if (!DomainIsLocal(ctx, common::util::GetDomain(address))) return {};
  const auto mbox = StorageOf(ctx, address);
  if (!mbox) return Fail(trace::Trace(mbox.error()));
  if (auto st = mbox->storage->PrepareInbox(ctx, mbox->domain, mbox->address); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage
