/*
 * Brings the queue's tables up to date by feeding the embedded migration files to the shared
 * PostgreSQL migrator, adding a trace to its failure.
 */
#include "internal/plugins/smtpqueue/pgsql/migrate/migrate.hpp"

#include "internal/common/migrate/postgres.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue::pgsql::migrate {

namespace trace = common::trace;

Status Migrate(const Context& ctx, common::pgdb::Pool& pool) {
  if (auto st = common::migrate::MigratePostgres(ctx, pool, migrateFS()); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::smtpqueue::pgsql::migrate
