// Read-ahead for the walks over a folder's message files: the page cache is filled for the next
// files by a thread of the walk while the walk answers the earlier ones, so that a cold disk sees
// many reads at once instead of one at a time. Only hints: nothing the walk reads or answers
// depends on them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::plugins::mailstorage::maildir::mbox {

// Asks the kernel to read the first `bytes` of the regular file at `path` (all of it when 0) into
// the page cache, without waiting for the reads. A file that cannot be opened, or is no regular
// file, is passed over: the walk's own reading meets and reports it.
void hintWillNeed(const std::string& path, size_t bytes);

// One reader thread that hints the files of `paths` in their order, at most `window` files past
// the walk's position. Owned by one walk; its destructor stops the thread and waits for it.
// Reached is called by the walk's thread only.
class fileReadAhead {
public:
  fileReadAhead(std::vector<std::string> paths, size_t bytes, size_t window);
  ~fileReadAhead();
  fileReadAhead(const fileReadAhead&) = delete;
  fileReadAhead& operator=(const fileReadAhead&) = delete;

  // The walk is at paths[i]. The thread is woken once per quarter window, not per file.
  void Reached(size_t i);

private:
  void run(std::stop_token stop);

  const std::vector<std::string> paths_;
  const size_t bytes_;
  const size_t window_;
  const size_t step_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t limit_;  // files below this index may be hinted; guarded by mu_
  std::jthread thread_;  // last: started once the members above are set
};

}  // namespace vesk::plugins::mailstorage::maildir::mbox
