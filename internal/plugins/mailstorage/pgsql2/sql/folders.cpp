#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;

Status addFolderTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix, std::string_view name,
                   bool hide) {
  auto table = migrate::MboxTable(prefix, "folder");
  if (!table) return Fail(trace::Trace(table.error()));
  auto r = tx.Exec(ctx,
                   fmt::format("insert into {0}(name, hide) select $1::text, $2::boolean "
                               "where not exists(select 1 from {0} where name = $1)",
                               *table),
                   {name, hide});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
