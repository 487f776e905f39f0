// Cache: an in-memory map from string keys to values of one type, with a time to live per entry,
// least-recently-used order, an optional capacity and cost limit, counters, insertion and eviction
// subscribers, and one background expiry loop that removes entries as they expire.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "lapsekeep/clock.hpp"
#include "lapsekeep/entry_index.hpp"
#include "lapsekeep/events.hpp"
#include "lapsekeep/expiration_queue.hpp"
#include "lapsekeep/item.hpp"
#include "lapsekeep/lru_list.hpp"
#include "lapsekeep/metrics.hpp"
#include "lapsekeep/options.hpp"

namespace vesk::lapsekeep {

// Every operation is thread-safe. Lookups hand out shared references to entries; a reference
// stays valid, and its accessors answer, after the entry has left the cache. An entry past its
// expiry instant is invisible to every lookup at once, and is removed by DeleteExpired, which the
// expiry loop started by Start runs when entries fall due.
template <typename V>
class Cache {
public:
  using ItemPtr = std::shared_ptr<Item<V>>;
  using InsertionFunc = std::function<void(const Context& ctx, const ItemPtr& item)>;
  using EvictionFunc =
      std::function<void(const Context& ctx, EvictionReason reason, const ItemPtr& item)>;
  using Visitor = std::function<bool(const ItemPtr& item)>;

  // An entry is still live at its expiry instant, so the expiry loop wakes this long after it.
  static constexpr Duration kDueWait = std::chrono::microseconds(1);
  // The expiry loop sweeps at most once per this span of the cache's clock, so that entries
  // falling due one after the other are removed together instead of one wake-up each.
  static constexpr Duration kSweepGrain = std::chrono::milliseconds(10);
  // The expiry loop's wait when no entry expires and there is no positive default TTL.
  static constexpr Duration kIdleWait = std::chrono::hours(1);

  // The options apply in order. Nothing is started: see Start.
  explicit Cache(std::initializer_list<Option<V>> opts = {})
      : insertion_(std::make_shared<registry<ItemPtr>>()),
        eviction_(std::make_shared<registry<EvictionReason, ItemPtr>>()) {
    applyOptions(opts_, opts);
    clock_ = opts_.clock ? opts_.clock : SteadyClock();
    lazyOrder_ = opts_.capacity == 0 && opts_.maxCost == 0;
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stops the expiry loop and ends every subscription.
  ~Cache() {
    Stop();
    insertion_->closeAll();
    eviction_->closeAll();
  }

  // Stores the value under the key and returns its entry. `ttl`: UseCacheTTL (0) for the default
  // TTL, KeepItemTTL to keep an existing entry's expiry (a new one gets the default), any other
  // negative value to never expire, or a positive TTL. An existing entry, even an expired one that
  // is still held, is updated in place (no insertion is counted); a new key counts one insertion,
  // may evict the least recently used entry at capacity, and is told to insertion subscribers.
  ItemPtr Set(std::string_view key, V value, Duration ttl) {
    std::unique_lock lock(mu_);
    callTime now(*clock_);
    return set(key, std::move(value), ttl, now);
  }

  // The live entry under the key, made most recently used and, unless touching on hit is off for
  // the cache or this call, re-armed; null when absent or expired (then the loader, if any, is
  // asked, and what it returns is not stored). Counts a hit or a miss.
  ItemPtr Get(std::string_view key, std::initializer_list<Option<V>> opts = {}) {
    const auto take = [](const ItemPtr& item) { return item; };
    if (opts.size() == 0) return lookup(key, opts_, take, take);
    return lookup(key, perCall(opts), take, take);
  }

  // Get's answer as a copy of the value: the live entry's value, or nullopt when absent or
  // expired (then the value of the loader's entry, if any). Counts, orders and re-arms as Get
  // does, but hands out no reference to the entry: a hit copies the value under the store lock
  // and takes no other lock, reference or allocation of its own.
  std::optional<V> GetValue(std::string_view key, std::initializer_list<Option<V>> opts = {}) {
    const auto take = [](const ItemPtr& item) { return std::optional<V>(item->value_); };
    const auto loaded = [](const ItemPtr& item) { return item ? std::optional<V>(item->Value()) : std::nullopt; };
    if (opts.size() == 0) return lookup(key, opts_, take, loaded);
    return lookup(key, perCall(opts), take, loaded);
  }

  // The live entry and true; otherwise stores `fn()` under the key with the default TTL (or a
  // per-call WithTTL) and returns that entry and false. Counts a hit or a miss; never asks the
  // loader. `fn` runs with the store lock held, so it must not call this cache.
  template <typename F>
  std::pair<ItemPtr, bool> GetOrSetFunc(std::string_view key, F&& fn,
                                        std::initializer_list<Option<V>> opts = {}) {
    const options<V> call = perCall(opts);
    std::unique_lock lock(mu_);
    callTime now(*clock_);
    if (const auto it = get(key, !call.disableTouchOnHit, false, now); it != values_.end()) {
      metrics_.hits.add(1);
      return {it->second, true};
    }
    metrics_.misses.add(1);
    return {set(key, std::invoke(std::forward<F>(fn)), call.ttl, now), false};
  }

  std::pair<ItemPtr, bool> GetOrSet(std::string_view key, V value,
                                    std::initializer_list<Option<V>> opts = {}) {
    return GetOrSetFunc(
        key, [&value] { return std::move(value); }, opts);
  }

  // Removes the live entry under the key (one hit and one eviction by delete) and returns it and
  // true. Otherwise one miss, and what the loader returns (not stored), or null and false.
  std::pair<ItemPtr, bool> GetAndDelete(std::string_view key,
                                        std::initializer_list<Option<V>> opts = {}) {
    const options<V> call = perCall(opts);
    {
      std::unique_lock lock(mu_);
      callTime now(*clock_);
      if (const auto it = get(key, !call.disableTouchOnHit, false, now); it != values_.end()) {
        metrics_.hits.add(1);
        return {evict(EvictedByDelete, it), true};
      }
      metrics_.misses.add(1);
    }
    if (!call.loader) return {nullptr, false};
    ItemPtr item = call.loader(*this, key);
    const bool found = item != nullptr;
    return {std::move(item), found};
  }

  // Whether a live entry is held under the key; counts nothing and moves nothing.
  bool Has(std::string_view key) const {
    std::shared_lock lock(mu_);
    const auto it = values_.find(key);
    return it != values_.end() && !it->second->isExpiredUnsafe();
  }

  // Re-arms a live entry's expiry, even with touching on hit off, and makes it most recently
  // used; counts nothing.
  void Touch(std::string_view key) {
    std::unique_lock lock(mu_);
    callTime now(*clock_);
    get(key, true, false, now);
  }

  void Delete(std::string_view key) {
    std::unique_lock lock(mu_);
    if (const auto it = values_.find(key); it != values_.end()) evict(EvictedByDelete, it);
  }

  // Evicts every entry held, expired ones included, each counted and told to subscribers.
  void DeleteAll() {
    std::unique_lock lock(mu_);
    evictAll(EvictedByDelete);
  }

  // Removes every expired entry, each its own eviction on expiry.
  void DeleteExpired() {
    std::unique_lock lock(mu_);
    const Instant now = clock_->Now();
    while (expQueue_.dueAt(0, now)) {
      if (expQueue_.head()->isExpiredAt(now)) {
        evict(EvictedOnExpiry, values_.find(expQueue_.head()->key_));
      } else {
        expQueue_.fix(0);  // its expiry moved later since it was placed
      }
    }
  }

  // The number of live entries. An entry is placed in the expiry queue no later than it expires,
  // so expired entries lie in the top part placed before now: only it is looked at.
  std::size_t Len() const {
    std::shared_lock lock(mu_);
    const std::size_t n = expQueue_.size();
    if (n == 0) return 0;
    const Instant now = clock_->Now();
    if (!expQueue_.dueAt(0, now)) return n;
    std::size_t expired = 0;
    std::vector<std::size_t> pending{0};
    while (!pending.empty()) {
      const std::size_t p = pending.back();
      pending.pop_back();
      if (expQueue_.at(p)->isExpiredAt(now)) ++expired;
      for (const std::size_t child : {2 * p + 1, 2 * p + 2}) {
        if (child >= n) break;
        if (expQueue_.dueAt(child, now)) pending.push_back(child);
      }
    }
    return n - expired;
  }

  // The keys of the live entries, in no fixed order.
  std::vector<std::string> Keys() const {
    std::shared_lock lock(mu_);
    const Instant now = clock_->Now();
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    values_.forEach([&](const ItemPtr& item) {
      if (!item->isExpiredAt(now)) keys.emplace_back(item->key_);
    });
    return keys;
  }

  std::unordered_map<std::string, ItemPtr> Items() const {
    std::shared_lock lock(mu_);
    const Instant now = clock_->Now();
    std::unordered_map<std::string, ItemPtr> items;
    values_.forEach([&](const ItemPtr& item) {
      if (!item->isExpiredAt(now)) items.emplace(item->key_, item);
    });
    return items;
  }

  // Visits the live entries from the most recently used on, until the visitor returns false. The
  // visitor runs with no lock held and may call the cache; the walk goes on from whatever entry
  // then follows the one visited, and ends once that entry has left the cache.
  void Range(const Visitor& visit) { walk(visit, true); }
  // The same from the least recently used on.
  void RangeBackwards(const Visitor& visit) { walk(visit, false); }

  lapsekeep::Metrics Metrics() const {
    return {metrics_.insertions.get(), metrics_.hits.get(), metrics_.misses.get(),
            metrics_.evictions.get()};
  }

  // Each new entry is handed to `fn` on the subscription's own thread, with the subscription's
  // context, which the returned Unsubscribe cancels.
  Unsubscribe OnInsertion(InsertionFunc fn) { return insertion_->add(std::move(fn)); }
  // Each evicted entry is handed to `fn` with the reason, as above.
  Unsubscribe OnEviction(EvictionFunc fn) { return eviction_->add(std::move(fn)); }

  // Starts the expiry loop on a thread of the cache's own; it runs until Stop, the destruction of
  // the cache, or the end of `ctx`. Does nothing while a loop runs; a loop ended by its context is
  // replaced.
  void Start(const Context& ctx) {
    std::lock_guard lock(startMu_);
    if (loop_.joinable()) {
      if (!loop_.get_stop_token().stop_requested()) return;
      loop_.join();
    }
    ownerDone_.reset();
    loop_ = std::jthread([this](const std::stop_token& stop) { runExpiryLoop(stop); });
    // The stop source goes by value: a context may still run this just after the registration
    // is dropped, when the loop and even the cache may be gone.
    ownerDone_.emplace(
        ctx.OnDone([stop = loop_.get_stop_source()]() mutable { stop.request_stop(); }));
  }

  // Ends the expiry loop and returns once it has ended; returns at once when no loop runs. After
  // it, expired entries stay held (and invisible) and writers still never wait.
  void Stop() {
    std::lock_guard lock(startMu_);
    ownerDone_.reset();
    if (!loop_.joinable()) return;
    loop_.request_stop();
    loop_.join();
  }

private:
  using Map = entryIndex<Item<V>>;
  using Entry = typename Map::iterator;

  static constexpr Duration kLongestSleep = std::chrono::hours(24);  // keeps deadlines in range

  options<V> perCall(std::initializer_list<Option<V>> opts) const {
    options<V> call;
    call.loader = opts_.loader;
    call.disableTouchOnHit = opts_.disableTouchOnHit;
    call.ttl = opts_.ttl;
    applyOptions(call, opts);
    return call;
  }

  // The one-clock-reading-per-call rule: an operation reads the clock at most once, and only
  // when an answer needs the time.
  class callTime {
  public:
    explicit callTime(const Clock& clock) : clock_(clock) {}
    Instant operator()() {
      if (at_ == Instant{}) at_ = clock_.Now();
      return at_;
    }

  private:
    const Clock& clock_;
    Instant at_{};
  };

  // A lookup as Get counts it: `take` makes the answer from the live entry under the store lock,
  // `loaded` from the loader's entry (or null) after a miss, with no lock held.
  template <typename Take, typename Loaded>
  auto lookup(std::string_view key, const options<V>& call, const Take& take, const Loaded& loaded)
      -> decltype(loaded(ItemPtr{})) {
    if (lazyOrder_ && call.disableTouchOnHit) {
      // Nothing to re-arm and no order to keep up now: a hit only reads, beside other readers.
      std::shared_lock lock(mu_);
      if (const auto it = values_.find(key); it != values_.end()) {
        const Instant now = clock_->Now();
        if (!it->second->isExpiredAt(now)) {
          stamp(*it->second, now);
          auto answer = take(it->second);
          lock.unlock();
          metrics_.hits.add(1);
          return answer;
        }
      }
    } else {
      std::unique_lock lock(mu_);
      callTime now(*clock_);
      if (const auto it = get(key, !call.disableTouchOnHit, false, now); it != values_.end()) {
        auto answer = take(it->second);
        lock.unlock();
        metrics_.hits.add(1);
        return answer;
      }
    }
    metrics_.misses.add(1);
    return loaded(call.loader ? call.loader(*this, key) : nullptr);
  }

  // The rest hold the store lock for writing unless noted.

  // The entry, made most recently used, or values_.end().
  Entry get(std::string_view key, bool touch, bool includeExpired, callTime& now) {
    const auto it = values_.find(key);
    if (it == values_.end()) return it;
    Item<V>& item = *it->second;
    const bool expires = item.ttl_ > Duration::zero();
    if (!includeExpired && expires && item.isExpiredAt(now())) return values_.end();
    use(item, now);
    if (touch && expires) {
      item.touch(now());
      updateExpirations(false, item);
    }
    return it;
  }

  ItemPtr set(std::string_view key, V value, Duration ttl, callTime& now) {
    if (ttl == UseCacheTTL) ttl = opts_.ttl;
    if (const auto it = get(key, false, true, now); it != values_.end()) {
      ItemPtr item = it->second;
      const uint64_t oldCost = item->cost_;
      item->update(std::move(value), ttl, ttl > Duration::zero() ? now() : Instant{});
      item->cost_ = item->calculateCost();
      updateExpirations(false, *item);
      if (opts_.maxCost != 0) {
        cost_ = cost_ - oldCost + item->cost_;
        evictOverCost();
      }
      return item;
    }
    if (opts_.capacity != 0 && values_.size() >= opts_.capacity) {
      evict(EvictedAtCapacity, values_.find(lru_.back()->key_));
    }
    if (ttl == KeepItemTTL) ttl = opts_.ttl;
    ItemPtr item = newItemWithOpts(key, std::move(value), ttl, now);
    values_.emplace(item->key_, item);
    lru_.pushFront(item.get());
    if (lazyOrder_) stamp(*item, now());
    updateExpirations(true, *item);
    if (opts_.maxCost != 0) {
      cost_ += item->cost_;
      evictOverCost();
    }
    metrics_.insertions.add(1);
    insertion_->post(item);
    return item;
  }

  // No lock needed: the entry is not published yet.
  ItemPtr newItemWithOpts(std::string_view key, V value, Duration ttl, callTime& now) const {
    ItemPtr item = Item<V>::create(key, std::move(value), ttl, clock_);
    for (const auto& opt : opts_.itemOpts) opt(*item);
    if (item->ttl_ > Duration::zero()) item->touchUnsafe(now());
    item->cost_ = item->calculateCost();
    return item;
  }

  void evictOverCost() {
    while (cost_ > opts_.maxCost && !lru_.empty()) {
      evict(EvictedOverCost, values_.find(lru_.back()->key_));
    }
  }

  // Removes the entry and returns it.
  ItemPtr evict(EvictionReason reason, Entry it) {
    metrics_.evictions.add(1);
    ItemPtr item = std::move(it->second);
    values_.erase(it);
    if (opts_.maxCost != 0) cost_ -= item->cost_;
    lru_.remove(item.get());
    expQueue_.remove(static_cast<std::size_t>(item->queueIndex_));
    eviction_->post(reason, item);
    return item;
  }

  void evictAll(EvictionReason reason) {
    metrics_.evictions.add(values_.size());
    values_.forEach([&](const ItemPtr& item) { eviction_->post(reason, item); });
    lru_.clear();
    expQueue_.clear();
    values_.clear();
    cost_ = 0;
  }

  // Places a new entry (`isNew`) in the expiry queue, or re-places one whose expiry instant may
  // have changed, and wakes the expiry loop when the earliest instant became earlier. Never waits
  // for the loop, whether it runs or not. An expiry that only moved later (a set or touch of a
  // live entry, the common case) leaves the entry where it is, placed early: the sweep re-places
  // it when it comes due there, so a set costs no walk of the queue.
  void updateExpirations(bool isNew, Item<V>& item) {
    const Instant oldHead = expQueue_.headInstant();
    if (isNew) {
      expQueue_.push(&item);
    } else {
      const auto i = static_cast<std::size_t>(item.queueIndex_);
      if (expQueue_.placedNoLater(i)) return;
      expQueue_.fix(i);
    }
    const Instant newHead = expQueue_.headInstant();
    if (newHead == Instant{}) return;
    if (oldHead != Instant{} && !(newHead < oldHead)) return;
    {
      std::lock_guard lock(loopMu_);
      if (wakeAt_ && !(newHead + kDueWait < *wakeAt_)) return;  // the loop has an early enough wake
      wakeAt_ = newHead + kDueWait;
    }
    loopCv_.notify_one();
  }

  // When the expiry loop should next run DeleteExpired: just after the earliest expiry instant,
  // which may have passed already. Takes the store lock for reading.
  Instant nextWake() const {
    std::shared_lock lock(mu_);
    const Instant head = expQueue_.headInstant();
    if (head != Instant{}) return head + kDueWait;
    return clock_->Now() + (opts_.ttl > Duration::zero() ? opts_.ttl : kIdleWait);
  }

  // Sleeps until the earliest expiry instant, holding no store lock, and removes what is due;
  // a writer that makes an earlier instant the earliest, a stop, and a clock moved by hand wake it.
  void runExpiryLoop(const std::stop_token& stop) {
    const auto wake = [this] {
      std::lock_guard lock(loopMu_);
      loopCv_.notify_all();
    };
    const std::stop_callback onStop(stop, wake);
    const Clock::Watch onJump = clock_->OnJump(wake);
    Instant deadline = nextWake();
    Instant earliest{};  // no sweep before this: the last sweep plus the grain
    std::unique_lock lock(loopMu_);
    while (!stop.stop_requested()) {
      if (wakeAt_) {
        deadline = std::min(deadline, *wakeAt_);
        wakeAt_.reset();
      }
      const Instant now = clock_->Now();
      const Duration left = std::max(deadline, earliest) - now;
      if (left <= Duration::zero()) {
        lock.unlock();
        DeleteExpired();
        earliest = now + kSweepGrain;
        deadline = nextWake();
        lock.lock();
        continue;
      }
      loopCv_.wait_for(lock, std::min(left, kLongestSleep));
    }
  }

  void walk(const Visitor& visit, bool forward) {
    if (lazyOrder_) {
      std::unique_lock lock(mu_);
      settleOrder();
    }
    std::shared_lock lock(mu_);
    if (lru_.empty()) return;
    ItemPtr current = values_.find((forward ? lru_.front() : lru_.back())->key_)->second;
    for (;;) {
      const bool expired = current->isExpiredUnsafe();
      lock.unlock();
      if (!expired && !visit(current)) return;
      lock.lock();
      if (current->queueIndex_ < 0) return;  // it left the cache
      const Item<V>* next = forward ? lru_.next(current.get()) : lru_.prev(current.get());
      if (next == nullptr) return;
      current = values_.find(next->key_)->second;
    }
  }

  // Marks the entry used now. Without capacity and cost limit the recency order is needed only
  // by the walks, so it is kept as a stamp per entry (settled into lru_ before a walk) instead of
  // relinking the list on every use.
  void use(Item<V>& item, callTime& now) {
    if (lazyOrder_) {
      stamp(item, now());
    } else {
      lru_.moveToFront(&item);
    }
  }

  // Uses on one thread get increasing stamps, also within one reading of a clock moved by hand;
  // uses on different threads are ordered by the clock.
  static void stamp(Item<V>& item, Instant now) {
    thread_local uint64_t last = 0;
    const auto at = static_cast<uint64_t>(now.time_since_epoch().count());
    last = std::max(at, last + 1);
    item.lastUse_.store(last, std::memory_order_relaxed);
  }

  // Relinks lru_ by the stamps, most recently used first; under the store lock held for writing.
  void settleOrder() {
    std::vector<Item<V>*> items;
    items.reserve(values_.size());
    for (Item<V>* e = lru_.front(); e != nullptr; e = lruList<Item<V>>::next(e)) items.push_back(e);
    std::stable_sort(items.begin(), items.end(), [](const Item<V>* a, const Item<V>* b) {
      return a->lastUse_.load(std::memory_order_relaxed) > b->lastUse_.load(std::memory_order_relaxed);
    });
    lru_.clear();
    for (auto it = items.rbegin(); it != items.rend(); ++it) lru_.pushFront(*it);
  }

  options<V> opts_;
  std::shared_ptr<const Clock> clock_;
  bool lazyOrder_ = false;  // no capacity and no cost limit: see use()

  // The store lock guards the entries, their order, the expiry queue and the cost total.
  mutable std::shared_mutex mu_;
  Map values_;  // owns the entries
  lruList<Item<V>> lru_;
  expirationQueue<Item<V>> expQueue_;
  uint64_t cost_ = 0;

  // Bumped by readers beside each other (hits and misses under the shared lock), so each thread
  // adds to one of several slots on lines of their own, and Metrics sums them.
  class counter {
  public:
    void add(uint64_t n) { slots_[slotOfThread()].n.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const {
      uint64_t sum = 0;
      for (const auto& slot : slots_) sum += slot.n.load(std::memory_order_relaxed);
      return sum;
    }

  private:
    static constexpr std::size_t kSlots = 8;
    static std::size_t slotOfThread() {
      static std::atomic<std::size_t> next{0};
      thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
      return slot;
    }
    struct alignas(64) slot {
      std::atomic<uint64_t> n{0};
    };
    std::array<slot, kSlots> slots_{};
  };
  struct {
    counter insertions, hits, misses, evictions;
  } metrics_;

  std::shared_ptr<registry<ItemPtr>> insertion_;
  std::shared_ptr<registry<EvictionReason, ItemPtr>> eviction_;

  // The expiry loop. Writers take loopMu_ only inside the store lock, the loop never takes the
  // store lock while it holds loopMu_.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::optional<Instant> wakeAt_;  // the earliest head instant handed over since the loop looked
  std::mutex startMu_;             // serialises Start and Stop
  std::optional<Context::Registration> ownerDone_;
  std::jthread loop_;
};

// A new cache; the options apply in order.
template <typename V>
std::unique_ptr<Cache<V>> New(std::initializer_list<Option<V>> opts = {}) {
  return std::make_unique<Cache<V>>(opts);
}

}  // namespace vesk::lapsekeep
