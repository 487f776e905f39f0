// The ban list and the failed-login counters: short-lived list objects that run each write in a
// transaction of its own and each read on the store's pool of the moment, without a ping.
#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/security_lists.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;
using common::timeutil::Time;

namespace {

// One clean-up of each list kind at a time in the process.
std::mutex cleanBannedMx;
std::mutex cleanFAMx;

}  // namespace

// What both list objects hold: their store, reached anew for each call.
class listView {
public:
  explicit listView(std::weak_ptr<pgsqlSettingsDb> store) : store_(std::move(store)) {}

protected:
  // The store's current pool; ErrNotOpen when it has none or is gone.
  Result<std::shared_ptr<pgdb::Pool>> pool() const {
    const auto store = store_.lock();
    auto p = store ? store->currentPool() : nullptr;
    if (!p) return Fail(trace::Trace(ErrNotOpen));
    return p;
  }
  // The store's wall clock; the system clock once the store is gone (its clean-up then fails on
  // the pool anyway).
  std::function<Time()> now() const {
    return [store = store_] {
      const auto s = store.lock();
      return s ? s->wallNow() : Time::Now();
    };
  }
  // Runs one statement in a transaction of its own; its rows through `onRows` when given.
  Status write(const Context& ctx, std::string_view sql, const pgdb::Params& params,
               const std::function<Status(const pgdb::Rows&)>& onRows = nullptr) const {
    auto p = pool();
    if (!p) return Fail(p.error());
    auto st = pgdb::InTx(ctx, **p, [&](pgdb::Tx& tx) -> Status {
      auto rows = tx.Query(ctx, sql, params);
      if (!rows) return Fail(rows.error());
      return onRows ? onRows(*rows) : Status();
    });
    if (!st) return Fail(trace::Trace(st.error()));
    return {};
  }

private:
  const std::weak_ptr<pgsqlSettingsDb> store_;
};

class banList final : public BanList, private listView {
public:
  using listView::listView;

  Status BanOrUpdateBanTime(const Context& ctx, std::string_view ip) override {
    return write(ctx, "insert into banned(ip) values($1) on conflict(ip) do update set banned_at = now()", {ip});
  }

  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    return settingsdb::CleanExpired(ctx, cleanBannedMx, CleanExpiredBannedKey, now(), [&] {
      return write(ctx, fmt::format("delete from banned where banned_at < (now() - interval '{} seconds')", ttlSeconds),
                   {});
    });
  }

  Result<std::pair<std::vector<std::string>, int64_t>> GetBannedPage(const Context& ctx, std::string_view search,
                                                                     int64_t pageNum, int64_t pageSize) override {
    auto p = pool();
    if (!p) return Fail(p.error());
    const int64_t offset = BannedPageOffset(pageNum, pageSize);
    auto q = common::dbi::pgpool::Slice<std::string>(**p);
    // The search goes into the pattern as it is: its own "%" and "_" match as wildcards.
    auto page = search.empty()
                    ? q.Query(ctx, "select ip from banned order by banned_at desc offset $1 limit $2", {offset, pageSize})
                    : q.Query(ctx, "select ip from banned where ip ilike $1 order by banned_at desc offset $2 limit $3",
                              {fmt::format("%{}%", search), offset, pageSize});
    if (!page) return Fail(trace::Trace(page.error()));
    auto total = count(ctx, **p, "select count(1) from banned", {});
    if (!total) return Fail(trace::Trace(total.error()));
    return std::pair{std::move(*page), *total};
  }

  Result<bool> IsBanned(const Context& ctx, std::string_view ip) override {
    auto p = pool();
    if (!p) return Fail(p.error());
    auto n = count(ctx, **p, "select count(1) from banned where ip = $1", {ip});
    if (!n) return Fail(trace::Trace(n.error()));
    return *n > 0;
  }

  Status UnBan(const Context& ctx, std::string_view ip) override {
    return write(ctx, "delete from banned where ip = $1", {ip});
  }

  Status UnBanContains(const Context& ctx, std::string_view substring, int64_t pageNum, int64_t pageSize) override {
    return write(ctx,
                 fmt::format("delete from banned where ip in\n"
                             "(select ip from banned where ip ilike $1 order by banned_at desc {})",
                             UnBanPageClause(pageNum, pageSize)),
                 {fmt::format("%{}%", substring)});
  }

private:
  static Result<int64_t> count(const Context& ctx, pgdb::Pool& pool, std::string_view sql, const pgdb::Params& params) {
    auto rows = pool.Query(ctx, sql, params);
    if (!rows) return Fail(rows.error());
    auto row = rows->One();
    if (!row) return Fail(row.error());
    return row->At<int64_t>(0);
  }
};

class failedAuthList final : public FailedAuthList, private listView {
public:
  using listView::listView;

  Status CleanExpired(const Context& ctx, int64_t ttlSeconds) override {
    return settingsdb::CleanExpired(ctx, cleanFAMx, CleanExpiredFailedAuthKey, now(), [&] {
      return write(
          ctx, fmt::format("delete from failed_auth where last_attempt_at < (now() - interval '{} seconds')", ttlSeconds),
          {});
    });
  }

  Result<int64_t> IncreaseCount(const Context& ctx, std::string_view ip) override {
    int64_t attempts = 0;
    auto st = write(ctx,
                    "insert into failed_auth(ip) values($1) on conflict(ip) do update "
                    "set attempts = failed_auth.attempts + 1, last_attempt_at = now() returning attempts",
                    {ip}, [&](const pgdb::Rows& rows) -> Status {
                      auto row = rows.One();
                      if (!row) return Fail(row.error());
                      auto n = row->At<int64_t>(0);
                      if (!n) return Fail(n.error());
                      attempts = *n;
                      return {};
                    });
    if (!st) return Fail(st.error());
    return attempts;
  }

  Status Remove(const Context& ctx, std::string_view ip) override {
    return write(ctx, "delete from failed_auth where ip = $1", {ip});
  }
};

std::shared_ptr<BanList> pgsqlSettingsDb::GetBanList(const Context&) {
  return std::make_shared<banList>(weak_from_this());
}

std::shared_ptr<FailedAuthList> pgsqlSettingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>(weak_from_this());
}

}  // namespace vesk::plugins::settingsdb::pgsql
