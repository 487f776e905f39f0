// Named locks held within one process, for the stores that serve a single node: per label a held
// flag and a condition variable. A lock is released when its context ends (unlock, or the
// caller's context ending), by that context's own callback, so no thread is kept per lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/common/context/context.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"

namespace vesk::plugins::settingsdb::proclocks {

// Thread-safe. Releases may come after the object is gone: each label's state is shared with the
// callbacks of its holders.
class Locks {
public:
  // One attempt: {unlock, lock context, true} when `label` was free; {empty, an ended context,
  // false} when it is held (also by the caller).
  std::tuple<UnlockFunc, Context, bool> TryLock(const Context& ctx, std::string_view label);
  // Waits until `label` is free and takes it; {empty, an ended context} when `ctx` ends first.
  std::pair<UnlockFunc, Context> Lock(const Context& ctx, std::string_view label);

  struct Label;

private:
  std::shared_ptr<Label> label(std::string_view name);

  std::mutex mu_;  // guards labels_
  std::map<std::string, std::shared_ptr<Label>, std::less<>> labels_;  // made on first use, kept
};

}  // namespace vesk::plugins::settingsdb::proclocks
