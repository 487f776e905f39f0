// The system's shared error values: plain errors with fixed texts, made once, compared with Is.
#pragma once

#include "internal/common/errors/error.hpp"

namespace vesk::common::errors {

extern const Error ErrUserDBNoSuchProvider;
extern const Error ErrPluginsNoSuchPlugin;
extern const Error ErrImapMailboxOsError;
extern const Error ErrImapMailboxNameDoesNotExists;
extern const Error ErrImapMailboxBusy;
extern const Error ErrImapUserQuotaExceeded;
extern const Error ErrPluginsUserDBNotLoadedAny;
extern const Error ErrPluginsMailstorageNotLoadedAny;
extern const Error ErrPluginsSmtpQueueNotLoadedAny;
extern const Error ErrPluginsSettingsDbNotLoadedAny;
// "not implemented": every operation that a back end declares but does not offer yet.
extern const Error ErrNotImplemented;

}  // namespace vesk::common::errors
