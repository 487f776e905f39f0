/*
 * Builds small SQL fragments and quoted identifiers for statements to append, keeping values apart
 * from the text as bound arguments.
 */
#include "internal/common/dbi/dt/dt.hpp"

#include "internal/common/pgdb/param.hpp"

namespace vesk::common::dbi::dt {

gq::Sql TabName(const gq::Table& table) { return gq::Sql::Quoted(table.TableName()); }

gq::Sql ColName(const gq::Col& column) { return gq::Sql::Quoted(column.ColumnName()); }

gq::Frag AnyText(std::span<const std::string> items) {
  gq::Frag f("any(");
  // The whole list is one parameter, so the text is the same for a list of any length.
  f.Arg(pgdb::Param::TextArray(items)) << ")";
  return f;
}

gq::Frag AnyUUID(std::span<const std::string> items) {
  gq::Frag f("any(");
  f.Arg(pgdb::Param::UUIDArray(items)) << ")";
  return f;
}

gq::Frag ArrayAgg(const gq::Frag& expr) {
  gq::Frag f("array_agg(");
  f << expr << ")";
  return f;
}

gq::Frag Count1() { return gq::Frag("count(1)"); }

gq::Frag Now() { return gq::Frag("now()"); }

gq::Frag SplitPart(const gq::Frag& expr, std::string delimiter, int64_t position) {
  gq::Frag f("split_part(");
  f << expr << ", ";
  // The delimiter is bound before the position, which fixes their order among the statement's
  // parameters.
  f.Arg(std::move(delimiter)) << ", ";
  f.Arg(position) << ")";
  return f;
}

}  // namespace vesk::common::dbi::dt
