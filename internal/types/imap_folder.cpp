// Batching of SEARCH results for the consumers of the folders' search iterators.

#include "internal/types/imap_folder.hpp"

namespace vesk::types {

bool SearchBatcher::Add(uint64_t num) {
  if (stopped_) return false;
  batch_.push_back(num);
  if (batch_.size() < SearchBatchSize) return true;
  return Flush();
}

bool SearchBatcher::Flush() {
  if (stopped_) return false;
  if (batch_.empty()) return true;
  stopped_ = !consumer_(batch_, Error());
  batch_.clear();
  return !stopped_;
}

}  // namespace vesk::types
