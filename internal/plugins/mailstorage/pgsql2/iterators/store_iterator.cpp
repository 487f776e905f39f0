// STORE: the flags of a set of messages changed by the mailbox's routine in one transaction, one
// value per message handed over, the figures recounted and committed after the last row.
#include <fmt/format.h>

#include "internal/common/pgdb/cursor.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/imap/store_flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {

namespace trace = common::trace;
namespace pgdb = common::pgdb;

namespace {

pgdb::Params storeParams(const std::string& folder, const std::vector<int64_t>& ids, std::string_view op,
                         const std::vector<std::string>& setArgs) {
  pgdb::Params params{folder, pgdb::Param::Int64Array(ids), std::string(op)};
  for (const std::string& v : setArgs) params.emplace_back(v);
  return params;
}

}  // namespace

Result<types::ImapStoreFlagsIter> StoreIterator(const Context& ctx, ifaces::MBox& folder, std::string_view numSet,
                                                std::string_view op, std::string_view flagsS, bool uid,
                                                bool silent, std::shared_ptr<pgdb::Pool> db) {
  auto request = imap::ReadStoreFlags(op, flagsS);
  if (!request) return Fail(trace::Trace(request.error()));
  if (auto st = imap::seqset::Validate(numSet); !st) return Fail(trace::Trace(st.error()));
  auto max = uid ? folder.GetUidNext(ctx) : folder.GetCurrentMsgCount(ctx);
  if (!max) return Fail(trace::Trace(max.error()));
  const uint64_t top = uid ? (*max > 0 ? *max - 1 : 0) : *max;
  // $1 the folder, $2 the flag ids, $3 the op; the set's numbers follow as three bound arrays.
  const auto gen = imap::seqset::NewConditionGenerator(ctx, numSet, top, uid);
  const std::string cond = gen.PgCondition("m", 4);
  if (cond == imap::seqset::EmptyCondition) return types::ImapStoreFlagsIter([](const types::ImapStoreConsumer&) {});
  const std::string prefix = folder.Prefix();
  auto tables = sql::mboxTables(prefix);
  if (!tables) return Fail(trace::Trace(tables.error()));
  const std::string_view sqlOp = request->op == imap::StoreOp::Add ? "+" : request->op == imap::StoreOp::Del ? "-" : "";
  // Adding flags a message has, or removing flags it lacks, changes nothing: such rows answer
  // the routine's "unchanged" without calling it (flag rows hold their ids ascending and once).
  const std::string_view unchanged = request->op == imap::StoreOp::Add   ? "mf.flags @> $2::integer[]"
                                     : request->op == imap::StoreOp::Del ? "not (mf.flags && $2::integer[])"
                                                                         : "false";
  std::string stmt = fmt::format(
      "select m.num, m.uid, case when {5} then array[''] else \"{0}_imap_change_flags\"(m.id, $3, $2::integer[]) "
      "end from {1} as m left join {4} as mf on mf.message_id = m.id where m.folder_id in (select id from {2} where "
      "name = $1) and m.deleted = false and ({3}) order by m.num",
      prefix, tables->message.Text(), tables->folder.Text(), cond, tables->messageFlag.Text(), unchanged);
  return types::ImapStoreFlagsIter([ctx, db = std::move(db), prefix, name = folder.Name(), stmt = std::move(stmt), setArgs = gen.PgArgs(),
                                    names = std::move(request->names), sqlOp, uid,
                                    silent](const types::ImapStoreConsumer& consumer) {
    // Every way out before the commit rolls the transaction back (Tx's destructor).
    auto tx = db->Begin(ctx);
    if (!tx) {
      consumer(nullptr, trace::Trace(tx.error()));
      return;
    }
    auto ids = sql::flagIDs(ctx, *tx, prefix, names);
    if (!ids) {
      consumer(nullptr, trace::Trace(ids.error()));
      return;
    }
    bool stopped = false;
    const Error stop = NewError("store stopped");
    auto st = pgdb::EachRowByCursor(
        ctx, *tx, "store_rows", stmt, storeParams(name, *ids, sqlOp, setArgs), 500,
        [&](const pgdb::Row& row) -> Status {
          auto num = row.At<int64_t>(0);
          auto muid = row.At<int64_t>(1);
          auto res = row.At<std::vector<std::string>>(2);
          if (!num || !muid || !res) {
            return Fail(trace::Trace(!num ? num.error() : !muid ? muid.error() : res.error()));
          }
          types::StoreIterValue value{static_cast<uint64_t>(*num), {}};
          if (!silent && !res->empty() && (*res)[0] == "*") {
            const std::string joined = fmt::format("{}", fmt::join(res->begin() + 1, res->end(), " "));
            value.Res = uid ? fmt::format("UID {} FLAGS ({})", *muid, joined) : fmt::format("FLAGS ({})", joined);
          }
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
    if (auto r = sql::RecalculateFolderUnseen(ctx, *tx, prefix, name); !r) {
      consumer(nullptr, trace::Trace(r.error()));
      return;
    }
    if (auto r = sql::RecalculateFolderDeleted(ctx, *tx, prefix, name); !r) {
      consumer(nullptr, trace::Trace(r.error()));
      return;
    }
    // The client has seen the new flags: a commit that fails must reach it.
    if (auto r = tx->Commit(ctx); !r) consumer(nullptr, trace::Trace(r.error()));
  });
}

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
