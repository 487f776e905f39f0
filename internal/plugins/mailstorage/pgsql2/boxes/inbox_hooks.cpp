// The new-mailbox hooks: the personal calendar and address book, each made once per mailbox
// even when several first openings run at once.
#include <string>

#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/inbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/books.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/calendars.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/main_db.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

namespace {

// Whether the thing a hook makes exists, on the main pool or inside the hook's transaction.
using existsFunc = std::function<Result<bool>(const Context&)>;
using existsTxFunc = std::function<Result<bool>(const Context&, pgdb::Tx&)>;
using createTxFunc = std::function<Status(const Context&, pgdb::Tx&)>;

// Runs `create` unless `exists` finds the thing. The first test takes no lock, so that the usual
// case costs one statement; a missing thing is tested again and made in one transaction on the
// main database after pg_advisory_xact_lock keyed by the mailbox prefix and the hook, which
// serialises the parallel first openings of one mailbox on every node.
Status createOnce(const Context& ctx, const mailboxRef& mb, std::string_view hook, const existsFunc& exists,
                  const existsTxFunc& existsTx, const createTxFunc& create) {
  auto found = exists(ctx);
  if (!found) return Fail(trace::Trace(found.error()));
  if (*found) return {};
  const std::string lockKey = std::string(mb.prefix) + "|" + std::string(hook);
  auto st = sql::inMainTx(ctx, mb.pools, mb.domain, [&](pgdb::Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "select pg_advisory_xact_lock(hashtextextended($1, 0))", {lockKey}); !r) {
      return Fail(trace::Trace(r.error()));
    }
    auto again = existsTx(ctx, tx);
    if (!again) return Fail(trace::Trace(again.error()));
    if (*again) return {};
    if (auto made = create(ctx, tx); !made) return Fail(trace::Trace(made.error()));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The mailbox's owner grant, with every permission, of a calendar or an address book.
template <typename Grant>
Grant ownerGrant(const mailboxRef& mb) {
  Grant g;
  g.Domain = std::string(mb.domain);
  g.AccessTo = std::string(mb.address);
  g.IsOwner = true;
  g.Permissions = "all";
  g.IsGroup = false;
  return g;
}

}  // namespace

Status addDefaultCalendar(const Context& ctx, const mailboxRef& mb) {
  auto st = createOnce(
      ctx, mb, "addDefaultCalendar",
      [&](const Context& c) {
        return sql::CalsUserCalendarExist(c, mb.pools, mb.domain, mb.address, kDefaultCalendarName);
      },
      [&](const Context& c, pgdb::Tx& tx) {
        return sql::CalsUserCalendarExistTx(c, tx, mb.address, kDefaultCalendarName);
      },
      [&](const Context& c, pgdb::Tx& tx) {
        types::Calendar cal;
        cal.Name = std::string(kDefaultCalendarName);
        cal.ShowFromNWeeks = 0;
        cal.ShowToNWeeks = 0;
        cal.AllowFreebusy = true;
        cal.NotifyAllWithAccess = false;
        auto owner = ownerGrant<types::CalendarAccess>(mb);
        return sql::CalsAddCalendarTx(c, tx, cal, owner);
      });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Status addDefaultBook(const Context& ctx, const mailboxRef& mb) {
  auto st = createOnce(
      ctx, mb, "addDefaultBook",
      [&](const Context& c) {
        return sql::BooksUserBookExist(c, mb.pools, mb.domain, mb.address, kDefaultBookName);
      },
      [&](const Context& c, pgdb::Tx& tx) { return sql::BooksUserBookExistTx(c, tx, mb.address, kDefaultBookName); },
      [&](const Context& c, pgdb::Tx& tx) {
        types::Book book;
        book.Name = std::string(kDefaultBookName);
        auto owner = ownerGrant<types::BookAccess>(mb);
        return sql::BooksAddBookTx(c, tx, book, owner);
      });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

const std::vector<std::pair<std::string_view, inboxHook>>& GetInboxHooks() {
  static const std::vector<std::pair<std::string_view, inboxHook>> hooks = {
      {"addDefaultCalendar", &addDefaultCalendar},
      {"addDefaultBook", &addDefaultBook},
  };
  return hooks;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
