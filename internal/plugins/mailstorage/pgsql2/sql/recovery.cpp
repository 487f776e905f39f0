/*
 * Reads and writes the hide mark of one folder, and picks the \Deleted messages of a folder whose
 * Message-ID is found in no other folder. Each function resolves the mailbox's table names, builds
 * one statement and runs it on the database that the pools give for the domain and prefix. No
 * state is kept between calls.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/recovery.hpp"

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/one_value.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

Result<bool> RecoveryGetHide(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                             std::string_view folderName) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("select hide from ");
  s << t->folder << " where name = ";
  s.Arg(folderName);
  auto pool = pools.Get(ctx, domain, prefix);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto v = oneValue<bool>(ctx, **pool, s.Text(), s.Params());
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Status RecoverySetHide(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                       std::string_view folderName, bool hide) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("update ");
  s << t->folder << " set hide = ";
  s.Arg(hide) << "::boolean where name = ";
  s.Arg(folderName);
  if (auto st = ExecQuery(ctx, prefix, pools, domain, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<uint64_t>> RecoveryCandidates(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                 std::string_view prefix, std::string_view name,
                                                 const std::optional<std::vector<int64_t>>& candidatesIds) {
  // An absent list means no restriction, while an empty one means nothing to look at. This return
  // comes before the prefix is checked, so a bad prefix is not reported here.
  if (candidatesIds && candidatesIds->empty()) return std::vector<uint64_t>{};
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  // The value is taken without a check, so this line has to stay below the mboxTables call, which
  // has already turned back a bad prefix.
  const auto header = migrate::MboxTable(prefix, "message_header").value();
  gq::Stmt s("with deleted_flag as (select id from ");
  s << t->flag << " where lower(name) = lower(";
  s.Arg("\\Deleted") << "::text)), folder as (select id from " << t->folder << " where name = ";
  s.Arg(name) << "), deleted_hdr_msg_id as (select m.uid, h.raw_value from " << header << " h join " << t->message
              << " m on h.message_id = m.id join " << t->messageFlag
              << " mf on mf.message_id = m.id where m.folder_id in (table folder) "
                 "and mf.flags @> array[(table deleted_flag)] and lower(h.name) = 'message-id'";
  // The ids go bound as one array, never written into the statement.
  if (candidatesIds) {
    // Still inside the deleted_hdr_msg_id part: the ids narrow the candidates, not the search
    // through the other folders.
    s << " and m.id = any(";
    s.Arg(pgdb::Param::Int64Array(*candidatesIds)) << "::bigint[])";
  }
  // An anti-join: the other folders are searched just for the raw values already collected, and a
  // candidate stays when no match is joined to it. If UID 5 has value A, UID 7 has value B, and B
  // is also found in another folder, the answer is 5. The distinct is needed because a message may
  // yield several header rows.
  s << "), external_del_hdr_raw as (select h.raw_value from " << header << " h join " << t->message
    << " m on h.message_id = m.id join " << t->messageFlag
    << " mf on mf.message_id = m.id where not (m.folder_id in (table folder)) and lower(h.name) = 'message-id' "
       "and h.raw_value in (select raw_value from deleted_hdr_msg_id)) "
       "select distinct d.uid from deleted_hdr_msg_id d left join external_del_hdr_raw e on d.raw_value = "
       "e.raw_value where e.raw_value is null";
  auto uids = getSlice<uint64_t>(ctx, prefix, pools, domain, s);
  if (!uids) return Fail(trace::Trace(uids.error()));
  return uids;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
