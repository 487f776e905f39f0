/*
 * Answers small questions about a folder's index and decides when to compact it. The single-value
 * reads share one helper that turns a missing row into a default and passes on a query failure.
 * The time comes from a process-wide clock that can be replaced, so the compaction schedule can be
 * driven without waiting.
 */
#include "internal/plugins/mailstorage/maildir/sql/sql.hpp"

#include <chrono>
#include <memory>

#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/base/process_handle.hpp"

namespace vesk::plugins::mailstorage::maildir::sql {

namespace trace = common::trace;
using common::sqlitedb::InSavepoint;

namespace {

using Clock = std::function<int64_t()>;
// Declared only to give the handle below a type of its own; it needs no definition.
struct ClockTag;
constexpr base::ProcessHandle<const Clock, ClockTag> clockHandle{};

// The first column of the first row as T; `none` when there is no row.
template <typename T>
Result<T> scalar(const Context& ctx, Conn& conn, std::string_view sql, T none) {
  auto v = common::sqlitedb::QueryFirst<T>(ctx, conn, sql);
  if (!v) return Fail(trace::Trace(v.error()));
  return v->value_or(none);
}

}  // namespace

int64_t Now() {
  // The handle is asked once, so the null test and the call concern the same clock even if
  // SetClock runs in between.
  if (const auto c = clockHandle.Get()) return (*c)();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClock(std::function<int64_t()> clock) {
  // An empty function is stored as null, not wrapped: wrapped, it would pass the test in Now and
  // throw when called.
  clockHandle.Set(clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr);
}

Status InfoVacuum(const Context& ctx, Conn& conn) {
  int64_t last = 0;
  auto st = InSavepoint(ctx, conn, [&]() -> Status {
    auto t = scalar<int64_t>(ctx, conn, "select vacuum_time from system limit 1", 0);
    if (!t) return Fail(t.error());
    last = *t;
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  const int64_t now = Now();
  // With a stored time of 1000, a call at 44200 does nothing and one at 44201 runs VACUUM.
  if (!(last + vacuumPeriodSec < now)) return {};
  // VACUUM cannot run inside a transaction.
  if (auto v = conn.ExecCached(ctx, "vacuum"); !v) return Fail(trace::Trace(v.error()));
  // Reached only after VACUUM succeeded, so a failed run leaves the old time and the next call
  // tries again. The time stored is the one taken before the run.
  st = InSavepoint(ctx, conn, [&] { return conn.ExecCached(ctx, "update system set vacuum_time = ?", {now}); });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<uint64_t> UidValidity(const Context& ctx, Conn& conn) {
  auto v = scalar<int64_t>(ctx, conn, "select uidvalidity from system limit 1", 0);
  if (!v) return Fail(trace::Trace(v.error()));
  return static_cast<uint64_t>(*v);
}

Result<int64_t> MboxUsage(const Context& ctx, Conn& conn) {
  // SUM over no rows yields one row holding NULL, so coalesce, not the helper's default, makes an
  // empty folder 0.
  auto v = scalar<int64_t>(ctx, conn, "select coalesce(sum(size), 0) from info", 0);
  if (!v) return Fail(trace::Trace(v.error()));
  return *v;
}

}  // namespace vesk::plugins::mailstorage::maildir::sql
