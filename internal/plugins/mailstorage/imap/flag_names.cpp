/*
 * Translates tokens through a cached map in at most two passes: when a kept map misses a token,
 * the loop drops it and repeats on a fresh read.
 */
#include "internal/plugins/mailstorage/imap/flag_names.hpp"

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::imap {

Result<std::vector<std::string>> FlagNames::Names(const Context& ctx, std::span<const std::string> tokens) {
  for (bool fresh = false;; byToken_.reset()) {
    if (!byToken_) {
      auto table = table_.ReadFlagNames(ctx);
      // A failed read leaves the cache empty, so the next call tries again.
      if (!table) return Fail(common::trace::Trace(table.error()));
      byToken_ = std::move(*table);
      fresh = true;
    }
    std::vector<std::string> names;
    bool known = true;
    for (const std::string& token : tokens) {
      const auto it = byToken_->find(token);
      if (it != byToken_->end()) names.push_back(it->second);
      known = known && it != byToken_->end();
    }
    if (known || fresh) return names;
  }
}

}  // namespace vesk::plugins::mailstorage::imap
