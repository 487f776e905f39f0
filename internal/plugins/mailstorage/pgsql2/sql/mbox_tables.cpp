/*
 * Turns a mailbox prefix into the table identifiers that the statements splice into their text.
 * The folder table's name is the test of the prefix: a bad one ends the call there, before value()
 * is called on the other results.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

Result<MboxTables> mboxTables(std::string_view prefix) {
  auto folder = migrate::MboxTable(prefix, "folder");
  if (!folder) return Fail(common::trace::Trace(folder.error()));
  // The prefix is valid, so these fixed names make valid identifiers too.
  return MboxTables{std::move(*folder), migrate::MboxTable(prefix, "message").value(),
                    migrate::MboxTable(prefix, "message_flag").value(), migrate::MboxTable(prefix, "flag").value(),
                    migrate::MboxTable(prefix, "subscription").value()};
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
