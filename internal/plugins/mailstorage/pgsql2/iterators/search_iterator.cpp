// SEARCH: the rendered statement run through a cursor, the numbers handed over in batches.
#include "internal/common/pgdb/cursor.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/search/search.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {

namespace trace = common::trace;
namespace pgdb = common::pgdb;

// Everything that needs `folder` or `root` happens here; the iterator keeps only the pool, the
// statement and its values, so it can run after both are gone.
Result<types::ImapSearchIter> SearchIterator(const Context& ctx, ifaces::MBox& folder,
                                             const imap::search::Criterion& root, bool uid,
                                             std::shared_ptr<pgdb::Pool> db) {
  search::RenderInput in{folder.Prefix(), folder.Recent(), {}};
  // Costs a query of its own, so it is made only for trees that compare sent dates.
  if (search::NeedsSentDates(root)) {
    auto dates = search::ReadSentDates(ctx, *db, in.prefix, folder.Name());
    if (!dates) return Fail(trace::Trace(dates.error()));
    in.sentDates = std::move(*dates);
  }
  // The folder's name has to be the first value; Render receives the list with that place already
  // taken.
  pgdb::Params values{folder.Name()};
  auto cond = search::Render(ctx, root, in, values);
  if (!cond) return Fail(trace::Trace(cond.error()));
  if (!cond->has_value()) return types::ImapSearchIter([](const types::ImapSearchConsumer&) {});
  std::string stmt = search::Statement(in.prefix, **cond);
  return types::ImapSearchIter([ctx, db = std::move(db), stmt = std::move(stmt), values = std::move(values),
                                uid](const types::ImapSearchConsumer& consumer) {
    types::SearchBatcher batcher(consumer);
    bool stopped = false;
    // Failing the row function is how the cursor loop is ended early; `stopped` then tells this
    // apart from a database error.
    const Error stop = NewError("search stopped");
    // Only reads, so there is no commit; the transaction ends when `tx` goes out of scope.
    auto tx = db->Begin(ctx);
    if (!tx) {
      consumer({}, trace::Trace(tx.error()));
      return;
    }
    auto st = pgdb::EachRowByCursor(ctx, *tx, "search_rows", stmt, values, types::SearchBatchSize,
                                    [&](const pgdb::Row& row) -> Status {
                                      // Column 0 is the message number, column 1 the UID.
                                      auto n = row.At<int64_t>(uid ? 1 : 0);
                                      if (!n) return Fail(trace::Trace(n.error()));
                                      if (!batcher.Add(static_cast<uint64_t>(*n))) {
                                        stopped = true;
                                        return Fail(stop);
                                      }
                                      return {};
                                    });
    // A consumer that said stop is not called again, neither with an error nor with a rest.
    if (stopped) return;
    if (!st) {
      consumer({}, trace::Trace(st.error()));
      return;
    }
    // Hands over the last, partly filled batch: of 8001 hits, the one left after two batches of
    // 4000.
    batcher.Flush();
  });
}

Result<types::ImapSearchIter> NewSearchIter(const Context& ctx, ifaces::MBox& folder, std::string_view query,
                                            bool uid, pool::Pool& pools) {
  auto db = pools.Get(ctx, folder.Domain(), folder.Prefix());
  if (!db) return Fail(trace::Trace(db.error()));
  search::Hooks hooks(folder, **db);
  auto root = imap::search::Parse(ctx, query, hooks);
  if (!root) return Fail(trace::Trace(root.error()));
  // The pool pointer is moved only now, because the hooks used by Parse were built on the same
  // pool.
  auto it = SearchIterator(ctx, folder, *root, uid, std::move(*db));
  if (!it) return Fail(trace::Trace(it.error()));
  return it;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
