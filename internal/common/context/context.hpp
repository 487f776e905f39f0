// Contexts: cancellation, a deadline and string-keyed values, passed first to every operation that
// may block. Thread-safe; a child ends when its parent ends. Background loops wait on their
// context (WaitFor) or register OnDone to wake their own condition variable.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/common/errors/error.hpp"

namespace vesk {

namespace context_detail {
struct Node;
}

// Errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and carries no values.
  static Context Background();

  // Whether the context has ended (cancelled, or its deadline passed).
  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded; no error while it runs.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` here or in an ancestor, nearest first; null when absent.
  const std::any* Value(const std::string& key) const;

  // Block until the context ends or the time passes; true when the context has ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // The returned registration unregisters on destruction; `fn` must not block. A callback that
  // has already started when the registration goes may still be running.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

  private:
    friend class Context;
    std::weak_ptr<context_detail::Node> node_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<context_detail::Node> node) : node_(std::move(node)) {}

private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, std::string, std::any);
  std::shared_ptr<context_detail::Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called or the parent ends. Calling cancel more than once is
// harmless; callers should call it when done to release the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);
// A child that carries `value` under `key`.
Context WithValue(const Context& parent, std::string key, std::any value);

}  // namespace vesk
