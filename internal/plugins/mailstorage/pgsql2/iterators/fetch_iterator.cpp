// FETCH: every item of a command a column of one statement over the folder's message table, the
// rows read through a cursor inside one transaction, \Seen set by the mailbox's routine in that
// statement, the unseen figures recounted after the last row and the transaction committed.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/cursor.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {

namespace trace = common::trace;
namespace pgdb = common::pgdb;
namespace journal = common::journal;
using K = imap::FetchItem::Kind;

namespace {

// Where one item reads its value: a column of its own, the message's one payload column, or
// nothing (a path that names no part).
struct itemSource {
  int column = -1;   // its own column, or -1
  bool payload = false;
};

// What a run needs: the statement, its values, and how each row becomes a response.
struct fetchRun {
  imap::FetchPlan plan;
  std::vector<itemSource> sources;  // per chain item
  int payloadColumn = -1;           // the one "mp.data" column, when some item reads the message
  int seenColumn = -1;              // the flags returned when this command set \Seen (no FLAGS asked)
  std::string prefix;
  std::string folder;
  std::string stmt;
  pgdb::Params values;
};

Result<std::string> itemText(const pgdb::Row& row, int column) {
  auto v = row.At<std::string>(column);
  if (!v) return Fail(trace::Trace(v.error()));
  return std::move(*v);
}

Result<int64_t> itemNumber(const pgdb::Row& row, int column) {
  auto v = row.At<int64_t>(column);
  if (!v) return Fail(trace::Trace(v.error()));
  return *v;
}

// The fragment of an item answered from the stored message, parsed into a view of its own; a
// message that cannot be parsed (`parsed` false) or an item that fails answers its empty form.
std::string payloadFragment(const Context& ctx, const imap::imapFetchKW& kw, std::string_view payload,
                            bool parsed) {
  if (!parsed) return fetch::EmptyForm(kw.Item());
  static const common::message::ImapMsgInfo none{};
  auto res = kw.Result(ctx, imap::FetchMessage{none, payload});
  if (!res) {
    journal::Debug(trace::Trace(res.error()));
    return fetch::EmptyForm(kw.Item());
  }
  return std::move(*res);
}

// The response of one row: the fragments in chain order, and the extra FLAGS when this command
// set \Seen and FLAGS was not asked.
Result<std::string> respond(const Context& ctx, const fetchRun& run, const pgdb::Row& row) {
  std::optional<std::string> payload;
  bool parsed = false;
  if (run.payloadColumn >= 0) {
    auto p = row.At<std::string>(run.payloadColumn);
    if (!p) return Fail(trace::Trace(p.error()));
    // Answered in the form IMAP requires (bare LFs made CRLF), which RFC822.SIZE counts.
    payload = imap::AnsweredForm(std::move(*p));
    auto st = imap::CheckMessageHeader(*payload);
    parsed = static_cast<bool>(st);
    if (!parsed) journal::Debug(trace::Trace(st.error()));
  }
  std::vector<std::string> fragments;
  fragments.reserve(run.plan.chain.size() + 1);
  for (size_t i = 0; i < run.plan.chain.size(); ++i) {
    const imap::imapFetchKW& kw = *run.plan.chain[i];
    const imap::FetchItem& item = kw.Item();
    const itemSource& src = run.sources[i];
    if (src.column < 0 && !src.payload) {
      fragments.push_back(fetch::EmptyForm(item));
      continue;
    }
    if (src.column < 0) {
      fragments.push_back(payloadFragment(ctx, kw, *payload, parsed));
      continue;
    }
    switch (item.kind) {
      case K::Uid:
      case K::InternalDate:
      case K::Rfc822Size: {
        auto n = itemNumber(row, src.column);
        if (!n) return Fail(n.error());
        fragments.push_back(item.kind == K::Uid            ? fmt::format("UID {}", *n)
                            : item.kind == K::Rfc822Size ? fmt::format("RFC822.SIZE {}", *n)
                                                           : imap::InternalDateFragment(*n));
        break;
      }
      case K::Flags: {
        auto names = row.At<std::optional<std::vector<std::string>>>(src.column);
        if (!names) return Fail(trace::Trace(names.error()));
        fragments.push_back(imap::FlagsFragment(names->value_or(std::vector<std::string>{})));
        break;
      }
      case K::Envelope:
      case K::BodyStructure:
      case K::Bodystructure: {
        auto text = itemText(row, src.column);
        if (!text) return Fail(text.error());
        const std::string_view label = item.kind == K::Envelope        ? "ENVELOPE "
                                       : item.kind == K::BodyStructure ? "BODY "
                                                                       : "BODYSTRUCTURE ";
        fragments.push_back(fmt::format("{}{}", label, *text));
        break;
      }
      default: {  // the header sections read from the stored rows
        auto text = row.At<std::optional<std::string>>(src.column);
        if (!text) return Fail(trace::Trace(text.error()));
        auto pairs = fetch::DecodeHeaderPairs(text->has_value() ? std::optional<std::string_view>(**text)
                                                                : std::nullopt);
        if (!pairs) return Fail(trace::Trace(pairs.error()));
        fragments.push_back(fetch::HeaderFragment(item, *pairs));
      }
    }
  }
  if (run.seenColumn >= 0) {
    auto names = row.At<std::optional<std::vector<std::string>>>(run.seenColumn);
    if (!names) return Fail(trace::Trace(names.error()));
    if (imap::NeedsExtraFlags(run.plan, *names && !(*names)->empty())) {
      fragments.push_back(imap::FlagsFragment(**names));
    }
  }
  return imap::JoinFetchResponse(fragments);
}

// The set as a condition generator over numbers up to the folder's count, or UIDs up to UIDNEXT-1.
Result<imap::seqset::ConditionGenerator> setOf(const Context& ctx, ifaces::MBox& folder, std::string_view numSet,
                                               bool uid) {
  if (auto st = imap::seqset::Validate(numSet); !st) return Fail(trace::Trace(st.error()));
  auto max = uid ? folder.GetUidNext(ctx) : folder.GetCurrentMsgCount(ctx);
  if (!max) return Fail(trace::Trace(max.error()));
  const uint64_t top = uid ? (*max > 0 ? *max - 1 : 0) : *max;
  return imap::seqset::NewConditionGenerator(ctx, numSet, top, uid);
}

bool namesNothing(const imap::seqset::ConditionGenerator& gen) {
  return gen.PgCondition("m", 2) == imap::seqset::EmptyCondition;
}

types::ImapFetchIter emptyIter() {
  return types::ImapFetchIter([](const types::ImapFetchConsumer&) {});
}

// Rows per cursor fetch: fewer when each row carries a whole message.
constexpr size_t kBatch = 500;
constexpr size_t kPayloadBatch = 50;

Result<types::ImapFetchIter> fetchIterator(const Context& ctx, ifaces::MBox& folder,
                                           const imap::seqset::ConditionGenerator& gen, const imap::FetchChain& chain,
                                           bool uid, std::shared_ptr<pgdb::Pool> db) {
  auto run = std::make_shared<fetchRun>();
  run->plan = imap::PlanFetch(ctx, chain, uid);
  run->prefix = folder.Prefix();
  run->folder = folder.Name();
  auto tables = sql::mboxTables(run->prefix);
  if (!tables) return Fail(trace::Trace(tables.error()));
  auto flagsCall = [&](bool requested) {
    return fmt::format("\"{}_imap_fetch_flags\"(m.id, 't', '{}', '\\Seen')", run->prefix, requested ? 't' : 'f');
  };
  // $1 is the folder's name; the items' values follow, then the set's three arrays.
  run->values.emplace_back(run->folder);
  std::vector<std::string> columns{"m.num"};
  std::vector<std::string> joins;
  auto addJoin = [&](const std::string& join) {
    if (!join.empty() && std::find(joins.begin(), joins.end(), join) == joins.end()) joins.push_back(join);
  };
  for (const auto& kw : run->plan.chain) {
    const imap::FetchItem& item = kw->Item();
    itemSource src;
    if (!fetch::PathFits(item.part)) {
      run->sources.push_back(src);
      continue;
    }
    src.payload = fetch::FromPayload(item);
    if (src.payload && run->payloadColumn < 0) {
      imap::FetchItem whole;
      whole.kind = K::Rfc822;
      auto q = fetch::QueryPartOf(whole, run->prefix, 0);
      if (!q) return Fail(trace::Trace(q.error()));
      run->payloadColumn = static_cast<int>(columns.size());
      columns.push_back(q->column);
      addJoin(q->join);
    }
    if (!fetch::FromPayload(item)) {
      auto q = fetch::QueryPartOf(item, run->prefix, static_cast<int>(run->values.size()) + 1);
      if (!q) return Fail(trace::Trace(q.error()));
      src.column = static_cast<int>(columns.size());
      // With \Seen to set, FLAGS sets it and shows the flags after the change.
      columns.push_back(item.kind == K::Flags && run->plan.needSeen ? flagsCall(true) : q->column);
      addJoin(q->join);
      for (auto& v : q->values) run->values.push_back(std::move(v));
    }
    run->sources.push_back(src);
  }
  if (run->plan.needSeen && !run->plan.hasFlags) {
    run->seenColumn = static_cast<int>(columns.size());
    columns.push_back(flagsCall(false));
  }
  const std::string cond = gen.PgCondition("m", static_cast<int>(run->values.size()) + 1);
  for (const std::string& v : gen.PgArgs()) run->values.emplace_back(v);
  run->stmt = fmt::format(
      "\nselect {} from {} as m\n\t{}\n\twhere folder_id in (select id from {} where name = $1) and deleted = false "
      "and ({}) order by m.num",
      fmt::join(columns, ", "), tables->message.Text(), fmt::join(joins, "\n"), tables->folder.Text(), cond);
  return types::ImapFetchIter([ctx, db = std::move(db), run](const types::ImapFetchConsumer& consumer) {
    // Every way out before the commit rolls the transaction back (Tx's destructor), and with it
    // the \Seen flags of an early stop.
    auto tx = db->Begin(ctx);
    if (!tx) {
      consumer(nullptr, trace::Trace(tx.error()));
      return;
    }
    bool stopped = false;
    const Error stop = NewError("fetch stopped");
    auto st = pgdb::EachRowByCursor(ctx, *tx, "fetch_rows", run->stmt, run->values, run->payloadColumn >= 0 ? kPayloadBatch : kBatch,
                                    [&](const pgdb::Row& row) -> Status {
                                      auto num = row.At<int64_t>(0);
                                      if (!num) return Fail(trace::Trace(num.error()));
                                      auto res = respond(ctx, *run, row);
                                      if (!res) return Fail(trace::Trace(res.error()));
                                      const types::FetchIterValue value{static_cast<uint64_t>(*num),
                                                                        std::move(*res)};
                                      if (!consumer(&value, Error())) {
                                        stopped = true;
                                        return Fail(stop);
                                      }
                                      return {};
                                    });
    if (stopped) return;
    if (!st) {
      consumer(nullptr, trace::Trace(st.error()));
      return;
    }
    if (run->plan.needSeen) {
      if (auto r = sql::RecalculateFolderUnseen(ctx, *tx, run->prefix, run->folder); !r) {
        consumer(nullptr, trace::Trace(r.error()));
        return;
      }
    }
    // The client has seen \Seen in the answers: a commit that fails must reach it.
    if (auto r = tx->Commit(ctx); !r) consumer(nullptr, trace::Trace(r.error()));
  });
}

}  // namespace

Result<types::ImapFetchIter> FetchIterator(const Context& ctx, ifaces::MBox& folder, std::string_view numSet,
                                           const imap::FetchChain& chain, bool uid,
                                           std::shared_ptr<pgdb::Pool> db) {
  auto gen = setOf(ctx, folder, numSet, uid);
  if (!gen) return Fail(trace::Trace(gen.error()));
  if (namesNothing(*gen)) return emptyIter();
  auto it = fetchIterator(ctx, folder, *gen, chain, uid, std::move(db));
  if (!it) return Fail(trace::Trace(it.error()));
  return it;
}

Result<types::ImapFetchIter> NewFetchIter(const Context& ctx, ifaces::MBox& folder, std::string_view msgSet,
                                          std::string_view query, bool uid, pool::Pool& pools) {
  auto gen = setOf(ctx, folder, msgSet, uid);
  if (!gen) return Fail(trace::Trace(gen.error()));
  // A set that names no message answers nothing, whatever the item list: it is not parsed.
  if (namesNothing(*gen)) return emptyIter();
  auto chain = imap::fetchGenChainConstruct(ctx, query, nullptr, imap::FetchOptions{.clampPartialNumbers = true});
  if (!chain) return Fail(trace::Trace(chain.error()));
  auto db = pools.Get(ctx, folder.Domain(), folder.Prefix());
  if (!db) return Fail(trace::Trace(db.error()));
  auto it = fetchIterator(ctx, folder, *gen, *chain, uid, std::move(*db));
  if (!it) return Fail(trace::Trace(it.error()));
  return it;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
