// A capability a settings store may have beside Plugin: answering a run of reads from one scan
// of its values, so that reading many keys of a large store costs one scan rather than one
// lookup each.
#pragma once

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::settingsdb {

class ReadPass {
public:
  virtual ~ReadPass() = default;
  // Reads every setting in one scan; the typed reads and the Contains forms answer from that
  // copy until EndReadPass, or until the store's next write, which ends the pass.
  virtual Status BeginReadPass(const Context& ctx) = 0;
  virtual void EndReadPass() = 0;
};

}  // namespace vesk::plugins::settingsdb
