/*
 * Wraps the embedded migration files as a source and runs the pending ones on the caller's pool,
 * stopping with a traced error at the first step that fails.
 */
#include "internal/plugins/userdb/pgsql/migrate/migrate.hpp"

#include "internal/common/migrate/postgres.hpp"
#include "internal/common/migrate/source.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::userdb::pgsql::migrate {

namespace trace = common::trace;

Status Migrate(const Context& ctx, common::pgdb::Pool& pool) {
  auto source = common::migrate::FileSource::New(migrations());
  if (!source) return Fail(trace::Trace(source.error()));
  auto outcome = common::migrate::UpPostgres(ctx, pool, *source);
  if (!outcome) return Fail(trace::Trace(outcome.error()));
  return {};
}

}  // namespace vesk::plugins::userdb::pgsql::migrate
