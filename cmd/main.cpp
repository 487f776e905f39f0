// The settings-migration command's entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/app/app.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/loader/builtin_plugins.hpp"
#include "internal/loader/loader.hpp"

int main(int argc, char** argv) {
  // The root context is never cancelled: background tasks of the plug-ins end with the process.
  auto [rootCtx, cancel] = vesk::WithCancel(vesk::Context::Background());
  vesk::cmd::app::LoadPluginsForRun = [](const vesk::Context& ctx) {
    return vesk::loader::LoadPlugins(ctx, vesk::loader::BuiltinPluginFactories());
  };
  const std::vector<std::string> args(argv, argv + argc);
  const vesk::Status st = vesk::cmd::app::New(rootCtx).Run(rootCtx, args);
  if (!st) {
    if (vesk::Is(st.error(), vesk::cmd::app::ErrNoSourceStore)) {
      std::printf("%s\n", vesk::cmd::app::ErrNoSourceStore.Message().c_str());
    } else {
      std::printf("command exited with error: %s\n", st.error().Message().c_str());
    }
    std::fflush(stdout);
    return 1;
  }
  return 0;
}
