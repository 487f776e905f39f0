/*
 * Adds, removes and lists the folder subscriptions of one mailbox. Each function first gets the
 * mailbox's table names from its prefix, then builds one statement and runs it through the pools
 * for the domain. Table names go in as text, while folder names are passed through Arg. An error
 * from either step is returned with trace information added.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.hpp"

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace trace = common::trace;

Status Subscribe(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                 std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("insert into ");
  // An unknown folder name makes the inner select empty, so nothing is inserted. The not exists
  // test skips a subscription that is already there; on conflict covers one that another caller
  // adds after that test.
  s << t->subscription << "(folder_id) select f.id from (select id from " << t->folder << " where name = ";
  s.Arg(name) << ") as f where not exists(select 1 from " << t->subscription
              << " where folder_id = f.id) on conflict (folder_id) do nothing";
  if (auto st = ExecQuery(ctx, prefix, pools, domain, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status Unsubscribe(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                   std::string_view name) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("delete from ");
  s << t->subscription << " where folder_id in (select id from " << t->folder << " where name = ";
  s.Arg(name) << ");";
  if (auto st = ExecQuery(ctx, prefix, pools, domain, s); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::vector<std::string>> Subscribed(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                            std::string_view prefix) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  // Subscriptions hold only folder ids, so the join supplies the names.
  gq::Stmt s("select f.name from ");
  s << t->subscription << " as s join " << t->folder << " as f on (s.folder_id = f.id);";
  auto names = getSlice<std::string>(ctx, prefix, pools, domain, s);
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
