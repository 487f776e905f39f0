// The background task queue: handlers registered per (method, module id), the queue operations,
// and one processor thread per registered pair that works off the pair's tasks every second,
// sharing the rows with the processors of other nodes through skip-locked row locks.
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"
#include "internal/plugins/settingsdb/pgsql/sleep.hpp"

namespace vesk::plugins::settingsdb::pgsql {
namespace {

// A page row of GetBGTasksFromQueue: the task and the number of all queued tasks.
struct taskWithTotal : types::BGTask {
  // Each row of a page carries the same number, so a page without rows carries none.
  int64_t Total = 0;
};

}  // namespace
}  // namespace vesk::plugins::settingsdb::pgsql

template <>
struct vesk::common::records::RecordColumns<vesk::plugins::settingsdb::pgsql::taskWithTotal> {
  using T = vesk::plugins::settingsdb::pgsql::taskWithTotal;
  // Covers the eight columns that GetBGTasksFromQueue selects; a column added there needs its
  // entry here.
  static constexpr auto value = std::tuple{
      Column{"total", &T::Total},         Column{"id", &T::ID},
      Column{"method", &T::Method},       Column{"module_id", &T::ModuleID},
      Column{"data", &T::Data},           Column{"created_at", &T::CreatedAt},
      Column{"last_error", &T::LastError}, Column{"updated_at", &T::UpdatedAt},
  };
};

namespace vesk::plugins::settingsdb::pgsql {

namespace journal = common::journal;
namespace pgdb = common::pgdb;
namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;

namespace {

// The seven columns of a task; a NULL datum reads as empty data.
constexpr std::string_view taskColumns =
    "t.id, t.method, t.module_id, coalesce(t.data, ''::bytea) as data, t.created_at, t.last_error, "
    "t.updated_at";

// The key of both handler maps, method first: method "m" of module "mod" gives "m|mod".
// RegisterBGTaskQueueHandler takes the two the other way round.
std::string taskKey(std::string_view method, std::string_view moduleId) {
  return fmt::format("{}|{}", method, moduleId);
}

// The batch size as a LIMIT parameter: 0 means no limit.
pgdb::Param limitParam(uint64_t n) { return n == 0 ? pgdb::Param() : pgdb::Param(static_cast<int64_t>(n)); }

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned because a signed char from 0x80 up would give a negative index.
  // The byte 0x7b becomes "7b".
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs a handler; a handler that throws counts as failed.
Status callHandler(const TaskHandler& handler, const Context& ctx, const types::BGTask& task) {
  // Processor threads call this, and an exception leaving a thread's function would terminate the
  // process. As a failed Status it is instead stored with the task like other failures.
  try {
    return handler(ctx, task);
  } catch (const std::exception& e) {
    return Fail(trace::Errorf("task handler threw: {}", e.what()));
  } catch (...) {
    return Fail(trace::Error("task handler threw"));
  }
}

}  // namespace

// Holds taskMu_ from the duplicate check until the thread is started, so two calls for one pair
// cannot both start a processor. The processor works on whatever rows the pair has, including
// those queued before registration, and first looks after one second on clock_. A batchSize of 0
// takes all free rows at once.
Status pgsqlSettingsDb::RegisterBGTaskQueueHandler(const Context& ctx, std::string_view moduleId,
                                                   std::string_view method, TaskHandler handler,
                                                   TaskHandler onDrop, unsigned batchSize) {
  const std::string key = taskKey(method, moduleId);
  std::lock_guard lock(taskMu_);
  if (taskHandlers_.contains(key)) {
    return Fail(trace::Errorf("task handler for method \"{}\" already registered by module with id \"{}\"",
                              method, moduleId));
  }
  taskHandlers_.emplace(key, handler);
  if (onDrop) taskOnDropHandlers_.emplace(key, std::move(onDrop));
  // The processor's context ends with the caller's `ctx` or through stopTaskProcessors, whichever
  // comes first.
  auto [processorCtx, stop] = WithCancel(ctx);
  stopProcessors_.push_back(std::move(stop));
  // The thread owns copies of the names, since the string views may be gone once this call
  // returns.
  processors_.emplace_back([this, processorCtx = processorCtx, method = std::string(method),
                            moduleId = std::string(moduleId), handler = std::move(handler), batchSize] {
    processTasks(processorCtx, method, moduleId, handler, batchSize);
  });
  return {};
}

// Cancels all processors before joining the first, so that they wind down together. The threads
// are swapped out and joined without taskMu_, because a running handler may call
// PutBGTasksToQueue, which needs that lock. It must not be called from a handler: the processor's
// thread would then join itself.
void pgsqlSettingsDb::stopTaskProcessors() {
  std::vector<std::jthread> processors;
  {
    std::lock_guard lock(taskMu_);
    for (const auto& stop : stopProcessors_) stop();
    stopProcessors_.clear();
    processors.swap(processors_);
  }
  processors.clear();  // joins
}

// Checks that this store object has a handler for the pair, then inserts all values in one
// statement, so either all are queued or none. Empty data succeeds before that check.
Status pgsqlSettingsDb::PutBGTasksToQueue(const Context& ctx, std::string_view method, std::string_view moduleId,
                                          std::span<const nlohmann::json> data) {
  if (data.empty()) return {};
  {
    std::lock_guard lock(taskMu_);
    if (!taskHandlers_.contains(taskKey(method, moduleId))) {
      return Fail(trace::Errorf("task handler for method \"{}\" not registered by module with id \"{}\"", method,
                                moduleId));
    }
  }
  auto pool = conn_.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  // The data travel as one array of hex texts, so that any number of tasks is one statement.
  std::vector<std::string> hex;
  hex.reserve(data.size());
  for (const auto& value : data) {
    if (value.is_null()) {
      // A JSON null travels as an empty text and is stored as empty data, not as SQL NULL or the
      // word null.
      hex.emplace_back();
      continue;
    }
    try {
      // dump() throws on strings that are not valid UTF-8. The insert comes after the loop, so one
      // bad value means nothing is queued. The string "a" dumps as three bytes with its quotes and
      // travels as 226122.
      hex.push_back(hexOf(value.dump()));
    } catch (const std::exception& e) {
      return Fail(trace::Error(e.what()));
    }
  }
  auto r = (*pool)->Exec(ctx,
                         "insert into tasks (method, module_id, data) "
                         "select $1, $2, decode(d, 'hex') from unnest($3::text[]) with ordinality as u(d, n) "
                         "order by n",
                         {method, moduleId, pgdb::Param::TextArray(hex)});
  if (!r) return Fail(trace::Trace(r.error()));
  return {};
}

Result<int64_t> pgsqlSettingsDb::CountTasks(const Context& ctx, std::string_view method, std::string_view moduleId) {
  auto pool = conn_.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto n = pgpool::Slice<int64_t>(**pool).Query(
      ctx, "select count(1) from tasks where method = $1 and module_id = $2", {method, moduleId});
  if (!n) return Fail(trace::Trace(n.error()));
  // A count without grouping yields one row even when no task matches, so front() has an element.
  return n->front();
}

// A PageNum of 0 or less returns the whole queue, and so does a PageSize of 0 or less. Page 2 of
// size 3 gives limit 3 and offset 3, so with four tasks it holds the fourth. A page past the end
// returns no rows and a total of 0. The Search field of the page is not used.
Result<std::pair<std::vector<types::BGTask>, int64_t>> pgsqlSettingsDb::GetBGTasksFromQueue(
    const Context& ctx, const types::Pagination& page) {
  auto pool = conn_.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  pgdb::Param limit, offset = int64_t{0};
  if (page.PageNum > 0) {
    limit = limitParam(static_cast<uint64_t>(std::max<int64_t>(page.PageSize, 0)));
    offset = std::max<int64_t>(page.PageSize, 0) * (page.PageNum - 1);
  }
  // Inside the WITH query `tasks` is still the table; after it, the name means the query's result.
  // Count and page come from one statement and so agree with each other.
  auto rows = pgpool::Struct<taskWithTotal>(**pool).Query(
      ctx,
      fmt::format("with tasks as (select {} from tasks t) "
                  "select (select count(1) from tasks) as total, id, method, module_id, data, created_at, "
                  "last_error, updated_at from tasks order by created_at, id limit $1::bigint offset $2::bigint",
                  taskColumns),
      {limit, offset});
  if (!rows) return Fail(trace::Trace(rows.error()));
  std::pair<std::vector<types::BGTask>, int64_t> out;
  out.first.reserve(rows->size());
  for (auto& row : *rows) {
    out.second = row.Total;
    out.first.push_back(std::move(static_cast<types::BGTask&>(row)));
  }
  return out;
}

// The row is read before it is deleted because the on-drop handler needs its contents, and its
// method and module id select that handler. An unknown id fails at this read. The handler runs
// after the delete, so when it fails the error is returned but the task stays gone.
Status pgsqlSettingsDb::DeleteBGTaskFromQueue(const Context& ctx, std::string_view taskId) {
  auto pool = conn_.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto task = pgpool::Struct<types::BGTask>(**pool).QueryOne(
      ctx, fmt::format("select {} from tasks t where t.id = $1 limit 1", taskColumns), {taskId});
  if (!task) return Fail(trace::Trace(task.error()));
  if (auto r = (*pool)->Exec(ctx, "delete from tasks where id = $1", {taskId}); !r) {
    return Fail(trace::Trace(r.error()));
  }
  TaskHandler onDrop;
  {
    std::lock_guard lock(taskMu_);
    const auto it = taskOnDropHandlers_.find(taskKey(task->Method, task->ModuleID));
    // Copied under the lock and called after its release, so that the handler may itself use queue
    // operations that take taskMu_.
    if (it != taskOnDropHandlers_.end()) onDrop = it->second;
  }
  if (!onDrop) return {};
  if (auto st = callHandler(onDrop, ctx, *task); !st) return Fail(trace::Trace(st.error()));
  return {};
}

void pgsqlSettingsDb::processTasks(const Context& ctx, const std::string& method, const std::string& moduleId,
                                   const TaskHandler& handler, unsigned batchSize) {
  // Waits before each batch, the first included, and takes one batch per wait: 1000 tasks at batch
  // size 50 need at least 20 rounds on one node. A failed batch does not end the loop. Errors
  // after `ctx` has ended are not journaled, as stopping can cause them.
  while (sleepFor(*clock_, std::chrono::seconds(1), ctx)) {
    const Status st = handleTaskBatch(ctx, method, moduleId, handler, batchSize);
    if (!st && !ctx.Done()) journal::Debug(st.error());
  }
}

// Locks, handles and settles one batch in a single transaction. Deletes and error updates take
// effect only at Commit; if that is not reached, tasks whose handler succeeded stay queued and run
// again, so handlers must bear repetition.
Status pgsqlSettingsDb::handleTaskBatch(const Context& ctx, const std::string& method, const std::string& moduleId,
                                        const TaskHandler& handler, unsigned batchSize) {
  // The pool after this cycle's ping: a reconnect may have replaced the one of the last cycle.
  auto pool = conn_.Get(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  // With batch size 2 and tasks p1, p2 (both failing) and good, in id order, the first cycle takes
  // p1 and p2 and sets their updated_at. The second takes good, whose updated_at is still null,
  // and then p1; the third takes p2 and p1.
  auto tx = (*pool)->Begin(ctx);
  if (!tx) return Fail(trace::Trace(tx.error()));
  // Failed tasks go behind untried ones, so that a batch full of failing tasks cannot keep the
  // rest of the queue waiting; they are still retried every cycle.
  auto tasks = pgpool::Struct<types::BGTask>(*tx).Query(
      ctx,
      fmt::format("select {} from tasks t where t.method = $1 and t.module_id = $2 "
                  "order by t.updated_at nulls first, t.id limit $3::bigint for update of t skip locked",
                  taskColumns),
      {method, moduleId, limitParam(batchSize)});
  if (!tasks) return Fail(trace::Trace(tasks.error()));
  std::vector<std::string> done;
  done.reserve(tasks->size());
  for (const auto& task : *tasks) {
    // Runs while the transaction holds the task's row lock, which makes other nodes skip the row.
    // A handler must not call DeleteBGTaskFromQueue for its own task, as that delete would wait
    // for this lock.
    const Status st = callHandler(handler, ctx, task);
    if (st) {
      done.push_back(task.ID);
      continue;
    }
    // Stores the message without its trace lines, while the journal gets the full one. In
    // PostgreSQL now() is the transaction's start, so failures of one batch share their updated_at
    // and the id decides their order.
    auto r = tx->Exec(ctx, "update tasks t set last_error = $1, updated_at = now() where t.id = $2",
                      {trace::UnTrace(st.error()).Message(), task.ID});
    if (!r) return Fail(trace::Trace(r.error()));
    journal::Debug(fmt::format("handle tasks for method \"{}\" and module id \"{}\" failed: {}", method, moduleId,
                               st.error().Message()));
  }
  if (!done.empty()) {
    auto r = tx->Exec(ctx, "delete from tasks where id = any($1)", {pgdb::Param::UUIDArray(done)});
    if (!r) return Fail(trace::Trace(r.error()));
  }
  // Commit also releases the row locks, so failed tasks become free for any node's next cycle.
  if (auto st = tx->Commit(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::pgsql
