/*
 * Finds messages whose stored envelope is older than a given data version and replaces it.
 * Domain-wide values are read and written with an empty prefix, which leads to the main database;
 * the mailbox functions use the prefix for both the table name and the pool. A rebuild takes the
 * ids below a version, loads each payload and stores the new envelope, which raises the row's
 * version so that it is not selected again. Errors go back to the caller with a trace added.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/data_version.hpp"

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/one_value.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

Result<int64_t> GetDataVersion(const Context& ctx, pool::Pool& pools, std::string_view domain) {
  auto pool = pools.Get(ctx, domain, "");
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto v = oneValue<int64_t>(ctx, **pool, "select version from data_version");
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Status SetDataVersion(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t version) {
  // There is no condition because the table holds one row for the domain; the cast fixes the
  // parameter's type for the server.
  if (auto st = ExecQuery(ctx, "", pools, domain, "update data_version set version = $1::bigint", {version}); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Result<std::vector<std::string>> GetPrefixes(const Context& ctx, pool::Pool& pools, std::string_view domain) {
  auto v = getSlice<std::string>(ctx, "", pools, domain, "select prefix from mailboxes where domain = $1", {domain});
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Result<uint64_t> GetDirtyEnvelopeMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                          std::string_view prefix, int64_t version) {
  // A table name cannot be a bound parameter, so it is built from the prefix, and a prefix that is
  // refused ends the call before a query is sent.
  auto message = migrate::MboxTable(prefix, "message");
  if (!message) return Fail(trace::Trace(message.error()));
  gq::Stmt s("select count(1) from ");
  // The comparison is strict: for version 7, rows at 6 count and rows at 7 do not.
  s << *message << " where data_version < ";
  s.Arg(version) << "::bigint";
  auto n = getOneUint(ctx, prefix, pools, domain, s);
  if (!n) return Fail(trace::Trace(n.error()));
  return n;
}

Result<std::vector<int64_t>> GetDirtyEnvelopeMsgIDs(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                    std::string_view prefix, int64_t version) {
  auto message = migrate::MboxTable(prefix, "message");
  if (!message) return Fail(trace::Trace(message.error()));
  gq::Stmt s("select id from ");
  // The same condition as in the count, so both agree as long as no row changes between the two
  // calls.
  s << *message << " where data_version < ";
  s.Arg(version) << "::bigint";
  auto ids = getSlice<int64_t>(ctx, prefix, pools, domain, s);
  if (!ids) return Fail(trace::Trace(ids.error()));
  return ids;
}

Result<std::string> GetDirtyEnvelopeMsgPayload(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                               std::string_view prefix, int64_t id) {
  auto payload = migrate::MboxTable(prefix, "message_payload");
  if (!payload) return Fail(trace::Trace(payload.error()));
  gq::Stmt s("select data from ");
  s << *payload << " where message_id = ";
  s.Arg(id) << "::bigint";
  // The prefix picks the storage, as the mailbox may be outside the main database.
  auto pool = pools.Get(ctx, domain, prefix);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto rows = (*pool)->Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::string();
  // Read as optional because the column may be NULL, which is returned as an empty string just
  // like a missing row; the caller cannot tell the two apart.
  auto data = (*rows)[0].At<std::optional<std::string>>(0);
  if (!data) return Fail(trace::Trace(data.error()));
  return data->value_or("");
}

Status StoreNewEnvelope(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                        int64_t id, std::string_view envelope, int64_t version) {
  auto table = migrate::MboxTable(prefix, "envelope");
  if (!table) return Fail(trace::Trace(table.error()));
  // Taken without a test because the same prefix has just been accepted for the envelope table.
  const auto message = migrate::MboxTable(prefix, "message").value();
  gq::Stmt setEnvelope("update ");
  setEnvelope << *table << " set data = ";
  setEnvelope.Arg(envelope) << "::text where message_id = ";
  setEnvelope.Arg(id) << "::bigint";
  gq::Stmt setVersion("update ");
  setVersion << message << " set data_version = ";
  setVersion.Arg(version) << "::bigint where id = ";
  setVersion.Arg(id) << "::bigint";
  auto pool = pools.Get(ctx, domain, prefix);
  if (!pool) return Fail(trace::Trace(pool.error()));
  // A transaction belongs to one connection, so one is held for both statements.
  auto conn = (*pool)->Acquire(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // Both updates take effect or neither does. A version raised without its envelope would hide the
  // outdated one from later selections.
  auto r = pgdb::ExecInTx(ctx, **conn,
                          {{setEnvelope.Text(), setEnvelope.Params()}, {setVersion.Text(), setVersion.Params()}});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
