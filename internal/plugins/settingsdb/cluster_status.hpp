// The process's cache of the active store's cluster-status document, and the marking of mailboxes
// that are being renamed or moved to another storage.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/settingsdb/records.hpp"

namespace vesk::plugins::settingsdb {

// Replaces the cache with the active store's document. With no active store nothing changes.
// A failed read leaves the cache as it was.
Status RefreshClusterStatus(const Context& ctx);

// Records now as the domain's reset time: in the active store (the cache shows it after the next
// refresh), or, with no active store, in the cache.
Status SetMultiStorageResetTime(const Context& ctx, std::string_view domain);

// Marks the lower-cased address as being renamed or moved, after a refresh, and saves the cache's
// renames into the active store (its error returned as it is; the cache keeps the mark). Marking
// an address that is marked already writes nothing.
Status AddMailboxRename(const Context& ctx, std::string_view address);
// Removes the mark the same way; an address that is not marked writes nothing.
Status RemoveMailboxRename(const Context& ctx, std::string_view address);

// Whether the mailbox, or its whole domain, is being renamed, as of the process's last refresh:
// the lower-cased address is marked, or its domain has a rename entry without an error. Never
// reaches the store.
bool IsMailboxRenaming(std::string_view address);

// A copy of the cache as it is now, for tests and diagnostics.
ClusterStatusData CachedClusterStatus();

}  // namespace vesk::plugins::settingsdb
