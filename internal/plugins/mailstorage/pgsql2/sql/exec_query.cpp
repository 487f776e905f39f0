/*
 * Gets the pool for the domain and prefix, runs one statement on it and drops the result; without
 * a pool the statement is not run, and either failure is returned traced.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/exec_query.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;

Status ExecQuery(const Context& ctx, std::string_view prefix, pool::Pool& pools, std::string_view domain,
                 std::string_view statement, const common::pgdb::Params& args) {
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if (auto r = (*conn)->Exec(ctx, statement, args); !r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
