// The plug-in object's mailbox operations: opening a mailbox's INBOX (with the creation of its
// defaults), deleting a mailbox, and its archive flag.

#include <chrono>

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/books.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/resources.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

pgStorage::pgStorage(std::shared_ptr<const lapsekeep::Clock> cidrCacheClock,
                     std::shared_ptr<const lapsekeep::Clock> inboxCacheClock)
    : cidrIpCache_{lapsekeep::WithDisableTouchOnHit(), lapsekeep::WithClock(std::move(cidrCacheClock))},
      inboxDefaultsCache_{lapsekeep::WithDisableTouchOnHit(), lapsekeep::WithTTL(std::chrono::hours(1)),
                          lapsekeep::WithClock(std::move(inboxCacheClock))} {}

Status pgStorage::DeleteMailbox(const Context& ctx, std::string_view domain, std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Every row of the mailbox was written under this form of the address.
  const std::string email = common::util::tools::SplitEmail(address).address;
  const std::string prefix = tools::GetPrefix(email);
  auto conn = (*pools)->Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));

  auto cals = sql::CalsGetUserCalendars(ctx, **pools, domain, email, 0, {});
  if (!cals) return Fail(trace::Trace(cals.error()));
  for (const auto& cal : cals->first) {
    if (auto st = sql::CalsDeleteCalendar(ctx, **pools, domain, cal.Id); !st) return Fail(trace::Trace(st.error()));
  }
  auto books = sql::BooksGetUserBooks(ctx, **pools, domain, email, 0, {});
  if (!books) return Fail(trace::Trace(books.error()));
  for (const auto& book : books->first) {
    if (auto st = sql::BooksDeleteBook(ctx, **pools, domain, book.Id); !st) return Fail(trace::Trace(st.error()));
  }
  if (auto st = sql::DeleteShareFreeTime(ctx, **pools, domain, email); !st) return Fail(trace::Trace(st.error()));
  if (auto st = migrate::MboxUnMigrate(ctx, **conn, prefix); !st) return Fail(trace::Trace(st.error()));
  if (auto st = sql::ExecQuery(ctx, "", **pools, domain, "delete from mailboxes where email = $1;", {email}); !st) {
    return Fail(trace::Trace(st.error()));
  }
  inboxDefaultsCache_.Delete(prefix);
  return {};
}

Status pgStorage::SetMailboxArchived(const Context& ctx, std::string_view domain, std::string_view address,
                                     bool archived) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::SetArchived(ctx, **pools, domain, tools::GetPrefix(address), archived); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<bool> pgStorage::IsMailboxArchived(const Context& ctx, std::string_view domain, std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return traced(sql::GetArchived(ctx, **pools, domain, tools::GetPrefix(address)));
}

}  // namespace vesk::plugins::mailstorage::pgsql2
