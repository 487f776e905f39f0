// The ban list and the failed-login counters: short-lived list objects that reach the database
// through their store's vacuum guard and pool of the moment.
#include <fmt/format.h>

#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/security_lists.hpp"
#include "internal/plugins/settingsdb/sqlite/database.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;

namespace {

// One clean-up of each list kind at a time in the process.
std::mutex cleanBannedMx;
// Apart from the ban list's mutex, so that a clean-up of one kind does not hold off the other.
std::mutex cleanFAMx;

}  // namespace

// What both list objects hold: their store, reached anew for each call.
class listView {
public:
  // The weak pointer means that a list neither keeps its store alive nor dangles once the store is
  // gone.
  explicit listView(std::weak_ptr<sqliteSetingsDb> store) : store_(std::move(store)) {}

protected:
  using Conn = sqlitedb::Conn;

  // The store, or "pool is empty" once it is gone.
  Result<std::shared_ptr<sqliteSetingsDb>> store() const {
    // The shared pointer handed out keeps the store alive for as long as the caller works with it.
    auto s = store_.lock();
    if (!s) return Fail(trace::Trace(EmptyPoolErr));
    return s;
  }
  // The store's clock.
  Result<std::function<common::timeutil::Time()>> now() const {
    // Returns a copy of the clock function, so the caller can use it after the store pointer taken
    // here is released.
    auto s = store();
    if (!s) return Fail(s.error());
    return (*s)->opts_.now;
  }
  // A connection after the store's vacuum guard.
  Result<sqlitedb::PooledConn> conn(const Context& ctx) const {
    auto s = store();
    if (!s) return Fail(s.error());
    auto c = (*s)->guardedConn(ctx);
    if (!c) return Fail(trace::Trace(c.error()));
    return std::move(*c);
  }
  // Runs `fn` in a write transaction through the store's guard.
  Status write(const Context& ctx, const std::function<Status(Conn&)>& fn) const {
    auto s = store();
    if (!s) return Fail(s.error());
    if (auto st = (*s)->write(ctx, fn); !st) return Fail(trace::Trace(st.error()));
    return {};
  }
  // For statements whose rows nobody needs; each call is a write transaction of its own.
  Status exec(const Context& ctx, std::string_view sql, const sqlitedb::Args& args = {}) const {
    return write(ctx, [&](Conn& c) { return c.Exec(ctx, sql, args); });
  }

private:
  const std::weak_ptr<sqliteSetingsDb> store_;
};

// One row per banned address in the table banned. The private base keeps the helpers out of the
// public interface, and its constructor is taken over as it is.
class banList final : public BanList, private listView {
public:
  using listView::listView;

  Status BanOrUpdateBanTime(const Context& ctx, std::string_view ip) override {
    // A first ban leaves banned_at to the column's default; a repeated one keeps the single row
    // and renews its time, so the ban's age starts again from zero.
    return exec(ctx,
                "insert into banned(ip) values(?) on conflict(ip) do update set banned_at = current_timestamp",
                {ip});
  }

  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    auto clock = now();
    if (!clock) return Fail(clock.error());
    // The shared function decides whether the delete runs at all, by the mutex and the last run
    // recorded under the key. The qualified name is needed: unqualified, it would find this
    // method.
    return settingsdb::CleanExpired(ctx, cleanBannedMx, CleanExpiredBannedKey, *clock, [&] {
      // Both sides are UTC text of the form YYYY-MM-DD HH:MM:SS, so comparing them as text
      // compares times. With 3600 a ban 3700 seconds old goes and one 3500 seconds old stays.
      return exec(ctx, fmt::format("delete from banned where banned_at < datetime(current_timestamp, '-{} seconds')",
                                   ttlSeconds));
    });
  }

  Result<std::pair<std::vector<std::string>, int64_t>> GetBannedPage(const Context& ctx, std::string_view search,
                                                                     int64_t pageNum, int64_t pageSize) override {
    // The local variable hides the base's method of the same name, hence this->.
    auto conn = this->conn(ctx);
    if (!conn) return Fail(conn.error());
    const int64_t offset = BannedPageOffset(pageNum, pageSize);
    std::vector<std::string> page;
    const auto onRow = [&](const sqlitedb::Stmt& s) -> Status {
      auto ip = s.At<std::string>(0);
      if (!ip) return Fail(ip.error());
      page.push_back(std::move(*ip));
      return {};
    };
    // The search goes into the pattern as it is: its own "%" and "_" match as wildcards.
    const Status st =
        search.empty()
            ? (*conn)->Exec(ctx, "select ip from banned order by banned_at desc limit ? offset ?", {pageSize, offset},
                            onRow)
            : (*conn)->Exec(ctx, "select ip from banned where ip like ? order by banned_at desc limit ? offset ?",
                            {fmt::format("%{}%", search), pageSize, offset}, onRow);
    if (!st) return Fail(trace::Trace(st.error()));
    // The total is that of the whole table, not of the matches of a search.
    auto total = scalar(ctx, **conn, "select count() from banned");
    if (!total) return Fail(trace::Trace(total.error()));
    return std::pair{std::move(page), *total};
  }

  // Age plays no part here: a ban counts until CleanExpired or an unban deletes its row.
  Result<bool> IsBanned(const Context& ctx, std::string_view ip) override {
    auto conn = this->conn(ctx);
    if (!conn) return Fail(conn.error());
    auto count = scalar(ctx, **conn, "select count() from banned where ip = ?", {ip});
    if (!count) return Fail(trace::Trace(count.error()));
    return *count > 0;
  }

  // An address that is not banned deletes nothing and is still a success.
  Status UnBan(const Context& ctx, std::string_view ip) override {
    return exec(ctx, "delete from banned where ip = ?", {ip});
  }

  Status UnBanContains(const Context& ctx, std::string_view substring, int64_t pageNum, int64_t pageSize) override {
    // The inner select has the pattern and the newest-first order of GetBannedPage, and the clause
    // picks the page out of it. An empty substring gives "%%", which matches every address.
    return exec(ctx,
                fmt::format("delete from banned where ip in\n"
                            "(select ip from banned where ip like ? order by banned_at desc {})",
                            UnBanPageClause(pageNum, pageSize)),
                {fmt::format("%{}%", substring)});
  }
};

class failedAuthList final : public FailedAuthList, private listView {
public:
  using listView::listView;

  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    auto clock = now();
    if (!clock) return Fail(clock.error());
    // The same gate as for bans, with a mutex and a record of its own, so the two lists are
    // cleaned independently.
    return settingsdb::CleanExpired(ctx, cleanFAMx, CleanExpiredFailedAuthKey, *clock, [&] {
      return exec(ctx, fmt::format(
                           "delete from failed_auth where last_attempt_at < datetime(current_timestamp, '-{} seconds')",
                           ttlSeconds));
    });
  }

  Result<int64_t> IncreaseCount(const Context& ctx, std::string_view ip) override {
    int64_t attempts = 0;
    auto st = write(ctx, [&](Conn& conn) -> Status {
      // Insert, increment and reading the new count are one statement, so two callers cannot both
      // see the same number. A failure of an address already known also renews last_attempt_at,
      // which puts off its clean-up.
      auto n = scalar(ctx, conn,
                      "insert into failed_auth(ip) values(?) on conflict(ip) do update "
                      "set attempts = attempts + 1, last_attempt_at = current_timestamp returning attempts",
                      {ip});
      if (!n) return Fail(n.error());
      attempts = *n;
      return {};
    });
    // The count is handed out only when the whole transaction has succeeded; an error takes its
    // place otherwise.
    if (!st) return Fail(st.error());
    return attempts;
  }

  // Deleting the row forgets the count, so the next failure of this address inserts a new row.
  Status Remove(const Context& ctx, std::string_view ip) override {
    return exec(ctx, "delete from failed_auth where ip = ?", {ip});
  }
};

std::shared_ptr<BanList> sqliteSetingsDb::GetBanList(const Context&) {
  // weak_from_this gives a pointer that can be locked only if a shared_ptr owns the store;
  // otherwise each call on the list would answer EmptyPoolErr. Making a list touches no database.
  return std::make_shared<banList>(weak_from_this());
}

std::shared_ptr<FailedAuthList> sqliteSetingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>(weak_from_this());
}

}  // namespace vesk::plugins::settingsdb::sqlite
