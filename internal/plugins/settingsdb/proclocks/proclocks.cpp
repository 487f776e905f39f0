#include "internal/plugins/settingsdb/proclocks/proclocks.hpp"

#include <condition_variable>
#include <cstdint>

namespace vesk::plugins::settingsdb::proclocks {

struct Locks::Label {
  std::mutex mu;
  std::condition_variable freed;
  bool held = false;
  uint64_t hold = 0;                // counts the takes, so that a late release frees no later hold
  Context::Registration release;  // of the current (or last) hold's context
};

namespace {

using Label = Locks::Label;

// Marks the label held (the caller has checked it free, under its mutex) and ties the release to
// a new child of `ctx`. Called with `lock` held; returns with it released.
std::pair<UnlockFunc, Context> take(const std::shared_ptr<Label>& l, std::unique_lock<std::mutex>& lock,
                                    const Context& ctx) {
  l->held = true;
  const uint64_t hold = ++l->hold;
  lock.unlock();
  auto [lockCtx, cancel] = WithCancel(ctx);
  // Registered without the label's mutex: on an ended context the callback runs at once, here.
  Context::Registration release = lockCtx.OnDone([l, hold] {
    {
      std::lock_guard g(l->mu);
      if (l->hold != hold || !l->held) return;
      l->held = false;
    }
    l->freed.notify_all();
  });
  Context::Registration previous;  // destroyed after the mutex is let go
  {
    std::lock_guard g(l->mu);
    if (l->hold == hold) {
      previous = std::move(l->release);
      l->release = std::move(release);
    } else {
      previous = std::move(release);  // released and taken again meanwhile: its work is done
    }
  }
  return {std::move(cancel), std::move(lockCtx)};
}

}  // namespace

std::shared_ptr<Label> Locks::label(std::string_view name) {
  std::lock_guard g(mu_);
  auto it = labels_.find(name);
  if (it == labels_.end()) it = labels_.emplace(std::string(name), std::make_shared<Label>()).first;
  return it->second;
}

std::tuple<UnlockFunc, Context, bool> Locks::TryLock(const Context& ctx, std::string_view name) {
  const auto l = label(name);
  std::unique_lock lock(l->mu);
  if (l->held || ctx.Done()) return {UnlockFunc(), NotHeldContext(), false};
  auto [unlock, lockCtx] = take(l, lock, ctx);
  return {std::move(unlock), std::move(lockCtx), true};
}

std::pair<UnlockFunc, Context> Locks::Lock(const Context& ctx, std::string_view name) {
  const auto l = label(name);
  // Wakes the wait when `ctx` ends; runs at once when it has ended already.
  const Context::Registration wake = ctx.OnDone([l] {
    { std::lock_guard g(l->mu); }
    l->freed.notify_all();
  });
  std::unique_lock lock(l->mu);
  l->freed.wait(lock, [&] { return !l->held || ctx.Done(); });
  if (ctx.Done()) return {UnlockFunc(), NotHeldContext()};
  return take(l, lock, ctx);
}

}  // namespace vesk::plugins::settingsdb::proclocks
