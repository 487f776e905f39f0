// PluginPool, the plug-in registry: the plug-ins of the process by kind and exact name.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/mailstorage/plugin.hpp"
#include "internal/plugins/plugin_engine.hpp"
#include "internal/plugins/settingsdb/plugin.hpp"
#include "internal/plugins/smtpqueue/plugin.hpp"
#include "internal/plugins/userdb/plugin.hpp"

namespace vesk::plugins::pool {

template <typename P>
using PluginMap = std::map<std::string, std::shared_ptr<P>, std::less<>>;

// The only implementation of PluginEngine. Names are compared byte for byte; a name is unique
// within a kind and may stand in several kinds. No lock: it is filled before other threads use
// it and only read afterwards, when every operation but Set and Unset may run in any thread.
// The registry keeps its plug-ins for the life of the process and never closes one.
class PluginPool final : public PluginEngine {
public:
  PluginMap<userdb::Plugin> UserDB;            // kind 1
  PluginMap<mailstorage::Plugin> Mailstorage;  // kind 2
  PluginMap<smtpqueue::Plugin> SmtpQueue;      // kind 3
  PluginMap<settingsdb::Plugin> SettingsDB;    // kind 4

  // Kinds 1 to 4; an unknown name or any other kind gives the traced "plugin not found".
  Result<std::shared_ptr<base::Plugin>> Get(const Context& ctx, std::string_view name,
                                            int kind) override;
  // Any other kind than 1 to 4 gives the traced "plugin not found".
  Result<std::vector<std::shared_ptr<base::Plugin>>> GetAll(const Context& ctx,
                                                            int kind) override;
  // Plug-ins whose GetName or GetDesc fails are left out with a DEBUG line. Never an error; an
  // empty list for any other kind than 1 to 4.
  Result<std::vector<std::array<std::string, 2>>> GetPluginNamesDesc(const Context& ctx,
                                                                     int kind) override;
  // Calls Init of every plug-in, kind by kind (1, 2, 3, 4), and ignores the ready flags.
  void Init(const Context& ctx) override;
  int MailstoragePluginCount(const Context& ctx) override;
  // Always 0: there is no other kind.
  int MiscPluginCount(const Context& ctx) override;
  // Registers the object in the map of its kind, replacing one of the same name; any other kind
  // than 1 to 4 stores nothing and succeeds. A null object, or one that does not implement the
  // interface of the kind, is refused with the traced "unsupported plugin interface".
  Status Set(const Context& ctx, std::string_view name, int kind,
             std::shared_ptr<base::Plugin> plugin) override;
  int SettingsDbPluginCount(const Context& ctx) override;
  int SmtpQueuePluginCount(const Context& ctx) override;
  void Unset(std::string_view name, int kind) override;
  int UserDBPluginCount(const Context& ctx) override;

private:
  // Calls `fn` with the map of `kind`; false for any other kind.
  template <typename Fn>
  bool WithKind(int kind, Fn&& fn);
};

// A registry with its four maps empty.
std::shared_ptr<PluginPool> NewPluginPool();

}  // namespace vesk::plugins::pool
