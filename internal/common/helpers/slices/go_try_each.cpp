#include "internal/common/helpers/slices/go_try_each.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "internal/common/noerrors/noerrors.hpp"

namespace vesk::common::helpers::slices {

struct ErrorQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> errors;
  bool closed = false;

  void Push(Error err) {
    {
      std::lock_guard lock(mu);
      errors.push_back(std::move(err));
    }
    cv.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

Error ErrorQueue::Receive() {
  if (!state_) return Error();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return !state_->errors.empty() || state_->closed; });
  if (state_->errors.empty()) return Error();
  Error err = std::move(state_->errors.front());
  state_->errors.pop_front();
  return err;
}

ErrorQueue StartEach(size_t n, int64_t limit, std::function<Error(size_t)> task) {
  ErrorQueue queue;
  queue.state_ = std::make_shared<ErrorQueue::State>();
  // A pool of `workers` tasks taking indexes in order is the same as one task per element behind
  // a semaphore of `limit` slots, without a thread per element.
  auto coordinate = [state = queue.state_, n, limit, task = std::move(task)] {
    std::atomic<size_t> next = 0;
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        Error err;
        if (Error panic = noerrors::PanicToError([&] { err = task(i); })) err = panic;
        if (err) state->Push(std::move(err));
      }
    };
    const size_t workers = limit > 0 ? std::min(static_cast<size_t>(limit), n) : n;
    {
      std::vector<std::jthread> threads;
      threads.reserve(workers);
      try {
        for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
      } catch (const std::system_error&) {
        // Out of threads: the ones started take every element; with none, this one does.
        if (threads.empty()) work();
      }
    }  // joins the workers
    state->Close();
  };
  try {
    queue.coordinator_ = std::jthread(coordinate);  // a copy: the original stays usable below
  } catch (const std::system_error&) {
    coordinate();
  }
  return queue;
}

}  // namespace vesk::common::helpers::slices
