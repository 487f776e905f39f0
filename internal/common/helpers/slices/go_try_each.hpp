// GoTryEach: a bounded parallel for-each that hands every failure to an error queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/slices/slices.hpp"

namespace vesk::common::helpers::slices {

// The receive side of GoTryEach's error queue. Move-only.
//
// Destroying the queue waits for the tasks that still run, so a caller that returns on the first
// error never leaves a task behind that uses the caller's objects.
class ErrorQueue {
public:
  ErrorQueue() = default;
  ErrorQueue(ErrorQueue&&) noexcept = default;
  ErrorQueue& operator=(ErrorQueue&&) noexcept = default;
  ~ErrorQueue() = default;

  // The next error, in the order the failing tasks finished, waiting while tasks still run; no
  // error once every task has ended and every error has been received.
  Error Receive();

private:
  struct State;
  friend ErrorQueue StartEach(size_t n, int64_t limit, std::function<Error(size_t)> task);

  std::shared_ptr<State> state_;
  std::jthread coordinator_;  // declared last: joined before the state goes
};

// Runs task(i) for i in [0, n) in at most `limit` tasks at a time (no limit when `limit` is 0 or
// less), in index order, and returns at once. An exception from a task becomes its error.
ErrorQueue StartEach(size_t n, int64_t limit, std::function<Error(size_t)> task);

// Calls fn(index, element) for every element in parallel, at most `limit` at a time (0 or less:
// all at once), and returns the queue of their failures at once. No element is skipped because
// another failed, and nothing is cancelled. The tasks own the list and the function; `fn` yields
// an Error or a Status and must be safe to call from several tasks at the same time.
template <typename T, typename Fn>
ErrorQueue GoTryEach(std::vector<T> list, int64_t limit, Fn fn) {
  auto data = std::make_shared<const std::vector<T>>(std::move(list));
  auto func = std::make_shared<Fn>(std::move(fn));
  const size_t n = data->size();
  return StartEach(n, limit, [data = std::move(data), func = std::move(func)](size_t i) {
    return AsError((*func)(i, (*data)[i]));
  });
}

}  // namespace vesk::common::helpers::slices
