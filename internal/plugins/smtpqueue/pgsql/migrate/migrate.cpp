#include "internal/plugins/smtpqueue/pgsql/migrate/migrate.hpp"

#include "internal/common/migrate/postgres.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue::pgsql::migrate {

namespace trace = common::trace;

Status Migrate(const Context& ctx, common::pgdb::Pool& pool) {
  auto source = common::migrate::FileSource::New(migrateFS());
  if (!source) return Fail(trace::Trace(source.error()));
  if (auto out = common::migrate::UpPostgres(ctx, pool, *source); !out) {
    return Fail(trace::Trace(out.error()));
  }
  return {};
}

}  // namespace vesk::plugins::smtpqueue::pgsql::migrate
