/*
 * Opens the SQLite index of one folder directory and makes it ready before a caller gets the
 * connection. GetInfoDB builds the URI, opens the connection and passes it to prepare, which
 * creates the tables, seeds three of them and ends with the vacuum check. The steps depend on
 * their order: the seeds need the tables, and two of the steps must run outside a transaction.
 * Everything is repeated at each opening, so each step has to leave a finished index as it is.
 */
#include "internal/plugins/mailstorage/maildir/mbox/info_db.hpp"

#include <array>
#include <random>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/sqlitedb/uri.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/sql/sql.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
using common::sqlitedb::Conn;
using common::sqlitedb::InWriteSavepoint;
using common::sqlitedb::QueryFirst;

namespace {

// The schema objects, made in this order.
constexpr std::array<std::string_view, 8> kSchema = {
    "create table if not exists system (uidvalidity integer not null, vacuum_time integer not null)",
    "create table if not exists info (uid integer primary key autoincrement, mid text not null, "
    "time integer not null, size integer not null, unique (uid, mid))",
    "create unique index if not exists idx_info_mid on info (mid)",
    "create table if not exists num_uid_status_cache (msg_count integer default 0, uid_next integer default 1, "
    "unique (msg_count, uid_next))",
    "create table if not exists num_uid_map (num integer not null, uid integer not null, "
    "constraint fk_info foreign key (uid) references info (uid) on delete cascade)",
    "create table if not exists structure (id integer primary key, info_id integer unique, short text, full text, "
    "constraint fk_info foreign key (info_id) references info (uid) on delete cascade)",
    "create table if not exists envelope (id integer primary key, info_id integer unique, data text, "
    "constraint fk_info foreign key (info_id) references info (uid) on delete cascade)",
    "create table if not exists flags (id integer primary key, sign text not null, name text not null)",
};

// Runs `seed` when `table` has no row, holding the write lock from the count to the seed.
Status seedWhenEmpty(const Context& ctx, Conn& conn, std::string_view countSql, const std::function<Status()>& seed) {
  // Without one lock over both steps, two openings could each count zero and each insert, leaving
  // two system rows with different UIDVALIDITY values.
  return InWriteSavepoint(ctx, conn, [&]() -> Status {
    auto n = QueryFirst<int64_t>(ctx, conn, countSql);
    if (!n) return Fail(n.error());
    if (n->value_or(0) != 0) return {};
    return seed();
  });
}

Status prepare(const Context& ctx, Conn& conn) {
  // The cascades of the schema need foreign keys on, on every connection.
  if (auto st = conn.ExecScript(ctx, "PRAGMA foreign_keys = on;"); !st) return st;
  auto st = InWriteSavepoint(ctx, conn, [&]() -> Status {
    for (const auto sql : kSchema) {
      if (auto r = conn.ExecCached(ctx, sql); !r) return r;
    }
    return {};
  });
  if (!st) return st;
  st = seedWhenEmpty(ctx, conn, "select count(*) from system", [&] {
    // Drawn once for each index. IMAP clients discard their cached UIDs when UIDVALIDITY changes,
    // so later openings must find this value and keep it.
    const uint32_t uidValidity = std::random_device{}();
    return conn.ExecCached(ctx, "insert into system(uidvalidity, vacuum_time) values (?, ?)",
                           {uidValidity, sql::Now()});
  });
  if (!st) return st;
  // The column defaults make this row (0, 1): no messages, and 1 as the next UID.
  st = seedWhenEmpty(ctx, conn, "select count(*) from num_uid_status_cache",
                     [&] { return conn.ExecCached(ctx, "insert into num_uid_status_cache default values"); });
  if (!st) return st;
  // A table with any row is left alone, so keywords stored beside the defaults survive and no
  // default is entered twice.
  st = seedWhenEmpty(ctx, conn, "select count(*) from flags", [&]() -> Status {
    for (const auto& [sign, name] : flags::defaultFlags) {
      if (auto r = conn.ExecCached(ctx, "insert into flags(sign, name) values (?, ?)", {sign, name}); !r) return r;
    }
    return {};
  });
  if (!st) return st;
  // SQLite refuses VACUUM inside a transaction, so this comes after the last savepoint has ended.
  return sql::InfoVacuum(ctx, conn);
}

}  // namespace

Result<Conn> GetInfoDB(const Context& ctx, std::string_view dir) {
  auto uri = common::sqlitedb::FileURI(common::fsutil::JoinPath(dir, infoDBFileName));
  if (!uri) return Fail(trace::Trace(uri.error()));
  // NoFollow makes SQLite refuse a path that is a symbolic link.
  auto conn = Conn::OpenURI(*uri, common::sqlitedb::kDefaultOpenFlags | common::sqlitedb::OpenFlags::NoFollow);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto st = prepare(ctx, *conn); !st) return Fail(trace::Trace(st.error()));  // closes the connection
  // The connection is moved out of the local Result; returning `*conn` itself would ask for a
  // copy.
  return std::move(*conn);
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
