// The copy of one mailbox into a plain Maildir tree below a target folder, as the plug-in's
// export job runs it: the size estimate and the work. Nothing inside the mailbox is followed
// through a symbolic link, so an export holds only what the mailbox itself holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::maildir {

// Records the percent done of an export; a failure ends the work with that error.
using ExportProgress = std::function<Status(double percent)>;

// The folders of the mailbox in `mailboxDir` are its INBOX ".maildir" and, in byte order of their
// names, the directories inside it whose names begin with "."; links are no folders.

// The bytes of the regular files directly in the folders' "cur" directories; an entry whose size
// cannot be read adds nothing. A "cur" that cannot be listed writes its error as a DEBUG line and
// fails with "Не получилось получить информацию о размере maildir".
Result<int64_t> ExportEstimate(const std::string& mailboxDir);

// Writes the mailbox below `targetFolder`: for each folder, its relative path below the target
// with "cur", "new" and "tmp" (mode 0700, missing parents made), and every entry of its "cur"
// copied there under its name: a file with its bytes (mode 0600), a directory with everything
// inside it (mode 0700). Symbolic links and entries that are neither files nor directories are
// skipped with a DEBUG line. After each entry of a "cur" the percent done (entries done × 100 ÷
// the entries counted before the copying began; 100 when none were counted) goes to `progress`.
// The first failure ends the work; what was copied stays. A done `ctx` ends it between entries.
Status ExportWork(const Context& ctx, const std::string& mailboxDir,
                  const std::string& targetFolder, const ExportProgress& progress);

}  // namespace vesk::plugins::mailstorage::maildir
