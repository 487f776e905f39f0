/*
 * Keeps contexts as a tree of nodes, each holding its parent strongly and known to the parent only
 * through a registered callback. Ending a node records the reason, wakes its waiters and runs its
 * callbacks, which end the children in the same way. A cancel function, a passed deadline and an
 * ended parent all go through Node::End, where the first reason wins. One shared timer thread
 * serves the deadlines.
 */
#include "internal/common/context/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vesk {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace context_detail {

// The mutex guards err, nextId and callbacks. The parent, deadline, key and value are set before
// the node is handed out and do not change afterwards, so they are read without it.
struct Node : std::enable_shared_from_this<Node> {
  std::shared_ptr<Node> parent;
  std::optional<Context::Clock::time_point> deadline;  // the nearest of this and its ancestors
  std::string key;
  std::any value;
  bool hasValue = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;  // set once when the node ends
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parentRegistration = 0;  // this node's callback in its parent, removed when it goes

  // Ids start at 1, so 0 means the node was never registered because its parent had already ended.
  ~Node() {
    if (parent && parentRegistration != 0) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parentRegistration);
    }
  }

  // Ends this node and, through the callbacks children registered, its descendants.
  void End(const Error& why) {
    // The callbacks are moved out and run without the lock. A child's callback asks this node for
    // its error, which takes the same mutex and would deadlock if it were still held. Moving them
    // out also means each runs at most once.
    std::map<uint64_t, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      toRun.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
  }

  Error Err() const {
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// One timer thread ends contexts whose deadline passes; started on first use.
class DeadlineTimer {
public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Node> node) {
    {
      std::lock_guard lock(mu_);
      queue_.push({when, std::move(node)});
      // The new thread first needs mu_, so it waits until this block releases it and then finds
      // the entry just pushed.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_one();
  }

private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Node> node;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  // The thread is the last member, so it is destroyed, and joined, first, while the mutex,
  // condition variable and queue it uses still exist.
  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_one();
    }
  }

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      const auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        // Only a nearer deadline or a stop request ends this wait early: while it waits for one an
        // hour away, adding one 30 ms away wakes it to look at the top again.
        cv_.wait_until(lock, st, when, [&] { return !queue_.empty() && queue_.top().when < when; });
        continue;
      }
      auto node = queue_.top().node.lock();
      queue_.pop();
      if (node) {
        // End runs callbacks, and one that creates a context with a deadline would call Add, which
        // needs this mutex.
        lock.unlock();
        node->End(ErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

std::shared_ptr<Node> NewChild(const std::shared_ptr<Node>& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent;
  node->deadline = parent->deadline;
  return node;
}

// Makes `child` end when `parent` does; the parent holds the child only weakly.
void LinkToParent(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child) {
  std::weak_ptr<Node> weak = child;
  std::unique_lock lock(parent->mu);
  // An ended parent has already given up its callbacks, so one added now would not run. The child
  // is ended directly with the parent's reason instead.
  if (parent->err) {
    const Error why = parent->err;
    lock.unlock();
    child->End(why);
    return;
  }
  child->parentRegistration = parent->nextId++;
  parent->callbacks.emplace(child->parentRegistration, [weak] {
    if (auto c = weak.lock()) c->End(c->parent->Err());
  });
}

}  // namespace
}  // namespace context_detail

using context_detail::Node;

Context Context::Background() {
  static const auto root = std::make_shared<Node>();
  return Context(root);
}

bool Context::Done() const { return static_cast<bool>(node_->Err()); }

Error Context::Err() const { return node_->Err(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

const std::any* Context::Value(const std::string& key) const {
  // The returned pointer refers into a node of this chain, which stays alive as long as this
  // context does.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(node_->mu);
  return node_->cv.wait_until(lock, t, [&] { return static_cast<bool>(node_->err); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return static_cast<bool>(node_->err); });
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held until now is unregistered first, or its id would be lost and it would stay
    // in its node.
    Reset();
    node_ = std::move(other.node_);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  // The registration does not keep the context alive. If the node is gone, or its callbacks have
  // already been taken to run, there is nothing to remove.
  if (auto node = node_.lock()) {
    std::lock_guard lock(node->mu);
    node->callbacks.erase(id_);
  }
  node_.reset();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lock(node_->mu);
  if (node_->err) {
    // The lock is released before the call, so that fn may query this same context.
    lock.unlock();
    fn();
    return {};
  }
  Registration r;
  r.node_ = node_;
  r.id_ = node_->nextId++;
  node_->callbacks.emplace(r.id_, std::move(fn));
  return r;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = context_detail::NewChild(parent.node_);
  context_detail::LinkToParent(parent.node_, node);
  std::weak_ptr<Node> weak = node;
  return {Context(node), [weak] {
            if (auto n = weak.lock()) n->End(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when) {
  auto node = context_detail::NewChild(parent.node_);
  // The child starts with its parent's deadline and keeps the nearer: one hour in the parent and
  // two asked for here leaves one hour.
  if (!node->deadline || when < *node->deadline) node->deadline = when;
  context_detail::LinkToParent(parent.node_, node);
  // This comes after linking, so a child of a cancelled parent keeps that reason even when its own
  // deadline has passed too.
  if (Context::Clock::now() >= when) node->End(ErrDeadlineExceeded);
  else context_detail::DeadlineTimer::Instance().Add(when, node);
  std::weak_ptr<Node> weak = node;
  return {Context(node), [weak] {
            if (auto n = weak.lock()) n->End(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = context_detail::NewChild(parent.node_);
  node->key = std::move(key);
  node->value = std::move(value);
  node->hasValue = true;
  context_detail::LinkToParent(parent.node_, node);
  return Context(node);
}

}  // namespace vesk
