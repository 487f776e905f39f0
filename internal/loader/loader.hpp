// The plug-in loader: builds the registry Pool once at start from a list of plug-in factories,
// checks that every kind has a plug-in and prepares every plug-in.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/base/plugin.hpp"

namespace vesk::loader {

// Makes one new, empty plug-in object; a plug-in's settings and connections come later, from
// its Init and its own opening.
using PluginFactory = std::function<std::shared_ptr<plugins::base::Plugin>()>;

// Creates a new registry and makes it plugins::Pool, replacing any registry set before. Creates
// one object per factory, in list order, and registers each under the name and kind it reports;
// an object whose GetName, GetPType or registration fails (or a factory that makes no object) is
// left out with a DEBUG line. Then fails, untraced, on the first kind without a plug-in, in the
// order user directory, mail storage, SMTP queue, settings store ("no userdb plugins loaded",
// "no mailstorage plugins loaded", "no smtp queue plugins loaded", "no settings db plugins
// loaded"), leaving the registry set and running no Init. Otherwise calls Init of every plug-in
// with `ctx`, to which plug-ins bind their background tasks. Call on the command's thread, after
// the configuration files are loaded and before other threads use the registry.
Status LoadPlugins(const Context& ctx, std::span<const PluginFactory> factories);

}  // namespace vesk::loader
