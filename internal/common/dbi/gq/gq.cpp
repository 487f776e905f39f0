/*
 * Quotes identifiers and assembles statement text together with its bound values. A Frag cannot
 * know how many parameters will stand before it, so it keeps each value as an unnumbered mark in
 * its text; the number is given only when a Stmt takes the fragment in and passes the value
 * through its own Arg. That keeps the placeholders of a statement in step with its parameter list.
 */
#include "internal/common/dbi/gq/gq.hpp"

#include "internal/common/sqlident/sqlident.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::dbi::gq {

Result<Ident> Ident::Checked(std::string_view name) {
  auto quoted = sqlident::CheckedIdentifier(name);
  if (!quoted) return Fail(trace::Trace(quoted.error()));
  return Ident(std::move(*quoted));
}

Frag& Frag::Int(int64_t v) {
  fmt::format_to(std::back_inserter(text_), "{}", v);
  return *this;
}

Stmt& Stmt::Int(int64_t v) {
  fmt::format_to(std::back_inserter(text_), "{}", v);
  return *this;
}

Sql Sql::Quoted(Name name) {
  Sql s;
  s.text_.reserve(name.Text().size() + 2);
  s.text_.append("\"").append(name.Text()).append("\"");
  return s;
}

Sql Sql::Quoted(Name qualifier, Name name) {
  Sql s = Quoted(qualifier);
  s.text_.append(".").append(Quoted(name).text_);
  return s;
}

Sql Sql::Aliased(Name table, Name alias) {
  Sql s = Quoted(table);
  s.text_.append(" AS ").append(Quoted(alias).text_);
  return s;
}

Sql Table::Render() const { return alias_ ? Sql::Aliased(name_, *alias_) : Sql::Quoted(name_); }

Sql Col::Render() const { return qualifier_ ? Sql::Quoted(*qualifier_, name_) : Sql::Quoted(name_); }

Frag& Frag::operator<<(const Frag& other) {
  text_.append(other.text_);
  params_.insert(params_.end(), other.params_.begin(), other.params_.end());
  return *this;
}

Frag& Frag::Arg(pgdb::Param value) {
  text_.push_back(kMark);
  params_.push_back(std::move(value));
  return *this;
}

Stmt& Stmt::operator<<(const Frag& frag) {
  // Marks and values pair up by position. With $1 already bound in the statement, a fragment
  // holding two values comes out as $2 and $3.
  size_t next = 0;
  for (char c : frag.text_) {
    if (c == Frag::kMark) Arg(frag.params_[next++]);
    else text_.push_back(c);
  }
  return *this;
}

Stmt& Stmt::Arg(pgdb::Param value) {
  // Pushed before the text is written, so that the new size is the 1-based number: the first value
  // gives $1.
  params_.push_back(std::move(value));
  fmt::format_to(std::back_inserter(text_), "${}", params_.size());
  return *this;
}

}  // namespace vesk::common::dbi::gq
