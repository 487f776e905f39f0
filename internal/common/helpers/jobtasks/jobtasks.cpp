// Owned job tasks and the per-key locks of stored job states.

#include "internal/common/helpers/jobtasks/jobtasks.hpp"

#include <map>
#include <memory>
#include <system_error>

#include "internal/common/journal/journal.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::helpers::jobtasks {

TaskSet::TaskSet(const Context& parent) : TaskSet(WithCancel(parent)) {}

TaskSet::TaskSet(std::pair<Context, CancelFunc> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {}

TaskSet::~TaskSet() {
  cancel_();
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Joined outside the lock: an ending task takes it to release its claim.
  tasks.clear();
}

bool TaskSet::Claim(const std::string& name) {
  std::lock_guard lock(mu_);
  return claimed_.insert(name).second;
}

void TaskSet::Release(const std::string& name) {
  std::lock_guard lock(mu_);
  claimed_.erase(name);
}

bool TaskSet::Running(const std::string& name) const {
  std::lock_guard lock(mu_);
  return claimed_.contains(name);
}

void TaskSet::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it = tasks_.erase(it);  // the thread has nothing left to do: the join is immediate
    } else {
      ++it;
    }
  }
}

Status TaskSet::Run(const std::string& name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  ReapLocked();
  try {
    tasks_.push_back({std::jthread([this, name, fn = std::move(fn), done] {
                        if (Error panicked = noerrors::PanicToError(fn)) journal::Debug(panicked);
                        Release(name);
                        done->store(true);
                      }),
                      done});
  } catch (const std::system_error& e) {
    claimed_.erase(name);
    return Fail(trace::Errorf("cannot start the task: {}", e.what()));
  }
  return {};
}

void DebugOnFailure(const Status& s) {
  if (!s) journal::Debug(trace::Trace(s.error()));
}

std::unique_lock<std::mutex> LockKey(const std::string& key) {
  // One mutex per key for the life of the process (the keys are one per storage and mail domain),
  // never destroyed, so that tasks still running while the process exits find them.
  struct Registry {
    std::mutex mu;
    std::map<std::string, std::mutex, std::less<>> locks;
  };
  static Registry* const registry = std::make_unique<Registry>().release();
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(registry->mu);
    mu = &registry->locks[key];
  }
  return std::unique_lock(*mu);
}

}  // namespace vesk::common::helpers::jobtasks
