// A capability a settings store may have beside Plugin: collecting a run of writes and sending
// them in groups, each group one transaction on one round trip, so that writing many keys costs
// a fraction of a round trip each.
#pragma once

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::settingsdb {

class WriteBatch {
public:
  virtual ~WriteBatch() = default;
  // From now on the calling thread's writes through this store are collected and sent in groups;
  // what they leave in the database and the store's caches is what the same writes one by one
  // would leave. Reads on that thread see every write before them. A failing group is rolled
  // back whole and its error returned by the call that sent it. Other threads are not affected.
  virtual void BeginWriteBatch() = 0;
  // Sends what is still collected and ends the batch; the error of that last sending.
  virtual Status EndWriteBatch(const Context& ctx) = 0;
};

}  // namespace vesk::plugins::settingsdb
