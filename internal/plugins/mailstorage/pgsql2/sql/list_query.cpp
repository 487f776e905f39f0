/*
 * Builds the SQL text of paged list queries and reads the total back from their result. Both
 * pagedList forms put the count in the first column, which is where listTotal looks for it.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/list_query.hpp"

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;

std::string containsPattern(std::string_view search) {
  std::string out = "%";
  for (char c : search) {
    // For example, 50%_a becomes %50\%\_a%. An empty search gives %%, which matches any text.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string pagedList(std::string_view rows, const types::Pagination& page, std::string_view with,
                      std::string_view orderBy) {
  // The count reads res, which the limit below does not touch, so it covers the rows of all pages.
  std::string sql = fmt::format("with {}res as ({}) select (select count(*) from res), * from res", with, rows);
  if (!orderBy.empty()) fmt::format_to(std::back_inserter(sql), " order by {}", orderBy);
  if (page.PageNum > 0) {
    // Pages count from 1: page 3 of size 20 skips 40 rows. Page number 0 or less lists everything.
    fmt::format_to(std::back_inserter(sql), " limit {} offset {}", page.PageSize, page.PageSize * (page.PageNum - 1));
  }
  return sql;
}

common::dbi::gq::Stmt pagedList(const common::dbi::gq::Frag& rows, const types::Pagination& page,
                                const common::dbi::gq::Frag& with) {
  common::dbi::gq::Stmt s("with ");
  s << with << "res as (" << rows << ") select (select count(*) from res), * from res";
  if (page.PageNum > 0) {
    s << " limit ";
    s.Int(page.PageSize) << " offset ";
    s.Int(page.PageSize * (page.PageNum - 1));
  }
  return s;
}

Result<int64_t> listTotal(const common::pgdb::Rows& rows) {
  if (rows.Empty()) return 0;
  // Each row repeats the same total, so the first one is enough.
  auto total = rows[0].At<int64_t>(0);
  if (!total) return Fail(trace::Trace(total.error()));
  return *total;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
