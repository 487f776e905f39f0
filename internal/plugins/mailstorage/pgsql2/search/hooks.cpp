// What the SEARCH parser and renderer read from the database besides the statement itself: the
// flag names of the mailbox, and the Date field of each message for the SENT criteria.
#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/rawmessage/date.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/search/search.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"

namespace vesk::plugins::mailstorage::pgsql2::search {

namespace trace = common::trace;

// The first call loads the mailbox's whole flag table into flags_, and later calls search that
// copy, so a flag added in between is not found through the same object. An unknown name gives an
// empty optional, not an error.
Result<std::optional<std::string>> Hooks::LookupFlag(const Context& ctx, std::string_view name) {
  if (!flags_) {
    auto tables = sql::mboxTables(mbox_.Prefix());
    if (!tables) return Fail(trace::Trace(tables.error()));
    auto rows = q_.Query(ctx, fmt::format("select lower(name), name from {}", tables->flag.Text()));
    if (!rows) return Fail(trace::Trace(rows.error()));
    flags_.emplace();
    for (const auto row : *rows) {
      auto lower = row.At<std::string>(0);
      auto stored = row.At<std::string>(1);
      if (!lower || !stored) return Fail(trace::Trace(lower ? stored.error() : lower.error()));
      flags_->emplace_back(std::move(*lower), std::move(*stored));
    }
  }
  // The database lower-cased the keys, so the argument is lower-cased too before the exact
  // comparison: "URGENT" finds a stored "Urgent" and returns that stored spelling.
  const std::string lower = common::helpers::unicode::ToLower(name);
  for (const auto& [l, stored] : *flags_) {
    if (l == lower) return std::optional<std::string>(stored);
  }
  return std::optional<std::string>();
}

// Messages without a matching Date row get no entry at all, so callers must not expect one for
// each message in the folder.
Result<SentDates> ReadSentDates(const Context& ctx, common::pgdb::Querier& q, std::string_view prefix,
                                std::string_view folder) {
  auto tables = sql::mboxTables(prefix);
  if (!tables) return Fail(trace::Trace(tables.error()));
  // The doubled braces are fmt escapes and reach PostgreSQL as '{}'. With "distinct on", the order
  // by h.id decides which duplicate survives: Date rows 7 and 9 of one message yield row 7.
  const std::string stmt = fmt::format(
      "select distinct on (m.id) m.id, h.raw_value from {0} m join \"{1}_message_header\" h on h.message_id = m.id "
      "where m.folder_id in (select id from {2} where name = $1) and m.deleted = false and h.section = '{{}}' "
      "and lower(h.name) = 'date' order by m.id, h.id",
      tables->message.Text(), prefix, tables->folder.Text());
  SentDates out;
  auto st = q.EachRow(ctx, stmt, {std::string(folder)}, [&](const common::pgdb::Row& row) -> Status {
    auto id = row.At<int64_t>(0);
    auto raw = row.At<std::string>(1);
    if (!id || !raw) return Fail(trace::Trace(id ? raw.error() : id.error()));
    auto date = common::rawmessage::ParseMailDate(*raw);
    // An unparsable Date keeps its message in the result with an empty value instead of failing
    // the read.
    out.emplace_back(*id, date ? std::optional<int64_t>(*date) : std::nullopt);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::search
