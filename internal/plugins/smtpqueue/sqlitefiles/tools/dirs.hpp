// Making the queue's directories.
#pragma once

#include <string>

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles::tools {

// Makes the directory `path` and every missing parent with `mode` (before the process's
// file-creation mask); directories that exist are left as they are. Fails, untraced, with
// "mkdir <path>: <reason>" for the first directory that cannot be made, also when a part of
// the path is not a directory.
Status MkdirAll(const std::string& path, unsigned mode);

}  // namespace vesk::plugins::smtpqueue::sqlitefiles::tools
