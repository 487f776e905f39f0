/*
 * Runs the mailbox migrations for one table prefix on the given pool; createDefaults does this
 * before registerMbox, so a failure here leaves the mailbox unregistered.
 */
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/boxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

Status PrepareInbox(const Context& ctx, common::pgdb::Pool& db, std::string_view /*domain*/,
                    std::string_view prefix) {
  if (auto st = migrate::MboxMigrate(ctx, db, prefix); !st) {
    return Fail(common::trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
