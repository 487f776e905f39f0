// Listing a directory of a folder in name order, telling directories from other entries.
#pragma once

#include <string>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

// The entries of `dir` other than ".", ".." and symbolic links, sorted by name in byte order. A failure to open
// or read the directory is the traced system error.
Result<std::vector<DirEntry>> listDir(const std::string& dir);

// Fails with the traced "open <path>: Too many levels of symbolic links" when `path` is a
// symbolic link: a mailbox or folder directory replaced by one would lead the storage's reads and
// writes into its target. A missing path passes.
Status refuseLink(std::string path);

// refuseLink of the directory `dir` and of the directory holding it: a folder and its INBOX, or
// an INBOX and its mailbox.
Status refuseLinks(const std::string& dir);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
