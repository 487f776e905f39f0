// Listing a directory of a folder in name order, telling directories from other entries.
#pragma once

#include <string>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a directory, or a link to one
};

// The entries of `dir` other than "." and "..", sorted by name in byte order. A failure to open
// or read the directory is the traced system error.
Result<std::vector<DirEntry>> listDir(const std::string& dir);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
