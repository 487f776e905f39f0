// Domain lookups: whether a mail domain is local, which storage serves it, and three questions
// about a mailbox forwarded to the storage of its domain. They read the active settings store
// and the registry Pool and keep no state of their own.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/plugin.hpp"
#include "internal/types/storage.hpp"

namespace vesk::plugins::mailstorage {

// Whether the lower-cased domain is listed in "MailStorages"; false with no active store.
bool DomainIsLocal(const Context& ctx, std::string_view domain);

// The binding of the lower-cased domain: its storage plug-in's name and description from
// "MailStorages|<domain>|PluginName" and "|PluginDesc" (unset ones read as ""). No active store
// gives "no settings db"; a domain not listed gives "No mailstorage for this domain `%s`.
// Existing domains: %s" with the listed domains, each once, joined by ", " (both untraced); a
// failed read gives the store's error, traced.
Result<types::MailStorage> GetPluginMeta(const Context& ctx, std::string_view domain);

// The storage plug-in bound to the lower-cased domain. Besides GetPluginMeta's failures (traced
// here): "plugin not found" when no mail storage of the bound name is registered, "unsupported
// plugin interface" when the registered object is no mail storage.
Result<std::shared_ptr<Plugin>> GetPlugin(const Context& ctx, std::string_view domain);

// The forwarders below name the mailbox by the address trimmed and lower-cased, so that every
// spelling of one address reaches the same mailbox, and ask the storage of its domain.

// Whether any of the grantees has delegated access to the mailbox of `address`.
Result<bool> CheckMailboxSharedAccess(const Context& ctx, std::string_view address,
                                      std::span<const std::string> grantees);
// Whether the mailbox of `address` is archived.
Result<bool> CheckMailboxArchived(const Context& ctx, std::string_view address);
// Prepares the mailbox of `address` for first use; does nothing for an address whose domain is
// not local. With no active store it fails with "no settings db" rather than skip the mailbox.
Status PrepareInbox(const Context& ctx, std::string_view address);

}  // namespace vesk::plugins::mailstorage
