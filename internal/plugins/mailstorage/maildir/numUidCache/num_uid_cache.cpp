/*
 * Keeps a table mapping sequence numbers to UIDs, together with one status row holding the message
 * count and UIDNEXT of the state it was built from. A caller compares those two numbers with the
 * current ones and asks for a rebuild when they differ. The rebuild repeats that comparison inside
 * its own transaction before it writes.
 */
#include "internal/plugins/mailstorage/maildir/numUidCache/num_uid_cache.hpp"

#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"

namespace vesk::plugins::mailstorage::maildir::numUidCache {

namespace trace = common::trace;
using common::sqlitedb::InWriteTx;
using common::sqlitedb::QueryFirst;

Result<bool> IsNumUidMapCacheValid(const Context& ctx, Conn& conn, uint64_t mc, uint64_t un) {
  // Both numbers are needed: deleting one message and adding another leaves the count as it was,
  // but the addition moves UIDNEXT.
  auto n = QueryFirst<int64_t>(ctx, conn, "select count() from num_uid_status_cache where msg_count = ? and uid_next = ?",
                               {mc, un});
  if (!n) return Fail(trace::Trace(n.error()));
  return n->value_or(0) > 0;
}

Status RebuildNumUidCache(const Context& ctx, Conn& conn) {
  auto st = InWriteTx(ctx, conn, [&]() -> Status {
    auto mc = msg::MsgCount(ctx, conn);
    if (!mc) return Fail(mc.error());
    auto un = uids::UidNext(ctx, conn);
    if (!un) return Fail(un.error());
    auto valid = IsNumUidMapCacheValid(ctx, conn, *mc, *un);
    if (!valid) return Fail(valid.error());
    if (*valid) return {};
    // UIDs 2, 5 and 6 with UIDNEXT 7 give the rows (1,2), (2,5), (3,6) and the status row (3,7).
    // The old status row goes too, or the map would still pass as valid for earlier numbers.
    for (const auto* sql : {"delete from num_uid_map",
                            "insert into num_uid_map(num, uid) select row_number() over (order by uid) as num,uid from info",
                            "delete from num_uid_status_cache"}) {
      if (auto r = conn.ExecCached(ctx, sql); !r) return Fail(r.error());
    }
    return conn.ExecCached(ctx, "insert into num_uid_status_cache(msg_count, uid_next) values(?, ?)", {*mc, *un});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::maildir::numUidCache
