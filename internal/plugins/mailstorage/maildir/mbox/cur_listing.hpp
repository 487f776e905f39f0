// One listing of a folder's "cur", kept while the directory stays as it was, so that the folder's
// opening check and the FETCH, SEARCH, STORE and COPY walks after it read the directory once.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// The files of the folder's "cur" by message identifier (the name before its first ":"); of two
// names with one identifier the one read later wins.
using dirNames = std::unordered_map<std::string, std::string>;

// What one reading of "cur" found, in the order the directory gave its entries.
class curSnapshot {
public:
  struct entry {
    std::string Name;
    bool IsDir = false;
    bool IsLink = false;
  };
  std::string Dir;
  std::vector<entry> Entries;
  // Why the reading stopped early (the directory could not be opened or read); the entries read
  // before it are kept.
  Error Failed;

  // Every entry (links and directories too) under the path "Dir/name", by the part of its name
  // before the first ":"; the entry read later wins.
  const dirNames& Names() const;
  // The message identifiers (getMidFlagsFromFName) of the entries that are neither directories
  // nor links, each with its name; of two names with one identifier the greater in byte order wins.
  const std::map<std::string, std::string>& Mids() const;

private:
  // Made at the first call of each reader; a snapshot is used by its folder's thread alone.
  mutable std::optional<dirNames> names_;
  mutable std::optional<std::map<std::string, std::string>> mids_;
};

// Reads "cur" at `dir` now.
std::shared_ptr<const curSnapshot> readCur(const std::string& dir);

// The last listing of one "cur", handed out again while the directory has the same inode and
// modification time (nanoseconds) and that time was more than kStableAge older than the moment
// the listing began: every rename, creation or removal of an entry changes the time, and a change
// within the same tick of the clock as the time it was read at cannot be told by the time alone.
class curListing {
public:
  static constexpr std::time_t kStableAge = 2;  // seconds

  // The listing of `dir`, read again unless the kept one still holds. A listing that failed is
  // handed out but not kept.
  std::shared_ptr<const curSnapshot> Get(const std::string& dir);
  // Drops the kept listing: the next Get reads the directory.
  void Forget() { kept_.reset(); }

private:
  std::shared_ptr<const curSnapshot> kept_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec mtime_{};
};

}  // namespace vesk::plugins::mailstorage::maildir::mbox
