// Insertion and eviction subscribers of a cache. Each subscriber has a thread of its own that hands
// it the events in turn, so that the cache, which reports events with its store lock held, never
// waits for a subscriber.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"

namespace vesk::lapsekeep {

// Ends a subscription: afterwards its callback is not called again and is not running. Events
// reported before are still handed over, with the subscription's context already cancelled.
// Must not be called from the subscription's own callback. Calling it again does nothing.
using Unsubscribe = std::function<void()>;

template <typename... Args>
class subscription {
public:
  using Callback = std::function<void(const Context&, const Args&...)>;

  explicit subscription(Callback fn) : fn_(std::move(fn)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    worker_ = std::jthread([this] { run(); });
  }
  subscription(const subscription&) = delete;
  subscription& operator=(const subscription&) = delete;
  ~subscription() { close(); }

  // Queues one event; never waits for the callback.
  void post(Args... args) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      queue_.emplace_back(std::move(args)...);
    }
    cv_.notify_one();
  }

  void cancel() { cancel_(); }

  // Cancels the context, hands over what is queued and waits for the thread to end.
  void close() {
    cancel_();
    std::lock_guard closeLock(closeMu_);
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::tuple<Args...> event = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::apply([this](const Args&... args) { fn_(ctx_, args...); }, event);
      lock.lock();
    }
  }

  const Callback fn_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::mutex closeMu_;  // one close joins the thread; a second waits for it
  std::mutex mu_;       // guards the queue and closing_
  std::condition_variable cv_;
  std::deque<std::tuple<Args...>> queue_;
  bool closing_ = false;
  std::jthread worker_;  // last: starts once everything it reads exists
};

// The subscribers of one kind of event, by subscription identifier.
template <typename... Args>
class registry : public std::enable_shared_from_this<registry<Args...>> {
public:
  using Callback = typename subscription<Args...>::Callback;

  Unsubscribe add(Callback fn) {
    auto sub = std::make_shared<subscription<Args...>>(std::move(fn));
    uint64_t id = 0;
    {
      std::unique_lock lock(mu_);
      id = nextID_++;
      fns_.emplace(id, sub);
    }
    // The registry goes with its cache; an unsubscribe called later only ends the thread.
    return [weak = this->weak_from_this(), id, sub] {
      sub->cancel();
      if (auto self = weak.lock()) {
        std::unique_lock lock(self->mu_);
        self->fns_.erase(id);
      }
      sub->close();
    };
  }

  // Hands the event to every subscriber, in no fixed order.
  void post(const Args&... args) {
    std::shared_lock lock(mu_);
    for (const auto& [id, sub] : fns_) sub->post(args...);
  }

  // Ends every subscription; for the cache's destructor.
  void closeAll() {
    std::map<uint64_t, std::shared_ptr<subscription<Args...>>> subs;
    {
      std::unique_lock lock(mu_);
      subs.swap(fns_);
    }
    for (const auto& [id, sub] : subs) sub->close();
  }

private:
  std::shared_mutex mu_;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::shared_ptr<subscription<Args...>>> fns_;
};

}  // namespace vesk::lapsekeep
