/*
 * Builds and runs two read-only queries over the folder and message tables of one mailbox. Table
 * names come from migrate::MboxTable, which can refuse them before any query is built, while the
 * folder name and the date go in through Arg. Every failure is returned with a trace added.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/uids.hpp"

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace trace = common::trace;

Result<uint64_t> GetUidNext(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                            std::string_view name) {
  auto folders = migrate::MboxTable(prefix, "folder");
  if (!folders) return Fail(trace::Trace(folders.error()));
  gq::Stmt s("select uid_next from ");
  s << *folders << " where name = ";
  s.Arg(name) << ";";
  auto next = getOneUint(ctx, prefix, pools, domain, s);
  if (!next) return Fail(trace::Trace(next.error()));
  return *next;
}

Result<std::vector<uint64_t>> GetRecentUIDs(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                            std::string_view prefix, std::string_view name, int64_t since) {
  auto folders = migrate::MboxTable(prefix, "folder");
  if (!folders) return Fail(trace::Trace(folders.error()));
  auto messages = migrate::MboxTable(prefix, "message");
  if (!messages) return Fail(trace::Trace(messages.error()));
  gq::Stmt s("select uid from ");
  // The folder is matched in a subquery, so a name without a folder row gives an empty list here,
  // where GetUidNext fails.
  s << *messages << " where (folder_id in (select id from " << *folders << " where name = ";
  s.Arg(name) << ")) and deleted = false and (date > ";
  // The comparison is strict: with `since` 100, a message dated 100 is left out and one dated 101
  // is returned.
  s.Arg(since) << ");";
  auto uids = getSlice<uint64_t>(ctx, prefix, pools, domain, s);
  if (!uids) return Fail(trace::Trace(uids.error()));
  return uids;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
