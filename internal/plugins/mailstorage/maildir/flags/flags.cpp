/*
 * Pairs flag names with short signs in the "flags" table of a mailbox database. Lookups by name
 * read the rows and compare case-folded names in memory, while a new flag takes the first unused
 * character of a fixed pool. FlagSign joins both steps, so a caller gets a sign whether or not the
 * name was known.
 */
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::maildir::flags {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;
using common::sqlitedb::InWriteSavepoint;
using common::sqlitedb::QueryColumn;
using common::sqlitedb::Stmt;

namespace {

// Every (sign, name) row, in the database's name order.
Result<std::vector<std::pair<std::string, std::string>>> signsAndNames(const Context& ctx, Conn& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto st = conn.ExecCached(ctx, "select sign, name from flags order by name", {}, [&](const Stmt& s) -> Status {
    auto sign = s.At<std::string>(0);
    if (!sign) return Fail(sign.error());
    auto name = s.At<std::string>(1);
    if (!name) return Fail(name.error());
    rows.emplace_back(std::move(*sign), std::move(*name));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return rows;
}

// The sign stored for `name`, both sides folded by the simple case mapping (at most 62 rows:
// folding here is exact where SQL's lower() knows only ASCII).
Result<std::optional<std::string>> storedSign(const Context& ctx, Conn& conn, std::string_view name) {
  auto rows = signsAndNames(ctx, conn);
  if (!rows) return Fail(rows.error());
  const std::string folded = unicode::ToLower(name);
  // A row with an empty sign counts as not stored, so the search goes on past it. The sign can be
  // moved out because the rows are local.
  for (auto& [s, n] : *rows) {
    if (!s.empty() && unicode::ToLower(n) == folded) return std::move(s);
  }
  return std::nullopt;
}

}  // namespace

// An unknown name is an empty optional and not an error; nothing is added to the table.
Result<std::optional<std::string>> FindFlagSign(const Context& ctx, Conn& conn, std::string_view name) {
  auto sign = storedSign(ctx, conn, name);
  if (!sign) return Fail(trace::Trace(sign.error()));
  return sign;
}

Result<std::vector<std::string>> FlagNames(const Context& ctx, Conn& conn) {
  auto names = QueryColumn<std::string>(ctx, conn, "select name from flags order by name");
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

Result<std::map<std::string, std::string>> FlagSignsNames(const Context& ctx, Conn& conn) {
  auto rows = signsAndNames(ctx, conn);
  if (!rows) return Fail(trace::Trace(rows.error()));
  // Should two rows share a sign, the map keeps the first, which is the one whose name sorts
  // first.
  return std::map<std::string, std::string>(rows->begin(), rows->end());
}

Result<std::string> GetNextSign(const Context& ctx, Conn& conn) {
  auto signs = QueryColumn<std::string>(ctx, conn, "select sign from flags");
  if (!signs) return Fail(trace::Trace(signs.error()));
  std::string used;
  // Joining the signs blocks each character of a longer one: "a" and "bc" rule out a, b and c. A
  // character that no row uses any more is given out again.
  for (const auto& sign : *signs) used += sign;
  for (const char c : FlagCharPool) {
    if (used.find(c) == std::string::npos) return std::string(1, c);
  }
  return Fail(trace::Error("no more signs for new flag"));
}

Result<std::string> FlagSign(const Context& ctx, Conn& conn, std::string_view name) {
  std::string sign;
  // Lookup, choice of sign and insert belong in one savepoint, because the chosen sign is free
  // only as long as no other write comes between.
  auto st = InWriteSavepoint(ctx, conn, [&]() -> Status {
    auto stored = storedSign(ctx, conn, name);
    if (!stored) return Fail(stored.error());
    // Tests the optional inside the result; the result itself was checked above.
    if (*stored) {
      sign = std::move(**stored);
      return {};
    }
    auto next = GetNextSign(ctx, conn);
    if (!next) return Fail(next.error());
    // The name is stored as given, not folded. After "Work" is added, asking for "WORK" finds the
    // same sign.
    if (auto ins = conn.ExecCached(ctx, "insert into flags(sign, name) values(?, ?)", {*next, name}); !ins) {
      return Fail(ins.error());
    }
    sign = std::move(*next);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return sign;
}

}  // namespace vesk::plugins::mailstorage::maildir::flags
