/*
 * Turns a parsed FETCH item into the SQL that reads its data and, for header items, turns the
 * stored pairs into reply text. QueryPartOf picks a plain column, a joined table or a subselect on
 * the header rows; FromPayload makes the choice between the stored message and those rows, so it
 * also tells what the column holds. The subselect's array text goes through DecodeHeaderPairs,
 * whose pairs HeaderFragment renders, while EmptyForm builds the answer when there is nothing to
 * render. ReadFlagNames stands apart and shares only the quoting of table names.
 */
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/pgdb/array.hpp"
#include "internal/common/sqlident/sqlident.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::fetch {

using common::trace::Trace;
using K = imap::FetchItem::Kind;

namespace {

// The mailbox's table or routine `name`, quoted. The server cut the names that the migrations made
// to their first 63 bytes ("<40 hex digits>_imap_fetch_header_fields" is 65 long), so the name is
// cut the same way to name what exists.
Result<std::string> named(std::string_view prefix, std::string_view name) {
  // The check runs on the name after the cut, so a bad character in the prefix is an error here
  // and never reaches the SQL text.
  std::string full = fmt::format("{}_{}", prefix, name);
  if (full.size() > common::sqlident::kMaxIdentifierLength) full.resize(common::sqlident::kMaxIdentifierLength);
  auto id = common::sqlident::CheckedIdentifier(full);
  if (!id) return Fail(Trace(id.error()));
  return *id;
}

// The field sections are answered from the stored header rows. HEADER, MIME and RFC822.HEADER
// are the header's lines as read, lines that are no field among them, which only the payload holds.
bool fromHeaderRows(const imap::FetchItem& item) {
  return item.kind == K::Body && (item.section == "HEADER.FIELDS" || item.section == "HEADER.FIELDS.NOT");
}

// The path {1, 2} gives "1.2." and an empty path gives nothing, so the message's own header is
// labelled BODY[HEADER] without a leading dot.
std::string sectionPrefix(const imap::FetchItem& item) {
  return item.part.empty() ? std::string() : imap::partNToStr(item.part) + ".";
}

}  // namespace

// An empty path passes, which lets BODY[] through; {1, 40000} fails on its second number.
bool PathFits(std::span<const int64_t> path) {
  return std::all_of(path.begin(), path.end(), [](int64_t v) { return v >= -32768 && v <= 32767; });
}

// The columns refer to the message row as m, an alias the surrounding statement has to define.
Result<QueryPart> QueryPartOf(const imap::FetchItem& item, std::string_view prefix, int n) {
  auto join = [&](std::string_view table, std::string_view alias) -> Result<std::string> {
    auto t = named(prefix, table);
    if (!t) return Fail(t.error());
    return fmt::format("join {} as {} on (m.id = {}.message_id)", *t, alias, alias);
  };
  // The alias must be the one the column text already uses, as in "e.data" with "e".
  auto joined = [&](std::string column, std::string_view table, std::string_view alias) -> Result<QueryPart> {
    auto j = join(table, alias);
    if (!j) return Fail(j.error());
    return QueryPart{std::move(column), std::move(*j), {}};
  };
  switch (item.kind) {
    case K::Uid:
      return QueryPart{"m.uid", "", {}};
    case K::InternalDate:
      return QueryPart{"m.date", "", {}};
    case K::Rfc822Size:
      return QueryPart{"m.size", "", {}};
    case K::Flags: {
      auto f = named(prefix, "imap_fetch_flags");
      if (!f) return Fail(f.error());
      return QueryPart{fmt::format("{}(m.id, 'f', 't', '\\Seen')", *f), "", {}};
    }
    case K::Envelope:
      return joined("e.data", "envelope", "e");
    case K::BodyStructure:
      return joined("bs.struct", "bodysrtucture", "bs");
    // These two kinds differ only in the case of one letter. They read two columns of one table
    // under separate aliases, so a statement can hold both joins. The table name is spelled in the
    // SQL exactly as here.
    case K::Bodystructure:
      return joined("bs_long.struct_ext", "bodysrtucture", "bs_long");
    case K::Rfc822:
    case K::Rfc822Text:
    case K::Rfc822Header:
    case K::Body:
      break;
  }
  // A path beyond what the stored rows address names no part: nothing to read.
  if (!PathFits(item.part)) return QueryPart{"null", "", {}};
  // This comes after the path check, so an unfit path never joins the payload. Past this line only
  // HEADER.FIELDS[.NOT] of the whole message is left, and item.part is empty.
  if (FromPayload(item)) return joined("mp.data", "message_payload", "mp");
  // HEADER.FIELDS[.NOT]: the kept rows in the order of the message's fields, which is the order
  // they were stored in.
  auto h = named(prefix, "message_header");
  if (!h) return Fail(h.error());
  // The order of the pushes fixes the numbering: with n = 2 the path is $2 and the names are $3.
  // The names are lowered to match lower(h.name) in the query.
  std::vector<common::pgdb::Param> values;
  values.push_back(common::pgdb::Param::Int64Array(item.part));
  values.push_back(common::pgdb::Param::TextArray(common::helpers::StringSliceToLower(item.headers)));
  // With no matching row array_agg yields NULL, which DecodeHeaderPairs reads as no pairs.
  // Comparing the match with true or false lets one query text serve both the list and its
  // negation.
  return QueryPart{fmt::format("(select array_agg(array[h.name, h.raw_value] order by h.id) from {} as h "
                               "where h.message_id = m.id and h.section = ${}::smallint[] "
                               "and (lower(h.name) = any(${}::text[])) = {})",
                               *h, n, n + 1, item.section == "HEADER.FIELDS.NOT" ? "false" : "true"),
                   "", std::move(values)};
}

std::string HeaderBlock(std::span<const HeaderPair> pairs, std::span<const std::string> names, bool filter,
                        bool negate) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (filter) {
      // Only the pair's name is upper-cased here; a lower-case entry in names would never match.
      const bool listed = std::find(names.begin(), names.end(), common::helpers::unicode::ToUpper(name)) != names.end();
      // A listed name is dropped when negate is set, an unlisted one when it is not.
      if (listed == negate) continue;
    }
    if (!out.empty()) out += "\r\n";
    // The stored raw value keeps the blank after the colon and the folding; the line has one blank.
    out += common::helpers::BytesCrlfs(
        fmt::format("{}: {}", name, common::helpers::unicode::TrimSpace(value)));
  }
  // If the filter drops every pair the block stays empty and gets no closing blank line.
  if (!out.empty()) out += "\r\n\r\n";
  return out;
}

std::string HeaderFragment(const imap::FetchItem& item, std::span<const HeaderPair> pairs) {
  const auto literal = imap::PartialFragment;
  // Handled first because its label has no BODY[...] part; without pairs the empty block gives
  // {0}.
  if (item.kind == K::Rfc822Header) return literal("RFC822.HEADER", imap::Partial{HeaderBlock(pairs), ""});
  if (item.section == "MIME") {
    const std::string label = fmt::format("BODY[{}.MIME]", imap::partNToStr(item.part));
    if (pairs.empty()) return label + " {0}\r\n";
    const std::string block = HeaderBlock(pairs);
    return literal(label, imap::Partial{block, ""});
  }
  std::string label = fmt::format("BODY[{}{}", sectionPrefix(item), item.section);
  if (!item.headers.empty()) label += fmt::format(" ({})", fmt::join(item.headers, " "));
  label += "]";
  // Returned before the partial range is applied, so BODY[HEADER]<0.10> without pairs carries no
  // <0>.
  if (pairs.empty()) return label + " {2}\r\n\r\n";
  // The names are matched again here, so the caller may pass either the rows the query chose or a
  // full header.
  const bool filter = item.section != "HEADER";
  const std::string block = HeaderBlock(pairs, item.headers, filter, item.section == "HEADER.FIELDS.NOT");
  return literal(label, imap::ApplyPartial(block, item.setStart, item.setLen));
}

bool FromPayload(const imap::FetchItem& item) {
  switch (item.kind) {
    case K::Rfc822:
    case K::Rfc822Text:
    case K::Rfc822Header:
      return true;
    case K::Body:
      // For a Body item the answer is false only for HEADER.FIELDS[.NOT] with an empty path.
      return !fromHeaderRows(item) || !item.part.empty();
    default:
      return false;
  }
}

std::string EmptyForm(const imap::FetchItem& item) {
  switch (item.kind) {
    case K::Rfc822:
      return "RFC822 {0}\r\n";
    case K::Rfc822Text:
      return "RFC822.TEXT {0}\r\n";
    case K::Rfc822Header:
      return HeaderFragment(item, {});
    case K::Body:
      // The doubled braces are fmt's escape and print as {0}. The item's range is left out of the
      // label.
      if (item.section.empty()) return fmt::format("BODY[{}] {{0}}\r\n", imap::partNToStr(item.part));
      if (item.section == "TEXT") return fmt::format("BODY[{}TEXT] {{0}}\r\n", sectionPrefix(item));
      return HeaderFragment(item, {});
    default:
      return "";
  }
}

Result<std::vector<HeaderPair>> DecodeHeaderPairs(std::optional<std::string_view> literal) {
  std::vector<HeaderPair> out;
  if (!literal) return out;
  std::string_view s = *literal;
  auto bad = [&] { return Fail(common::trace::Error(fmt::format("malformed header pairs {}", s.substr(0, 80)))); };
  // "{}" passes with nothing inside, so the loop does not run and the result is empty.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  const std::string_view inner = s.substr(1, s.size() - 2);
  // Each element is one "{name,value}" literal; quotes and backslashes inside values are kept
  // for DecodeArray, which reads them.
  size_t i = 0;
  while (i < inner.size()) {
    if (inner[i] == ',') {
      ++i;
      continue;
    }
    if (inner[i] != '{') return bad();
    size_t j = i + 1;
    bool quoted = false;
    for (; j < inner.size(); ++j) {
      const char c = inner[j];
      // Inside quotes a backslash takes the next character with it, so \" does not end the quotes.
      // That extra step can carry j past the end, which is why the check after the loop uses >=.
      if (quoted && c == '\\') {
        ++j;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == '}') {
        break;
      }
    }
    if (j >= inner.size()) return bad();
    auto pair = common::pgdb::DecodeArray(inner.substr(i, j - i + 1));
    if (!pair) return Fail(Trace(pair.error()));
    // An element must hold exactly two values, neither of them NULL.
    if (pair->size() != 2 || !(*pair)[0] || !(*pair)[1]) return bad();
    out.push_back({std::move(*(*pair)[0]), std::move(*(*pair)[1])});
    i = j + 1;
  }
  return out;
}

Result<std::map<std::string, std::string>> FlagTable::ReadFlagNames(const Context& ctx) {
  auto table = named(prefix_, "flag");
  if (!table) return Fail(Trace(table.error()));
  // The id is cast to text so that it can serve directly as the map's key; one unreadable row
  // fails the whole read.
  auto rows = q_.Query(ctx, fmt::format("select id::text, name from {}", *table));
  if (!rows) return Fail(Trace(rows.error()));
  std::map<std::string, std::string> out;
  for (const auto row : *rows) {
    auto id = row.At<std::string>(0);
    auto name = row.At<std::string>(1);
    if (!id || !name) return Fail(Trace(!id ? id.error() : name.error()));
    out.emplace(std::move(*id), std::move(*name));
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::fetch
