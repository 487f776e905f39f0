// Identifier helpers for table and column descriptors, and the expression makers that the user
// directory's statements use. Identifiers render double-quoted; every value a maker takes is
// bound as a parameter when its fragment is added to a gq::Stmt.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/common/dbi/gq/gq.hpp"

namespace vesk::common::dbi::dt {

// The bare name of a table, without its alias: "users" for "users" AS "u". INSERT and DELETE
// statements name the table so.
gq::Sql TabName(const gq::Table& table);
// The column without its table: "id" for "u"."id", for statements on the bare table.
constexpr gq::Col DelCol(const gq::Col& column) { return gq::Col(column.ColumnName()); }
inline constexpr auto& DC = DelCol;
// The column's name alone, "id", as INSERT column lists and UPDATE assignments write it.
gq::Sql ColName(const gq::Col& column);

// any($n) over the list bound as one text[] parameter, for "column = any(...)".
gq::Frag AnyText(std::span<const std::string> items);
// any($n) over the list bound as one uuid[] parameter; an element that is not a UUID makes the
// statement fail before it is sent.
gq::Frag AnyUUID(std::span<const std::string> items);
// array_agg(expr).
gq::Frag ArrayAgg(const gq::Frag& expr);
// count(1).
gq::Frag Count1();
// now().
gq::Frag Now();
// split_part(expr, $n, $m) with the delimiter and the position bound.
gq::Frag SplitPart(const gq::Frag& expr, std::string delimiter, int64_t position);

}  // namespace vesk::common::dbi::dt
