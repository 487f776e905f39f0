// A pipe on which a forked child reports each step of its work, so that a test that kills the
// child at a random point waits for real progress first instead of a wall-clock delay, which a
// slow or busy machine may never reach. Not part of the product.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace vesk::testsupport::childprogress {

class ChildProgress {
public:
  ChildProgress() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ChildProgress() {
    for (int& fd : fds_) close(fd);
  }
  ChildProgress(const ChildProgress&) = delete;
  ChildProgress& operator=(const ChildProgress&) = delete;

  bool Ok() const { return fds_[0] >= 0; }

  // In the child, right after fork: keeps only the end it writes. A full pipe drops a report
  // rather than block the child, whose work must go on until it is killed.
  void InChild() {
    close(fds_[0]);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  }
  // In the child: one step of its work is done. Async-signal-safe.
  void Step() {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fds_[1], &b, 1);
  }

  // In the parent, right after fork: keeps only the end it reads, so that the child's end
  // closing (its exit or death) ends a wait.
  void InParent() { close(fds_[1]); }

  // In the parent: waits until the child has reported `steps` more steps; false when it ended
  // first or `bound` passed first.
  bool Wait(int steps, std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (steps > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(fds_[0], buf, std::min<size_t>(sizeof buf, static_cast<size_t>(steps)));
      if (n <= 0) return false;
      steps -= static_cast<int>(n);
    }
    return true;
  }

  // In the parent: waits for the child's first step, times its second, then sleeps for a random
  // part of twice that time, so that a kill right after falls at a random point of the child's
  // work on a fast machine and a slow one alike. False when the child reported too little.
  template <class Rng>
  bool WaitForRandomPointOfWork(Rng& rng, std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    if (!Wait(1, bound)) return false;
    const auto start = std::chrono::steady_clock::now();
    if (!Wait(1, bound)) return false;
    const auto step = std::chrono::steady_clock::now() - start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(step).count();
    std::uniform_int_distribution<long long> pick(0, 2 * micros);
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
    return true;
  }

private:
  static void close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fds_[2] = {-1, -1};
};

}  // namespace vesk::testsupport::childprogress
