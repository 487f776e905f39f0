// A fresh plug-in registry made the process-wide Pool for the life of a test.
#pragma once

#include <memory>

#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/pool/pool.hpp"

namespace vesk::testsupport::fakeplugins {

// Sets a new, empty PluginPool as plugins::Pool and restores the registry set before on
// destruction.
class ScopedPool {
public:
  ScopedPool() : previous_(plugins::Pool.Get()) { plugins::Pool.Set(registry); }
  ~ScopedPool() { plugins::Pool.Set(previous_); }
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;

  const std::shared_ptr<plugins::pool::PluginPool> registry = plugins::pool::NewPluginPool();

private:
  std::shared_ptr<plugins::PluginEngine> previous_;
};

}  // namespace vesk::testsupport::fakeplugins
