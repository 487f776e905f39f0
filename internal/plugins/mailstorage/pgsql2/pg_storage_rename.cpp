// The plug-in object's renames of a mailbox and of a whole mail domain.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/rename.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

Status pgStorage::RenameMailbox(const Context& ctx, std::string_view domain, std::string_view address,
                                std::string_view newAddress) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The old mailbox's tables exist (and are current) before they are read from the catalogue.
  if (auto st = PrepareInbox(ctx, domain, address); !st) return Fail(trace::Trace(st.error()));
  if (auto st = sql::RenameMailbox(ctx, **pools, domain, address, newAddress, tools::GetPrefix(address),
                                   tools::GetPrefix(newAddress), inboxDefaultsCache_);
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
