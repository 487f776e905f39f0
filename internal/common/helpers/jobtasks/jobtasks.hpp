// What the long jobs (mailbox export, permanent deletion) share: background tasks that the job
// owns, at most one per name, where their state is kept, and a process-wide lock per state key.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/noerrors/noerrors.hpp"

namespace vesk::common::helpers::jobtasks {

// The background tasks of one job object. Thread-safe. Destroying the set ends the tasks'
// context and waits for every task, so no task outlives the job whose members it uses.
class TaskSet {
public:
  // The tasks get a child of `parent`, ended when `parent` ends or the set is destroyed.
  explicit TaskSet(const Context& parent);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // The context the tasks' functions are given.
  const Context& Ctx() const { return ctx_; }

  // Reserves `name` for a task about to start; false when it is reserved already (its task is
  // being started or still runs).
  bool Claim(const std::string& name);
  // Gives up a claim whose task will not run.
  void Release(const std::string& name);
  // Whether `name` is reserved.
  bool Running(const std::string& name) const;

  // Runs `fn` on a thread that the set owns; the claim of `name` ends when `fn` returns (an
  // exception from `fn` ends it too and is written as a DEBUG line). When no thread can be
  // started, the claim is released and the error "cannot start the task: %s" returned.
  Status Run(const std::string& name, std::function<void()> fn);

private:
  explicit TaskSet(std::pair<Context, CancelFunc> child);

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the tasks that have ended; called with mu_ held.
  void ReapLocked();

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::set<std::string> claimed_;
  std::list<Task> tasks_;
};

// Where a job keeps its state: `load` gives the text stored under a key ("" when none), `save`
// replaces it. The job's caller passes them (the storages pass the active settings store's
// GetString and SetString), so the job itself depends on no store.
struct StateStore {
  std::function<Result<std::string>(const Context& ctx, const std::string& key)> load;
  std::function<Status(const Context& ctx, const std::string& key, const std::string& text)> save;
};

// The result of a job's supplied function (estimate, work, find, delete); an exception it throws
// becomes its failure, a traced error of the exception's text.
template <typename R>
R Guarded(const std::function<R()>& fn) {
  std::optional<R> out;
  if (Error panicked = noerrors::PanicToError([&] { out.emplace(fn()); })) return Fail(panicked);
  return std::move(*out);
}

// Writes a failed store of a job's state as a DEBUG line; the job goes on.
void DebugOnFailure(const Status& s);

// Holds the process-wide lock of `key` (a setting key) for its lifetime, so that one stored
// state is read, changed and written back by one caller at a time within the process.
[[nodiscard]] std::unique_lock<std::mutex> LockKey(const std::string& key);

}  // namespace vesk::common::helpers::jobtasks
