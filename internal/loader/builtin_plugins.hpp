// The product's built-in plug-ins, in the order the loader creates and registers them.
#pragma once

#include <vector>

#include "internal/loader/loader.hpp"

namespace vesk::loader {

// One factory per built-in plug-in: "jsonFileUserDB", "ldapUserDB", "pgsqlUserDB",
// "sqliteSettingsDB", "pgsqlSettingsDB", "pgsqlSmtpQueue", "sqliteFilesSmtpQueue",
// "maildirStorage", "pgStorage", in that order. A plug-in is listed once its package exists.
std::vector<PluginFactory> BuiltinPluginFactories();

}  // namespace vesk::loader
