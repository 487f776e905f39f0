#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/sqlident/sqlident.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::fetch {

using common::trace::Trace;
using K = imap::FetchItem::Kind;

namespace {

// The mailbox's table or routine `name`, quoted.
Result<std::string> named(std::string_view prefix, std::string_view name) {
  auto id = common::sqlident::CheckedIdentifier(fmt::format("{}_{}", prefix, name));
  if (!id) return Fail(Trace(id.error()));
  return *id;
}

// The header sections and RFC822.HEADER are answered from the stored header rows.
bool fromHeaderRows(const imap::FetchItem& item) {
  if (item.kind == K::Rfc822Header) return true;
  return item.kind == K::Body && (item.section == "HEADER" || item.section == "HEADER.FIELDS" ||
                                  item.section == "HEADER.FIELDS.NOT" || item.section == "MIME");
}

std::string sectionPrefix(const imap::FetchItem& item) {
  return item.part.empty() ? std::string() : imap::partNToStr(item.part) + ".";
}

}  // namespace

bool PathFits(std::span<const int64_t> path) {
  return std::all_of(path.begin(), path.end(), [](int64_t v) { return v >= -32768 && v <= 32767; });
}

Result<QueryPart> QueryPartOf(const imap::FetchItem& item, std::string_view prefix, int n) {
  auto join = [&](std::string_view table, std::string_view alias) -> Result<std::string> {
    auto t = named(prefix, table);
    if (!t) return Fail(t.error());
    return fmt::format("join {} as {} on (m.id = {}.message_id)", *t, alias, alias);
  };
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
  if (!fromHeaderRows(item)) return joined("mp.data", "message_payload", "mp");
  std::vector<common::pgdb::Param> values;
  values.push_back(common::pgdb::Param::Int64Array(item.part));
  if (item.section == "HEADER.FIELDS" || item.section == "HEADER.FIELDS.NOT") {
    auto f = named(prefix, "imap_fetch_header_fields");
    if (!f) return Fail(f.error());
    const std::vector<std::string> names = common::helpers::StringSliceToLower(item.headers);
    values.push_back(common::pgdb::Param::TextArray(names));
    return QueryPart{fmt::format("{}(m.id, ${}::smallint[], ${}::text[], '{}')", *f, n, n + 1,
                                 item.section == "HEADER.FIELDS.NOT" ? 't' : 'f'),
                     "", std::move(values)};
  }
  auto f = named(prefix, "imap_fetch_headers");
  if (!f) return Fail(f.error());
  return QueryPart{fmt::format("{}(m.id, ${}::smallint[])", *f, n), "", std::move(values)};
}

std::string HeaderBlock(std::span<const HeaderPair> pairs, std::span<const std::string> names, bool filter,
                        bool negate) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (filter) {
      const bool listed = std::find(names.begin(), names.end(), common::helpers::unicode::ToUpper(name)) != names.end();
      if (listed == negate) continue;
    }
    if (!out.empty()) out += "\r\n";
    // The stored raw value keeps the blank after the colon and the folding; the line has one blank.
    out += common::helpers::BytesCrlfs(
        fmt::format("{}: {}", name, common::helpers::unicode::TrimSpace(value)));
  }
  if (!out.empty()) out += "\r\n\r\n";
  return out;
}

std::string HeaderFragment(const imap::FetchItem& item, std::span<const HeaderPair> pairs) {
  auto literal = [](std::string_view label, const imap::Partial& p) {
    return fmt::format("{}{} {{{}}}\r\n{}", label, p.origin, p.data.size(), p.data);
  };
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
  if (pairs.empty()) return label + " {2}\r\n\r\n";
  const bool filter = item.section != "HEADER";
  const std::string block = HeaderBlock(pairs, item.headers, filter, item.section == "HEADER.FIELDS.NOT");
  return literal(label, imap::ApplyPartial(block, item.setStart, item.setLen));
}

}  // namespace vesk::plugins::mailstorage::pgsql2::fetch
