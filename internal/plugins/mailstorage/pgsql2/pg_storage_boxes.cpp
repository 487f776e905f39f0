// The plug-in object's mailbox operations: opening a mailbox's INBOX (with the creation of its
// defaults, at most once an hour per mailbox), deleting a mailbox, and its archive flag.

#include <chrono>

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/inbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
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

constexpr std::string_view kUndefinedTable = "42P01";

pgStorage::pgStorage(std::shared_ptr<const lapsekeep::Clock> cidrCacheClock,
                     std::shared_ptr<const lapsekeep::Clock> inboxCacheClock)
    : cidrIpCache_{lapsekeep::WithDisableTouchOnHit(), lapsekeep::WithClock(std::move(cidrCacheClock))},
      inboxDefaultsCache_{lapsekeep::WithDisableTouchOnHit(), lapsekeep::WithTTL(std::chrono::hours(1)),
                          lapsekeep::WithClock(std::move(inboxCacheClock))} {}

namespace {

// Whether an opening failed because the mailbox is gone although this process remembers it
// (prepared tables, cached defaults): it was deleted, maybe on another node. Its tables are
// missing, or its registry row, which the pool lookup or the folder's mailbox test then misses.
bool staleMailbox(const Error& err) {
  return common::pgdb::SQLState(err) == kUndefinedTable || Is(err, common::pgdb::ErrNoRows) ||
         Is(err, boxes::errInvalidMailBox);
}

}  // namespace

Result<std::unique_ptr<types::ImapFolder>> pgStorage::GetInbox(const Context& ctx,
                                                               std::string_view givenDomain,
                                                               std::string_view localPart) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Checked before lower-casing, which would fold invalid bytes into U+FFFD.
  if (auto st = tools::CheckAddress(fmt::format("{}@{}", localPart, givenDomain)); !st) {
    return Fail(trace::Trace(st.error()));
  }
  // The registry and the settings keep domains in lower case; any spelling opens that mailbox.
  const std::string lowerDomain = common::helpers::unicode::ToLower(givenDomain);
  const std::string_view domain = lowerDomain;
  const std::string address = common::helpers::unicode::ToLower(fmt::format("{}@{}", localPart, domain));
  const std::string prefix = tools::GetPrefix(address);
  bool known = inboxDefaultsCache_.Get(prefix) != nullptr;
  auto inbox = boxes::GetInbox(ctx, **pools, sdbPluginRoot, domain, address, prefix, known);
  if (!inbox && staleMailbox(inbox.error())) {
    // Forget what this process remembers of the mailbox and make it anew, once.
    migrate::migratedState().DeleteMigrated(prefix);
    inboxDefaultsCache_.Delete(prefix);
    known = false;
    inbox = boxes::GetInbox(ctx, **pools, sdbPluginRoot, domain, address, prefix, known);
  }
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  // Do only decides and starts the domain's migration task; it never waits for it.
  if (auto st = migrator_->Do(ctx, **pools, domain); !st) common::journal::Debug(trace::Trace(st.error()));
  if (!known) inboxDefaultsCache_.Set(prefix, true, lapsekeep::UseCacheTTL);
  return std::unique_ptr<types::ImapFolder>(std::move(*inbox));
}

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
