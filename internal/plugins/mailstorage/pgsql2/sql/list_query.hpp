// The shape of the SQL layer's lists: the matching rows as the common table "res", each row
// preceded by the number of all of them, one page of them, and search texts matched anywhere in a
// value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// "%s%" with every "\", "%" and "_" of `search` escaped, for ilike: it matches the values that
// contain `search` as typed, whose own "%" and "_" are then no wildcards.
std::string containsPattern(std::string_view search);

// "with res as (<rows>) select (select count(*) from res), * from res" with, for a positive page
// number, " limit <size> offset <size × (number − 1)>". `with` is put before res when not empty
// (further common tables, each followed by ", "). A non-empty `orderBy` orders the outer select
// (" order by <orderBy>" before the limit), so that pages of a unique order never overlap.
std::string pagedList(std::string_view rows, const types::Pagination& page, std::string_view with = "",
                      std::string_view orderBy = "");
// The same around `rows` (and `with`) assembled with their bound values, which keep their order:
// the values of `with` are numbered first.
common::dbi::gq::Stmt pagedList(const common::dbi::gq::Frag& rows, const types::Pagination& page,
                                const common::dbi::gq::Frag& with = {});

// Reads the columns `first`, `first` + 1, ... of `row` into `out...` in order (any type Row::At
// reads); the first failure comes back traced.
template <typename... T>
Status readColumns(const common::pgdb::Row& row, int first, T&... out) {
  Status st;
  int column = first;
  auto one = [&](auto& dst) {
    if (!st) return;
    auto v = row.At<std::remove_cvref_t<decltype(dst)>>(column++);
    if (!v) {
      st = Fail(common::trace::Trace(v.error()));
      return;
    }
    dst = std::move(*v);
  };
  (one(out), ...);
  return st;
}

// The number of all matching rows that a pagedList result carries in its first column; 0 when
// it has no row.
Result<int64_t> listTotal(const common::pgdb::Rows& rows);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
