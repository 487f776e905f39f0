// The settings-migration command's entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/app/app.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/loader/builtin_plugins.hpp"
#include "internal/loader/loader.hpp"

namespace {

// Every thread the plug-ins started ends before main returns and static objects go away.
int finish(const vesk::CancelFunc& cancel, int status) {
  // Cancelled first, so work that watches the context is already told to stop when Shutdown runs.
  cancel();
  vesk::cmd::app::Shutdown();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto [rootCtx, cancel] = vesk::WithCancel(vesk::Context::Background());
  // Set before Run, so the hook is in place whenever the run loads its plug-ins.
  vesk::cmd::app::LoadPluginsForRun = [](const vesk::Context& ctx) {
    return vesk::loader::LoadPlugins(ctx, vesk::loader::BuiltinPluginFactories());
  };
  const std::vector<std::string> args(argv, argv + argc);
  const vesk::Status st = vesk::cmd::app::New(rootCtx).Run(rootCtx, args);
  if (!st) {
    // This error prints as its bare message, without the prefix used for other errors; both kinds
    // end with status 1.
    if (vesk::Is(st.error(), vesk::cmd::app::ErrNoSourceStore)) {
      std::printf("%s\n", vesk::cmd::app::ErrNoSourceStore.Message().c_str());
    } else {
      std::printf("command exited with error: %s\n", st.error().Message().c_str());
    }
    // Flushed before finish, so the message is out even if stopping the plug-ins takes long.
    std::fflush(stdout);
    return finish(cancel, 1);
  }
  return finish(cancel, 0);
}
