#include "internal/plugins/mailstorage/maildir/mbox/read_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vesk::plugins::mailstorage::maildir::mbox {

void hintWillNeed(const std::string& path, size_t bytes) {
  // Read-only and non-blocking: a FIFO put in a message's place is not waited on, and a link is
  // not followed, as the walk's own opening refuses both.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::posix_fadvise(fd, 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
  }
  ::close(fd);
}

fileReadAhead::fileReadAhead(std::vector<std::string> paths, size_t bytes, size_t window)
    : paths_(std::move(paths)),
      bytes_(bytes),
      window_(std::max<size_t>(window, 1)),
      step_(std::max<size_t>(window_ / 4, 1)),
      limit_(window_),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

fileReadAhead::~fileReadAhead() {
  thread_.request_stop();  // wakes the wait below through its stop token
  thread_.join();
}

void fileReadAhead::Reached(size_t i) {
  if (i % step_ != 0) return;
  {
    std::lock_guard lock(mu_);
    limit_ = i + window_;
  }
  cv_.notify_one();
}

void fileReadAhead::run(std::stop_token stop) {
  for (size_t next = 0; next < paths_.size() && !stop.stop_requested();) {
    size_t limit = 0;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return next < limit_; })) return;
      limit = std::min(limit_, paths_.size());
    }
    for (; next < limit && !stop.stop_requested(); ++next) hintWillNeed(paths_[next], bytes_);
  }
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
