// The plug-in object's renames of a mailbox and of a whole mail domain.

#include "internal/common/errors/errors.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/rename.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

Status pgStorage::RenameMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                                std::string_view newAddress) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Everything is checked before anything is made: preparing an unregistered source would leave
  // an empty table set behind, and one under a prefix in use blocks every later rename.
  if (auto st = tools::CheckAddress(newAddress); !st) return Fail(trace::Trace(st.error()));
  const std::string oldPrefix = tools::GetPrefix(address);
  const std::string newPrefix = tools::GetPrefix(newAddress);
  auto source = sql::PrefixRegistered(ctx, **pools, domain, oldPrefix);
  if (!source) return Fail(trace::Trace(source.error()));
  if (!*source) return Fail(trace::Trace(common::errors::ErrImapMailboxNameDoesNotExists));
  auto target = sql::PrefixRegistered(ctx, **pools, domain, newPrefix);
  if (!target) return Fail(trace::Trace(target.error()));
  if (*target) return Fail(trace::Errorf("mailbox {} already exists", common::format::Quote(newAddress)));
  // The old mailbox's tables exist (and are current) before they are read from the catalogue.
  if (auto st = PrepareInbox(ctx, domain, address); !st) return Fail(trace::Trace(st.error()));
  if (auto st = sql::RenameMailbox(ctx, **pools, domain, address, newAddress, oldPrefix, newPrefix,
                                   inboxDefaultsCache_);
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status pgStorage::RenameDomain(const Context& ctx, std::string_view oldDomain, std::string_view newDomain,
                               const RenameFinish& finish) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::RenameDomain(ctx, **pools, oldDomain, newDomain, finish, inboxDefaultsCache_); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2
