// A mail domain's PostgreSQL-storage parameters in the active settings store: read, written,
// deleted and defaulted as one record, StorageParams, under the keys "<root>|<domain>|<name>"
// and the domain list "<root>|mailDomains". The keys are formed with the lower-cased domain.
// Every function makes one store call at a time, without a transaction: a failure ends it with
// that call's error, traced, and the writes before it stay done.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/records.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::mailstorage::pgsql2::settings {

// The domain's record; "unknown domain" when the list does not hold it. A stored threshold of 0
// reads as 90; an unset "MultiStorageConnects" as an empty list, text that does not decode as
// the list is not reported. A domain without an access key gets a new one, stored at once: the
// one read that writes.
Result<StorageParams> GetParams(const Context& ctx, std::string_view root, std::string_view domain);

// Adds the domain to the list when absent and writes every key of the record as given (the
// smart host as DomainSettings::SetSmartHost says, the list of further storages as JSON text:
// null when absent, [] when empty).
Status Set(const Context& ctx, std::string_view root, std::string_view domain,
           const StorageParams& params);

// "no such mail domain" when the list does not hold the domain; otherwise removes it from the
// list and deletes its keys except "SharedRoot", "QuotaNotifyThreshold", "AccessKey",
// "MailboxDistributionPattern" and "MultiStorageConnects", which keep their values until the
// next Set.
Status Del(const Context& ctx, std::string_view root, std::string_view domain);

// The record of a new domain, with a new access key on every call.
StorageParams EmptyParams();

// The domain's relay host, none when "SmartHost|Host" is empty; the list is not consulted.
Result<std::optional<types::SmartHost>> BuildSmartHost(const Context& ctx, std::string_view root,
                                                       std::string_view domain);

}  // namespace vesk::plugins::mailstorage::pgsql2::settings
