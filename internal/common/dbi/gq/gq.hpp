// Statements assembled piece by piece (multi-row inserts, optional conditions) with every value
// bound as a parameter. Fixed statements are simply written out with $n parameters; Stmt is for
// the ones whose shape depends on the data:
//
//   gq::Stmt s("INSERT INTO ");
//   s << dt::TabName(Emails) << " (" << dt::ColName(EmailsEmail) << ", " << dt::ColName(EmailsMain)
//     << ") VALUES ";
//   for (size_t i = 0; i < emails.size(); ++i) {
//     if (i > 0) s << ", ";
//     s << "(";
//     s.Arg(emails[i]) << ", ";
//     s.Arg(i == 0) << ")";
//   }
//   pool.Exec(ctx, s.Text(), s.Params());
//
// The only text that reaches a statement is string literals of the program (Lit), identifiers of
// table and column descriptors (Name, checked when the program is compiled), identifiers built at
// run time (Ident, checked when made: per-mailbox tables), integers the program formats itself
// (Int) and "$n" placeholders written by Arg, the only way a value gets in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"

namespace vesk::common::dbi::gq {

// SQL text written in the program: only a string literal converts to it (the check runs when the
// program is compiled). A literal may not hold a NUL byte or a "$<digit>" placeholder, which
// would not be numbered with the statement's arguments; bind values with Arg instead.
class Lit {
public:
  template <size_t N>
  consteval Lit(const char (&text)[N]) : text_(text, N - 1) {
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\0') throw "a SQL literal holds a NUL byte";
      if (text_[i] == '$' && i + 1 < text_.size() && text_[i + 1] >= '0' && text_[i + 1] <= '9') {
        throw "a SQL literal holds a $n placeholder: bind the value with Arg";
      }
    }
  }
  constexpr std::string_view Text() const { return text_; }

private:
  std::string_view text_;
};

// A table, alias or column name: 1 to 63 ASCII letters, digits and "_", checked when the program
// is compiled. Rendered in double quotes.
class Name {
public:
  template <size_t N>
  consteval Name(const char (&text)[N]) : text_(text, N - 1) {
    if (text_.empty() || text_.size() > 63) throw "an identifier must be 1 to 63 bytes long";
    for (char c : text_) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
        throw "an identifier is made of ASCII letters, digits and _";
      }
    }
  }
  constexpr std::string_view Text() const { return text_; }

private:
  std::string_view text_;
};

// Trusted SQL text without values: a literal or rendered identifiers. Formats with fmt as its
// text, for statements written out whole.
class Sql {
public:
  Sql(Lit text) : text_(text.Text()) {}
  // `name` in double quotes.
  static Sql Quoted(Name name);
  // "qualifier"."name".
  static Sql Quoted(Name qualifier, Name name);
  // "table" AS "alias".
  static Sql Aliased(Name table, Name alias);

  const std::string& Text() const { return text_; }

private:
  Sql() = default;
  std::string text_;
};

// An identifier built at run time from names the program made (a per-mailbox table
// "<prefix>_message"): only ASCII letters, digits and "_", 1 to 63 bytes, checked by Checked, the
// only way to make one. Rendered in double quotes.
class Ident {
public:
  // Fails ("invalid identifier ...") for any other name.
  static Result<Ident> Checked(std::string_view name);
  // The quoted name.
  const std::string& Text() const { return quoted_; }
  friend bool operator==(const Ident&, const Ident&) = default;

private:
  explicit Ident(std::string quoted) : quoted_(std::move(quoted)) {}
  std::string quoted_;
};

class Col;

// A table under an optional alias: "users" AS "u". Columns made from it are qualified by the
// alias (or by the table name when there is none).
class Table {
public:
  constexpr Table(Name name) : name_(name) {}
  constexpr Table(Name name, Name alias) : name_(name), alias_(alias) {}

  constexpr Name TableName() const { return name_; }
  constexpr std::optional<Name> Alias() const { return alias_; }
  constexpr Col Column(Name column) const;
  // "users" AS "u", or "users".
  Sql Render() const;

private:
  Name name_;
  std::optional<Name> alias_;
};

// A column, qualified ("u"."id") or bare ("id").
class Col {
public:
  constexpr explicit Col(Name name) : name_(name) {}
  constexpr Col(Name qualifier, Name name) : qualifier_(qualifier), name_(name) {}

  constexpr Name ColumnName() const { return name_; }
  constexpr std::optional<Name> Qualifier() const { return qualifier_; }
  Sql Render() const;

private:
  std::optional<Name> qualifier_;
  Name name_;
};

constexpr Col Table::Column(Name column) const { return Col(alias_.value_or(name_), column); }

// A piece of a statement that may carry values: trusted text and bound values in order, numbered
// when it is added to a Stmt. Expression makers (package dt) return these.
class Frag {
public:
  Frag() = default;
  Frag(Lit text) { text_.append(text.Text()); }
  Frag(const Sql& text) : text_(text.Text()) {}
  Frag(const Table& t) : Frag(t.Render()) {}
  Frag(const Col& c) : Frag(c.Render()) {}
  Frag(const Ident& id) : text_(id.Text()) {}

  Frag& operator<<(const Frag& other);
  Frag& operator<<(Lit text) { return *this << Frag(text); }
  Frag& operator<<(const Ident& id) { return *this << Frag(id); }
  // `v` in decimal: a number the program formed itself (a count, a limit), not a caller's value.
  Frag& Int(int64_t v);
  // A placeholder for `value`, numbered when the fragment is added to a statement.
  Frag& Arg(pgdb::Param value);

private:
  friend class Stmt;
  static constexpr char kMark = '\0';  // where a value goes; no literal or name holds a NUL
  std::string text_;
  pgdb::Params params_;
};

// A statement: its text and its parameters, $1, $2, ... in the order Arg was called.
class Stmt {
public:
  Stmt() = default;
  explicit Stmt(Lit text) { text_.append(text.Text()); }

  Stmt& operator<<(Lit text) {
    text_.append(text.Text());
    return *this;
  }
  Stmt& operator<<(const Frag& frag);
  Stmt& operator<<(const Ident& id) {
    text_.append(id.Text());
    return *this;
  }
  // `v` in decimal: a number the program formed itself (a count, a limit), not a caller's value.
  Stmt& Int(int64_t v);
  // Writes the next placeholder, "$n", and binds `value` to it.
  Stmt& Arg(pgdb::Param value);

  const std::string& Text() const { return text_; }
  const pgdb::Params& Params() const { return params_; }

private:
  std::string text_;
  pgdb::Params params_;
};

}  // namespace vesk::common::dbi::gq

template <>
struct fmt::formatter<vesk::common::dbi::gq::Sql> : fmt::formatter<std::string_view> {
  auto format(const vesk::common::dbi::gq::Sql& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.Text(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::common::dbi::gq::Ident> : fmt::formatter<std::string_view> {
  auto format(const vesk::common::dbi::gq::Ident& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.Text(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::common::dbi::gq::Table> : fmt::formatter<vesk::common::dbi::gq::Sql> {
  auto format(const vesk::common::dbi::gq::Table& t, fmt::format_context& ctx) const {
    return fmt::formatter<vesk::common::dbi::gq::Sql>::format(t.Render(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::common::dbi::gq::Col> : fmt::formatter<vesk::common::dbi::gq::Sql> {
  auto format(const vesk::common::dbi::gq::Col& c, fmt::format_context& ctx) const {
    return fmt::formatter<vesk::common::dbi::gq::Sql>::format(c.Render(), ctx);
  }
};
