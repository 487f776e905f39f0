/*
 * Runs the SQL behind a domain's mailbox registry and the size figures of single mailboxes, on
 * connection pools picked by domain and table prefix. An empty prefix selects the main database,
 * which holds the mailboxes table; a mailbox's own prefix selects the database with its folder and
 * message tables. Values travel as bound parameters, while table names come from
 * migrate::MboxTable, which can refuse a prefix before a statement exists. Errors go back to the
 * caller traced, except in MboxExists, which logs them and answers false. ChangeStorage first
 * makes sure that source and target differ and then leaves the copying to a transfer object.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/pool_params.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/one_value.hpp"
#include "internal/plugins/mailstorage/pgsql2/transfer/transfer.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

// One shared object, so that callers can recognise a refused move with Is() and tell it from a
// transfer that failed midway.
const Error ErrSameConn = NewError("can't change to the same conn");

namespace {

// The rows of a query on the pool of (`domain`, `prefix`).
Result<pgdb::Rows> queryOn(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                           std::string_view sql, const pgdb::Params& args) {
  // The lookup can fail by itself: the prefix of an unregistered mailbox leads to no database, and
  // the statement is then not sent.
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto rows = (*conn)->Query(ctx, sql, args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  return rows;
}

// The one integer that a query answers on the pool of (`domain`, `prefix`).
Result<int64_t> queryInt(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                         std::string_view sql, const pgdb::Params& args) {
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto v = oneValue<int64_t>(ctx, **conn, sql, args);
  if (!v) return Fail(trace::Trace(v.error()));
  return *v;
}

// "where folder_id in (select id from <folder> where name <op> $1) and deleted = false" over the
// mailbox's message table, with `head` selected.
Result<std::string> liveMessagesOfFolders(std::string_view prefix, std::string_view head, std::string_view op) {
  // Table names can't be bound as parameters and are written into the SQL text, so a prefix that
  // MboxTable refuses has to end here.
  auto message = migrate::MboxTable(prefix, "message");
  if (!message) return Fail(trace::Trace(message.error()));
  auto folder = migrate::MboxTable(prefix, "folder");
  if (!folder) return Fail(trace::Trace(folder.error()));
  // `head` and `op` are pasted in as they are, so callers pass literals; the folder name stays
  // bound as $1. With "=" and an unknown folder the subselect is empty and the sum is null, which
  // the callers' coalesce turns into 0.
  return fmt::format("select {} from {} where folder_id in (select id from {} where name {} $1) and deleted = false;",
                     head, *message, *folder, op);
}

}  // namespace

// The values are selected only where no such row exists, so a repeated call inserts nothing and
// still succeeds. The access key is not part of that test: repeating the call with another key
// leaves the stored key as it was.
Status RegisterMbox(const Context& ctx, pgdb::Querier& conn, std::string_view domain, std::string_view email,
                    std::string_view prefix, std::string_view accessKey) {
  auto r = conn.Exec(ctx,
                     "insert into mailboxes(email, domain, prefix, multistorage_access_key) "
                     "select $1::varchar, $2::varchar, $3::varchar, $4::text "
                     "where not exists(select 1 from mailboxes where email = $1 and domain = $2 and prefix = $3)",
                     {email, domain, prefix, accessKey});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

bool MboxExists(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view email) {
  int64_t n = 0;
  // The callback can return only a Status, so the count leaves it through `n`.
  auto st = pools.Run(ctx, domain, "", [&](pgdb::Pool& pool, bool) -> Status {
    auto v = oneValue<int64_t>(ctx, pool, kMboxExistsSQL, {email});
    if (!v) return Fail(trace::Trace(v.error()));
    n = *v;
    return {};
  });
  // False stands for "no row" and for "could not ask" alike; the DEBUG line is the only sign of
  // the second.
  if (!st) {
    common::journal::Debug(trace::Trace(st.error()));
    return false;
  }
  return n > 0;
}

Result<bool> PrefixRegistered(const Context& ctx, pool::Pool& pools, std::string_view domain,
                              std::string_view prefix) {
  // The prefix in question is only a bound value here; the empty one picks the main database.
  // There is no domain filter because MboxTable builds names from the prefix alone, so two domains
  // in one database would meet in the same tables.
  auto n = queryInt(ctx, pools, domain, "", "select count(1) from mailboxes where prefix = $1", {prefix});
  if (!n) return Fail(trace::Trace(n.error()));
  return *n > 0;
}

Status SetArchived(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                   bool archive) {
  // The number of changed rows is not looked at, so a prefix registered under another domain also
  // ends in success with nothing changed.
  if (auto st = ExecQuery(ctx, "", pools, domain, "update mailboxes set archived = $1 where domain = $2 and prefix = $3",
                          {archive, domain, prefix});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<bool> GetArchived(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix) {
  auto rows = queryOn(ctx, pools, domain, "", "select archived from mailboxes  where domain = $1 and prefix = $2",
                      {domain, prefix});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // This has to come before row 0 is read, as an unregistered mailbox gives no row.
  if (rows->Empty()) return false;
  auto v = (*rows)[0].At<bool>(0);
  if (!v) return Fail(trace::Trace(v.error()));
  return *v;
}

Result<mailstorage::MboxCount> MboxCount(const Context& ctx, pool::Pool& pools, std::string_view domain) {
  // FILTER splits the rows by flag in one pass. Without a "group by" the aggregates give exactly
  // one row even for a domain with no mailboxes, so One() finds its row and both counts are 0.
  auto rows = queryOn(ctx, pools, domain, "",
                      "select coalesce(count(*) FILTER(where archived = false), 0), "
                      "coalesce(count(*) FILTER(where archived = true), 0) from mailboxes where domain = $1;",
                      {domain});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  int64_t active = 0;
  int64_t archived = 0;
  if (auto st = readColumns(*row, 0, active, archived); !st) return Fail(trace::Trace(st.error()));
  return mailstorage::MboxCount{.Active = static_cast<uint64_t>(active), .Archived = static_cast<uint64_t>(archived)};
}

Result<Page<types::Mbox>> GetMboxes(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                    std::string_view accessKey, int64_t pageNum, int64_t pageSize,
                                    std::string_view search) {
  // The order of `args` fixes the parameter numbers. Paging has $2 and $3 written into its text,
  // so its values must follow the domain directly. Each filter then takes args.size() as its
  // number: search and key become $4 and $5 with paging, $2 and $3 without.
  pgdb::Params args{domain};
  std::string paging;
  if (pageNum != 0) {
    args.emplace_back(pageSize);
    // Pages count from 1: page 3 of 10 skips 20 rows.
    args.emplace_back(pageSize * (pageNum - 1));
    paging = "limit $2 offset $3";
  }
  std::string filters;
  if (!search.empty()) {
    // Bound as typed: the search's own "%" and "_" are no wildcards.
    args.emplace_back(containsPattern(search));
    fmt::format_to(std::back_inserter(filters), " and email ilike ${}", args.size());
  }
  if (!accessKey.empty()) {
    args.emplace_back(accessKey);
    fmt::format_to(std::back_inserter(filters), " and multistorage_access_key = ${}", args.size());
  }
  // The limit applies outside `q`, so the inner count still sees all matches. Page 2 of 10 over 25
  // mailboxes gives 10 rows, each carrying 25.
  const std::string sql = fmt::format(
      "with q as (select email, prefix, archived, multistorage_access_key from mailboxes where domain = $1 {} "
      "order by email)\n\tselect q.*, (select count(1) from q) from q {};",
      filters, paging);

  auto rows = queryOn(ctx, pools, domain, "", sql, args);
  if (!rows) return Fail(trace::Trace(rows.error()));
  Page<types::Mbox> out;
  out.first.reserve(rows->Size());
  for (const pgdb::Row row : *rows) {
    types::Mbox mb;
    int64_t total = 0;
    if (auto st = readColumns(row, 0, mb.Email, mb.Prefix, mb.Archived, mb.MultistorageAccessKey, total); !st) {
      return Fail(trace::Trace(st.error()));
    }
    out.first.push_back(std::move(mb));
    // Each row repeats the same total, so overwriting is harmless. A page past the end has no row
    // to carry it, and the total stays 0.
    out.second = total;
  }
  return out;
}

Result<MboxInfo> GetMboxInfo(const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Mbox& mb,
                             std::string_view recoveryName) {
  // Both statements are built before the first query, so a bad prefix fails without reaching a
  // database.
  auto outside = liveMessagesOfFolders(mb.Prefix, "count(*), coalesce(sum(size), 0)", "!=");
  if (!outside) return Fail(trace::Trace(outside.error()));
  auto inside = liveMessagesOfFolders(mb.Prefix, "coalesce(sum(size), 0)", "=");
  if (!inside) return Fail(trace::Trace(inside.error()));

  auto rows = queryOn(ctx, pools, domain, mb.Prefix, *outside, {recoveryName});
  if (!rows) return Fail(trace::Trace(rows.error()));
  auto row = rows->One();
  if (!row) return Fail(trace::Trace(row.error()));
  MboxInfo info;
  // The variables follow the column order of `head` above: the count, then the bytes.
  if (auto st = readColumns(*row, 0, info.MsgCount, info.UsedBytes); !st) return Fail(trace::Trace(st.error()));
  auto recovery = queryInt(ctx, pools, domain, mb.Prefix, *inside, {recoveryName});
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  info.RecoveryBytes = *recovery;
  return info;
}

Result<int64_t> GetUsage(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                         std::string_view name) {
  auto sql = liveMessagesOfFolders(prefix, "coalesce(sum(size), 0)", "=");
  if (!sql) return Fail(trace::Trace(sql.error()));
  auto bytes = queryInt(ctx, pools, domain, prefix, *sql, {name});
  if (!bytes) return Fail(trace::Trace(bytes.error()));
  return *bytes;
}

// Only registry rows are rewritten; no mailbox data is copied, unlike in ChangeStorage.
Status ChangeAccessKey(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view oldKey,
                       std::string_view newKey) {
  // Limited to the domain: other domains in the same database keep their mailboxes' keys.
  if (auto st = ExecQuery(ctx, "", pools, domain,
                          "update mailboxes set multistorage_access_key = $1 "
                          "where multistorage_access_key = $2 and domain = $3",
                          {newKey, oldKey, domain});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

bool SameStorage(const pgdb::Pool& a, const pgdb::Pool& b) {
  if (pool::Pool::ConnsIsEqual(a, b)) return true;
  // Two access keys may name one database with other pool sizes: a copy "between" them would
  // empty the mailbox's own tables and then drop them.
  const auto& x = a.Config().conn;
  const auto& y = b.Config().conn;
  // User, password and pool sizes may differ and the answer is still true.
  return x.host == y.host && x.port == y.port && x.database == y.database;
}

Status ChangeStorage(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                     std::string_view newAccessKey, const settingsdb::SetProgressFunc& setProgress) {
  // The main database holds the registry row, the new key names the target, and the prefix leads
  // to the database where the mailbox is now.
  auto mainConn = pools.Get(ctx, domain, "");
  if (!mainConn) return Fail(trace::Trace(mainConn.error()));
  auto dstConn = pools.GetByAccessKey(ctx, domain, newAccessKey);
  if (!dstConn) return Fail(trace::Trace(dstConn.error()));
  auto srcConn = pools.Get(ctx, domain, prefix);
  if (!srcConn) return Fail(trace::Trace(srcConn.error()));

  if (SameStorage(**dstConn, **srcConn)) {
    // The source is described without its password.
    common::journal::Debug(trace::Trace(trace::Errorf("{}: newAccessKey: {}, prefix: {}, srcConn: {}",
                                                      ErrSameConn.Message(), newAccessKey, prefix,
                                                      (*srcConn)->Config().conn.Describe())));
    return Fail(trace::Trace(ErrSameConn));
  }
  // The pools go in as main, source, destination, although the destination was fetched before the
  // source. Nothing has been reported through setProgress up to here.
  auto move = transfer::NewMboxTransfer(std::string(domain), std::string(prefix), std::string(newAccessKey),
                                        *mainConn, *srcConn, *dstConn, setProgress);
  if (auto st = move.Do(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Takes the record itself and no pools, so credentials can be tried before they are stored
// anywhere.
Status CheckAccess(const Context& ctx, const StorageParams& cfg) {
  // Keyword parameters, not a URL: no value can change what is connected to, and no error text
  // carries the password.
  const auto poolCfg = pgdb::MakePoolConfig(
      {.host = cfg.Host, .port = cfg.Port, .database = cfg.MboxesDb, .user = cfg.User, .password = cfg.Pass});
  if (auto st = pgdb::CheckScratchTable(ctx, poolCfg); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
