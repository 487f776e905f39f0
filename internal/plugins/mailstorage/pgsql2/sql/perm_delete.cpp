// Permanent deletion by a condition list, and the export cursor of one folder.

#include "internal/plugins/mailstorage/pgsql2/sql/perm_delete.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/helpers/slices/go_try_each.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/records/rules.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;
using Kind = PermDeleteCond::Kind;

namespace {

// Mailboxes searched or deleted at once.
constexpr int64_t kMailboxesAtOnce = 10;
// Export rows fetched per round trip; each carries a whole message.
constexpr size_t kExportBatch = 50;

Error wrongFormat() { return trace::Error("condition wrong format"); }
Error unknownToken() { return trace::Error("unknown token"); }

// Folds the 26 ASCII letters by hand, so the result doesn't depend on the process locale; bytes
// outside A to Z compare as they are. Ranges of different length are unequal, so "or" matches "OR"
// but not "or ".
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The SQL comparison operators, written from this list and never from the condition.
std::optional<gq::Lit> comparison(std::string_view op) {
  // The result doubles as a validity test: nullopt means the operator is unknown. compileOne
  // relies on that to reject a condition, which lets renderCond dereference the result for size
  // and spam_score without checking again.
  if (op == "=") return gq::Lit(" = ");
  if (op == "<>") return gq::Lit(" <> ");
  if (op == "!=") return gq::Lit(" != ");
  if (op == "<") return gq::Lit(" < ");
  if (op == "<=") return gq::Lit(" <= ");
  if (op == ">") return gq::Lit(" > ");
  if (op == ">=") return gq::Lit(" >= ");
  return std::nullopt;
}

// The Unix seconds of 00:00:00 UTC of the day "YYYY-MM-DD".
Result<int64_t> dayStart(std::string_view day) {
  auto bad = [&] { return trace::Errorf("parsing time \"{}\": not a date of the form YYYY-MM-DD", day); };
  // The length is tested first, so the fixed positions read here and in num below are within the
  // string.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return Fail(bad());
  auto num = [&](size_t at, size_t len, int& out) {
    // Digits are checked before from_chars because it would accept a minus sign and would stop
    // quietly at the first non-digit, reading "1x" as 1. With two or four digits the value also
    // fits an int, so its result needs no check.
    for (size_t i = at; i < at + len; ++i) {
      if (day[i] < '0' || day[i] > '9') return false;
    }
    std::from_chars(day.data() + at, day.data() + at + len, out);
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return Fail(bad());
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Catches what the digit checks let through: month 00 or 13, day 31 in a short month, and
  // 2023-02-29, while 2024-02-29 passes.
  if (!ymd.ok()) return Fail(trace::Errorf("parsing time \"{}\": day out of range", day));
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::sys_days(ymd).time_since_epoch()).count();
}

// Accepts text only if the whole of it is one finite number. from_chars stops at the first
// character it can't use, so the end pointer is compared to refuse "5.0abc"; it also reads "inf"
// and "nan", which isfinite refuses. A leading plus sign or space is an error too.
Result<double> parseScore(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return Fail(trace::Errorf("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
  }
  return v;
}

// Turns one token list into a checked condition. The first token picks the form: body, date, size
// and spam_score are followed by an operator and a value, while header has its name before the
// operator, as in header, Subject, =, invoice. Tokens beyond those are ignored. spamHeader is a
// cache that the caller keeps across conditions.
Result<PermDeleteCond> compileOne(const Context& ctx, const std::vector<std::string>& c,
                                  std::optional<std::string>& spamHeader) {
  if (c.empty()) return Fail(wrongFormat());
  PermDeleteCond out;
  const std::string& field = c[0];
  // Takes no operator or value, so the condition is returned as default-constructed.
  if (field == "all") return out;
  if (field == "body" || field == "header") {
    const bool header = field == "header";
    // The token count is tested before indexing: header needs four tokens because of its name,
    // body needs three. The indexes below shift by one for the same reason.
    if (c.size() < (header ? 4u : 3u)) return Fail(wrongFormat());
    out.kind = header ? Kind::Header : Kind::Body;
    out.op = c[header ? 2 : 1];
    if (out.op != "=" && out.op != "!") return Fail(unknownToken());
    if (header) out.header = c[1];
    out.text = c[header ? 3 : 2];
    return out;
  }
  if (field == "date") {
    if (c.size() < 3) return Fail(wrongFormat());
    out.kind = Kind::Date;
    out.op = c[1];
    if (out.op != "=" && out.op != "<=" && out.op != ">=") return Fail(unknownToken());
    auto start = dayStart(c[2]);
    if (!start) return Fail(trace::Trace(start.error()));
    // Both ends of the day are kept whatever the operator, and renderCond picks the ones it needs.
    // For 2024-03-01 from is 1709251200 and to is 1709337600; ">=" renders from, "<=" renders to,
    // and "=" renders both.
    out.from = *start;
    out.to = *start + 24 * 3600;
    return out;
  }
  if (field == "size") {
    if (c.size() < 3) return Fail(wrongFormat());
    out.kind = Kind::Size;
    out.op = c[1];
    if (!comparison(out.op)) return Fail(unknownToken());
    auto size = common::records::ParseRuleSizeStr(c[2]);
    if (!size) return Fail(trace::Trace(size.error()));
    // A size condition has a single operand, carried in from; to is not used for it.
    out.from = *size;
    return out;
  }
  if (field == "spam_score") {
    if (c.size() < 3) return Fail(trace::Error("wrong condition format"));
    out.kind = Kind::SpamScore;
    out.op = c[1];
    if (!comparison(out.op)) return Fail(unknownToken());
    auto score = parseScore(c[2]);
    if (!score) return Fail(trace::Trace(score.error()));
    out.score = *score;
    // The setting is read on the first spam_score condition and reused for the rest, so a search
    // without such a condition doesn't read it, and all the scores in one search are looked up
    // under the same header name.
    if (!spamHeader) {
      auto name = ::vesk::settings::SpamAV.SpamScoreMimeHeader.Get(ctx);
      if (!name) return Fail(trace::Trace(name.error()));
      spamHeader = std::move(*name);
    }
    out.header = *spamHeader;
    return out;
  }
  return Fail(unknownToken());
}

// The tables a search reads besides the message rows.
struct SearchTables {
  gq::Ident message;
  gq::Ident parts;
  gq::Ident headers;
};

// Table names can't be bound as statement arguments, so the names derived from the mailbox prefix
// go through mboxTables or Ident::Checked, and a failure there stops the search before any SQL is
// built.
Result<SearchTables> searchTables(std::string_view prefix) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  auto parts = gq::Ident::Checked(fmt::format("{}_message_part_tsvector", prefix));
  if (!parts) return Fail(trace::Trace(parts.error()));
  auto headers = gq::Ident::Checked(fmt::format("{}_message_header", prefix));
  if (!headers) return Fail(trace::Trace(headers.error()));
  return SearchTables{t->message, *parts, *headers};
}

// Each condition is one test of the message row m: a message is selected once whatever number of
// parts or header rows match, and "!" means that none of them matches.
void renderCond(gq::Stmt& s, const SearchTables& t, const PermDeleteCond& c, int64_t i) {
  // Names the subquery's table after the position of the condition, such as mh_2 for the third, so
  // the subqueries of one statement have distinct aliases.
  auto alias = [&] {
    s << "mh_";
    s.Int(i);
  };
  switch (c.kind) {
    case Kind::All:
      s << "true";
      return;
    case Kind::Body:
    case Kind::Header:
      // Body and header tests share one shape and differ in the table and in the extra name test.
      // The operator is either "=" or "!" here, as compileOne let nothing else through, so
      // whatever is not "!" means that a match must exist.
      s << (c.op == "!" ? gq::Lit("not exists (select 1 from ") : gq::Lit("exists (select 1 from "))
        << (c.kind == Kind::Body ? t.parts : t.headers) << " as ";
      alias();
      s << " where ";
      alias();
      s << ".message_id = m.id and ";
      if (c.kind == Kind::Header) {
        alias();
        s << ".name = ";
        s.Arg(c.header) << " and ";
      }
      alias();
      // This is a full-text match, not a substring search: plainto_tsquery normalises the text
      // with the russian configuration and requires all the resulting words. The text is bound as
      // an argument, so quotes or operators in it are not read as SQL.
      s << ".ts_field @@ plainto_tsquery('russian', ";
      s.Arg(c.text) << "))";
      return;
    case Kind::Date:
      // Two independent tests produce the three forms: "=" passes both and joins them with "and",
      // while ">=" and "<=" each leave out the other bound.
      if (c.op != "<=") {
        s << "m.date >= ";
        s.Arg(c.from) << "::bigint";
      }
      if (c.op == "=") s << " and ";
      if (c.op != ">=") {
        s << "m.date <= ";
        s.Arg(c.to) << "::bigint";
      }
      return;
    case Kind::Size:
      // The dereference relies on compileOne having accepted the operator; a condition built some
      // other way must hold one that comparison knows.
      s << "m.size" << *comparison(c.op);
      s.Arg(c.from) << "::bigint";
      return;
    case Kind::SpamScore: {
      // numeric, not double precision: a long run of digits is a large number, not a failed cast.
      s << "exists (select 1 from " << t.headers << " as ";
      alias();
      s << " where ";
      alias();
      s << ".message_id = m.id and ";
      alias();
      s << ".name = ";
      // The header value is stripped to digits, dots and minus signs and then has to look like a
      // number before it is cast: "score 7.5" becomes 7.5, while "1-2" fails the pattern and
      // counts as no match. The case expression keeps the cast behind the pattern test; a plain
      // "and" would not guarantee that order, and one malformed header could fail the whole
      // statement.
      s.Arg(c.header) << " and case when regexp_replace(";
      alias();
      s << ".raw_value, '[^0-9.-]+', '', 'g') ~ '^-?([0-9]+\\.?[0-9]*|\\.[0-9]+)$' then regexp_replace(";
      alias();
      s << ".raw_value, '[^0-9.-]+', '', 'g')::numeric" << *comparison(c.op);
      // A message without the header is treated as having score 0, so "< 5" selects it and "> 5"
      // does not. A message whose header is present but not numeric gets no such default and isn't
      // selected by either half.
      s.Arg(c.score) << "::float8::numeric else false end) or (not exists (select 1 from " << t.headers << " as ";
      alias();
      s << " where ";
      alias();
      s << ".message_id = m.id and ";
      alias();
      s << ".name = ";
      s.Arg(c.header) << ") and 0" << *comparison(c.op);
      s.Arg(c.score) << "::float8)";
      return;
    }
  }
}

// Builds one select over the mailbox's message table, with the conditions joined by "and" or "or".
// The list must not be empty, or the statement would end at "where"; CompilePermDeleteSearch
// refuses an empty list.
Result<gq::Stmt> searchStmt(std::string_view prefix, const PermDeleteSearch& search) {
  auto t = searchTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("select m.id from ");
  s << t->message << " as m where ";
  for (size_t i = 0; i < search.conds.size(); ++i) {
    if (i > 0) s << (search.any ? gq::Lit(" or ") : gq::Lit(" and "));
    // The parentheses matter: a spam_score test contains a top-level "or" that would otherwise
    // bind wrongly with the "and" between conditions.
    s << "(";
    renderCond(s, *t, search.conds[i], static_cast<int64_t>(i));
    s << ")";
  }
  return s;
}

}  // namespace

// Checks the whole search before any mailbox is touched, so a malformed condition fails the call
// rather than half of the mailboxes. The first bad condition ends it.
Result<PermDeleteSearch> CompilePermDeleteSearch(const Context& ctx, const types::RuleConditionStruct& condition) {
  // A missing or empty list is an error and not "match everything"; selecting all messages takes
  // an explicit "all" condition.
  if (!condition.Conditions || condition.Conditions->empty()) return Fail(wrongFormat());
  PermDeleteSearch out;
  std::optional<std::string> spamHeader;  // read once, for the first spam_score condition
  for (const auto& c : *condition.Conditions) {
    auto one = compileOne(ctx, c, spamHeader);
    if (!one) return Fail(trace::Trace(one.error()));
    out.conds.push_back(std::move(*one));
  }
  // The joining word is required even for a single condition; anything but "and" or "or", in
  // whatever case, is refused.
  if (equalFold(condition.Op, "or")) {
    out.any = true;
  } else if (!equalFold(condition.Op, "and")) {
    return Fail(unknownToken());
  }
  return out;
}

Result<std::vector<int64_t>> findMailsForPermDeletionRoutine(const Context& ctx, pool::Pool& pools,
                                                             std::string_view domain, std::string_view prefix,
                                                             const PermDeleteSearch& search) {
  auto s = searchStmt(prefix, search);
  if (!s) return Fail(trace::Trace(s.error()));
  auto ids = getSlice<int64_t>(ctx, prefix, pools, domain, *s);
  if (!ids) return Fail(trace::Trace(ids.error()));
  return ids;
}

// Counts the matches per mailbox without deleting anything. The condition is compiled once and
// then shared read-only by the tasks. Mailboxes without a match are absent from the result, not
// listed with zero.
Result<std::map<std::string, int64_t>> FindMailsForPermDeletion(const Context& ctx, pool::Pool& pools,
                                                                std::string_view domain,
                                                                const types::MailsPermDeletionInfo& info,
                                                                const std::function<Status()>& updateProccess) {
  auto search = CompilePermDeleteSearch(ctx, info.Condition);
  if (!search) return Fail(trace::Trace(search.error()));
  auto prefixes = getSlice<std::string>(ctx, "", pools, domain,
                                        "select prefix from mailboxes where domain = $1 and archived = false",
                                        {domain});
  if (!prefixes) return Fail(trace::Trace(prefixes.error()));

  std::mutex mu;
  std::map<std::string, int64_t> found;
  const std::string dom(domain);
  // Declared after what its tasks use: leaving the scope waits for them first.
  auto errs = common::helpers::slices::GoTryEach(
      std::move(*prefixes), kMailboxesAtOnce, [&](size_t, const std::string& prefix) -> Status {
        // Tasks capture dom, a string owned by this function, instead of the caller's view.
        auto ids = findMailsForPermDeletionRoutine(ctx, pools, dom, prefix, *search);
        if (!ids) return Fail(trace::Trace(ids.error()));
        if (!ids->empty()) {
          // The lock covers just the map update. The progress callback runs outside it, for
          // mailboxes without matches too, and may be called from several tasks at once, so it
          // must cope with concurrent calls.
          std::lock_guard lock(mu);
          found[prefix] = static_cast<int64_t>(ids->size());
        }
        if (auto st = updateProccess(); !st) return Fail(trace::Trace(st.error()));
        return {};
      });
  if (Error err = errs.Receive()) return Fail(trace::Trace(err));
  std::lock_guard lock(mu);
  return found;
}

// Searches again instead of taking ids from FindMailsForPermDeletion, so it deletes what matches
// at this moment, in the mailboxes the caller lists. Mailboxes are handled by separate
// permDeleteRoutine calls, each with its own transaction, so an error in one does not undo those
// already committed.
Status MailPermDelete(const Context& ctx, pool::Pool& pools, std::string_view domain,
                      const std::vector<std::string>& prefixes, const types::MailsPermDeletionInfo& info,
                      const std::function<Status(int64_t)>& updateProccess) {
  auto search = CompilePermDeleteSearch(ctx, info.Condition);
  if (!search) return Fail(trace::Trace(search.error()));
  const std::string dom(domain);
  auto errs = common::helpers::slices::GoTryEach(
      prefixes, kMailboxesAtOnce, [&](size_t, const std::string& prefix) -> Status {
        auto ids = findMailsForPermDeletionRoutine(ctx, pools, dom, prefix, *search);
        if (!ids) return Fail(trace::Trace(ids.error()));
        if (auto st = permDeleteRoutine(ctx, pools, dom, prefix, *ids); !st) return Fail(trace::Trace(st.error()));
        // Reported after the mailbox's deletion has succeeded, and with the number of ids the
        // search found, which may be zero. As in the search, calls may come from several tasks at
        // once.
        if (auto st = updateProccess(static_cast<int64_t>(ids->size())); !st) return Fail(trace::Trace(st.error()));
        return {};
      });
  if (Error err = errs.Receive()) return Fail(trace::Trace(err));
  return {};
}

Status permDeleteRoutine(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                         const std::vector<int64_t>& ids) {
  // Nothing to delete, so no connection is taken and no transaction is opened.
  if (ids.empty()) return {};
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));

  gq::Stmt del("delete from ");
  del << t->message << " where id = any(";

  // The folders are locked first, in id order, as every writer of a folder's messages and figures
  // locks its folder before its message rows: an expunge or append beside this never deadlocks
  // with it, and the recounts see what such a writer committed.
  gq::Stmt lock("select id, name from ");
  // The folders are derived from the messages themselves, so the caller passes ids alone. This
  // must run before the deletes, since afterwards the subquery would no longer find the rows.
  lock << t->folder << " where id in (select folder_id from " << t->message << " where id = any(";
  lock.Arg(pgdb::Param::Int64Array(ids)) << "::bigint[])) order by id for update";

  // Locking, deleting and recounting share one transaction, so other sessions don't see messages
  // gone while the folder figures still count them.
  auto st = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    auto locked = tx.Query(ctx, lock.Text(), lock.Params());
    if (!locked) return Fail(trace::Trace(locked.error()));
    // The delete returns folder ids but the recount steps take folder names, so the names are kept
    // from the locking query.
    std::map<int64_t, std::string> names;
    for (const pgdb::Row row : *locked) {
      auto id = row.At<int64_t>(0);
      if (!id) return Fail(trace::Trace(id.error()));
      auto name = row.At<std::string>(1);
      if (!name) return Fail(trace::Trace(name.error()));
      names[*id] = std::move(*name);
    }
    std::vector<int64_t> folders;  // in the order first seen
    std::set<int64_t> seen;
    // Splits the ids so that one statement doesn't carry them all; the last batch takes what
    // remains.
    for (size_t at = 0; at < ids.size(); at += kPermDeleteBatch) {
      const size_t n = std::min(kPermDeleteBatch, ids.size() - at);
      const std::span<const int64_t> batch(ids.data() + at, n);
      // Starts from a fresh copy of the common beginning, because Arg and << append to the
      // statement and the next batch needs it unchanged.
      gq::Stmt s = del;
      s.Arg(pgdb::Param::Int64Array(batch)) << "::bigint[]) returning folder_id";
      auto touched = getTxSlice<int64_t>(ctx, tx, s);
      if (!touched) return Fail(trace::Trace(touched.error()));
      for (int64_t f : *touched) {
        // insert reports whether the id is new, so a folder that returns many rows, or turns up in
        // several batches, is listed once.
        if (seen.insert(f).second) folders.push_back(f);
      }
    }
    // Runs after the last batch, so a folder is recounted once however many batches touched it. An
    // error in any step leaves through the callback and fails the transaction.
    for (int64_t f : folders) {
      const std::string& folder = names[f];  // a message's folder never changes: it was locked
      for (auto step : {recalculateMessageNums, recalculateFolderMsgCount, RecalculateFolderUnseen,
                        RecalculateFolderDeleted}) {
        if (auto done = step(ctx, tx, prefix, folder); !done) return Fail(trace::Trace(done.error()));
      }
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// ---- Export cursor -------------------------------------------------------------------------------

struct MaildirExportIterator::State {
  // Next takes no context, so the one given when the cursor was opened is kept for its fetches.
  Context ctx = Context::Background();
  // Declared before tx, so it is destroyed after it: the pool outlives the transaction that runs
  // on it.
  std::shared_ptr<pgdb::Pool> pool;
  std::optional<pgdb::Tx> tx;
  // Together with flagNameToSign this makes a two-step lookup, from the ids stored with a message
  // to flag names, and from those to Maildir letters.
  std::map<int64_t, std::string> flagIdToName;
  std::map<std::string, char> flagNameToSign;
  pgdb::Rows batch;
  size_t taken = 0;  // rows of `batch` moved to; the current one is the last of them
  // Set by a short fetch; rows still in batch are handed out before it is looked at.
  bool end = false;
};

namespace {

// A fixed name is enough because PostgreSQL cursor names are local to a session, and an iterator
// keeps its own transaction open.
constexpr std::string_view kCursor = "vesk_maildir_export";

// Maildir lists the letters in ASCII order.
constexpr std::array<std::pair<std::string_view, char>, 6> kLetters{{
    {"\\Draft", 'D'}, {"\\Flagged", 'F'}, {"$Forwarded", 'P'}, {"\\Answered", 'R'}, {"\\Seen", 'S'},
    {"\\Deleted", 'T'}}};

}  // namespace

MaildirExportIterator::MaildirExportIterator(std::unique_ptr<State> state) : s_(std::move(state)) {}
MaildirExportIterator::MaildirExportIterator(MaildirExportIterator&&) noexcept = default;
MaildirExportIterator::~MaildirExportIterator() = default;  // the transaction rolls back with it

// Moves to the next row, fetching a new batch when the current one is used up. With 120 messages
// it fetches 50, 50 and 20, and the short third batch marks the end. With 100 it needs a third,
// empty fetch to learn that nothing is left.
Result<bool> MaildirExportIterator::Next() {
  if (!s_ || !s_->tx) return false;
  if (s_->taken < s_->batch.Size()) {
    ++s_->taken;
    return true;
  }
  if (s_->end) return false;
  auto rows = s_->tx->Query(s_->ctx, fmt::format("fetch forward {} from {}", kExportBatch, kCursor));
  if (!rows) return Fail(trace::Trace(rows.error()));
  s_->batch = std::move(*rows);
  s_->taken = 0;
  if (s_->batch.Size() < kExportBatch) s_->end = true;
  if (s_->batch.Empty()) return false;
  // The first row of the new batch becomes the current one at once, so a true result means that
  // Val has a row to read.
  s_->taken = 1;
  return true;
}

// Reads the current row without moving, so it can be called repeatedly; Next must have returned
// true first. Columns are read by position and follow the select list in GetMaildirExportIterator:
// date, flags, data.
Result<ExportMessage> MaildirExportIterator::Val() const {
  if (!s_ || s_->taken == 0) return Fail(trace::Error("export cursor: no current row"));
  const pgdb::Row row = s_->batch[s_->taken - 1];
  ExportMessage out;
  auto date = row.At<int64_t>(0);
  if (!date) return Fail(trace::Trace(date.error()));
  out.date = common::timeutil::Time::FromUnix(*date);
  // The flags column may be null, which is read as a message without flags.
  auto flags = row.At<std::optional<std::vector<int64_t>>>(1);
  if (!flags) return Fail(trace::Trace(flags.error()));
  auto data = row.At<std::string>(2);
  if (!data) return Fail(trace::Trace(data.error()));
  out.data = std::move(*data);
  // An ordered set gives the letters in ASCII order without duplicates, whatever order the ids are
  // stored in: \Seen and \Flagged come out as "FS". Ids without a name and flags without a Maildir
  // letter are skipped.
  std::set<char> letters;
  for (int64_t id : flags->value_or(std::vector<int64_t>{})) {
    auto name = s_->flagIdToName.find(id);
    if (name == s_->flagIdToName.end()) continue;
    auto sign = s_->flagNameToSign.find(name->second);
    if (sign != s_->flagNameToSign.end()) letters.insert(sign->second);
  }
  out.letters.assign(letters.begin(), letters.end());
  return out;
}

Status MaildirExportIterator::Close(const Context& ctx) {
  if (!s_ || !s_->tx) return {};
  // The transaction is taken out of the state before the rollback, so the iterator counts as
  // closed even if that fails, and a second Close returns success.
  pgdb::Tx tx = std::move(*s_->tx);
  s_->tx.reset();
  s_->batch = pgdb::Rows();
  // Only read: the end of the transaction closes the cursor.
  if (auto st = tx.Rollback(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Opens a cursor over the undeleted messages of one folder, so a large folder is read in batches
// instead of being held in memory at once. An unknown folder name gives an empty export, not an
// error.
Result<MaildirExportIterator> GetMaildirExportIterator(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                       std::string_view prefix, std::string_view folder) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  auto payload = gq::Ident::Checked(fmt::format("{}_message_payload", prefix));
  if (!payload) return Fail(trace::Trace(payload.error()));
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));

  auto s = std::make_unique<MaildirExportIterator::State>();
  s->ctx = ctx;
  s->pool = *conn;
  gq::Stmt flags("select id, name from ");
  flags << t->flag;
  // Flag names are loaded once, before the transaction begins; a flag added later has no entry
  // here and Val skips its id.
  auto rows = s->pool->Query(ctx, flags.Text());
  if (!rows) return Fail(trace::Trace(rows.error()));
  for (const pgdb::Row row : *rows) {
    auto id = row.At<int64_t>(0);
    if (!id) return Fail(trace::Trace(id.error()));
    auto name = row.At<std::string>(1);
    if (!name) return Fail(trace::Trace(name.error()));
    s->flagIdToName[*id] = std::move(*name);
  }

  gq::Stmt q("with folders as (select id from ");
  q << t->folder << " where name = ";
  // Both joins are inner, so a message needs a payload row and a flag row to be exported. No order
  // is requested, so callers can't rely on one.
  q.Arg(folder) << "), messages as (select id, date from " << t->message
                << " where folder_id in (select id from folders) and deleted = false) "
                   "select m.date, mf.flags, mp.data from messages m join "
                << *payload << " as mp on m.id = mp.message_id join " << t->messageFlag
                << " as mf on m.id = mf.message_id";
  // The transaction has to stay open for as long as rows are read, because a cursor declared
  // without "with hold" ends with it.
  auto tx = s->pool->Begin(ctx, {.readOnly = true});
  if (!tx) return Fail(trace::Trace(tx.error()));
  if (auto r = tx->Exec(ctx, fmt::format("declare {} no scroll cursor for {}", kCursor, q.Text()), q.Params()); !r) {
    return Fail(trace::Trace(r.error()));
  }
  // Handed over after the declaration has succeeded, so an iterator that reaches the caller has a
  // cursor to fetch from.
  s->tx.emplace(std::move(*tx));
  for (const auto& [name, sign] : kLetters) s->flagNameToSign.emplace(name, sign);
  return MaildirExportIterator(std::move(s));
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
