// The registry interface PluginEngine and the process-wide registry handle Pool.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/base/process_handle.hpp"

namespace vesk::plugins {

// The plug-in registry: plug-ins by kind (1 to 4) and exact, case-sensitive name. Filled on the
// command's thread before other threads exist; afterwards only read, from any thread.
class PluginEngine {
public:
  virtual ~PluginEngine() = default;

  // The plug-in registered under `name` in `kind`; the caller converts it to its kind's
  // interface (std::dynamic_pointer_cast). A missing plug-in fails with "plugin not found".
  virtual Result<std::shared_ptr<base::Plugin>> Get(const Context& ctx, std::string_view name,
                                                    int kind) = 0;
  // Every plug-in of the kind, in no fixed order.
  virtual Result<std::vector<std::shared_ptr<base::Plugin>>> GetAll(const Context& ctx,
                                                                    int kind) = 0;
  // [name, description] of every plug-in of the kind, sorted by name.
  virtual Result<std::vector<std::array<std::string, 2>>> GetPluginNamesDesc(const Context& ctx,
                                                                             int kind) = 0;
  // Prepares every registered plug-in.
  virtual void Init(const Context& ctx) = 0;
  virtual int MailstoragePluginCount(const Context& ctx) = 0;
  virtual int MiscPluginCount(const Context& ctx) = 0;
  // Registers `plugin` under `name` in `kind`, replacing an object registered there before.
  virtual Status Set(const Context& ctx, std::string_view name, int kind,
                     std::shared_ptr<base::Plugin> plugin) = 0;
  virtual int SettingsDbPluginCount(const Context& ctx) = 0;
  virtual int SmtpQueuePluginCount(const Context& ctx) = 0;
  // Removes the name from the kind; an unknown name or kind is ignored.
  virtual void Unset(std::string_view name, int kind) = 0;
  virtual int UserDBPluginCount(const Context& ctx) = 0;
};

struct PoolTag;

// The process-wide registry: Pool.Get() is null until the loader sets it with Pool.Set(...).
inline constexpr base::ProcessHandle<PluginEngine, PoolTag> Pool{};

}  // namespace vesk::plugins
