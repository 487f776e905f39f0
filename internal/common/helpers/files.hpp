// File presence and a non-blocking look at a mutex.
#pragma once

#include <string>

namespace vesk::common::helpers {

// True when `path` can be examined (following symbolic links) and is not a directory; false for
// a directory and for any failure (missing, no permission, broken link).
bool FileExists(const std::string& path);

// Whether the mutex is held: tries it without waiting and, when that succeeds, releases it at
// once. A snapshot only: the mutex may be taken or released right after.
template <typename Mutex>
bool IsLocked(Mutex& mu) {
  if (!mu.try_lock()) return true;
  mu.unlock();
  return false;
}

}  // namespace vesk::common::helpers
