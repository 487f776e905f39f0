/*
 * Each value is a separate object, so Is tells them apart by identity even where texts agree, and
 * a new error with the same text does not match. They are built during static initialisation, so
 * initialisers of globals in other source files must not rely on them being ready.
 */
#include "internal/common/errors/errors.hpp"

namespace vesk::common::errors {

const Error ErrUserDBNoSuchProvider = NewError("no userdb provider with this source id");
const Error ErrPluginsNoSuchPlugin = NewError("plugin not found");
const Error ErrImapMailboxOsError = NewError("mailbox. os error");
const Error ErrImapMailboxNameDoesNotExists = NewError("mailbox does not exists");
const Error ErrImapMailboxBusy = NewError("mailbox busy");
const Error ErrImapUserQuotaExceeded = NewError("user quota exceeded");
const Error ErrPluginsUserDBNotLoadedAny = NewError("no userdb plugins loaded");
const Error ErrPluginsMailstorageNotLoadedAny = NewError("no mailstorage plugins loaded");
const Error ErrPluginsSmtpQueueNotLoadedAny = NewError("no smtp queue plugins loaded");
const Error ErrPluginsSettingsDbNotLoadedAny = NewError("no settings db plugins loaded");
const Error ErrNotImplemented = NewError("not implemented");

}  // namespace vesk::common::errors
