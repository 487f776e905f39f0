// Where the spool file of a queue item lies: the folder "spool" of the current SMTPQueueDir and
// the item's `file_name`, which must be a name this queue makes (32 lower-case hexadecimal
// digits) before any path is formed from it.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

// Whether `name` is 32 lower-case hexadecimal digits.
bool IsSpoolFileName(std::string_view name);
// `invalid spool file name "<name>"` unless IsSpoolFileName; traced.
Status CheckSpoolFileName(std::string_view name);

// The folder "spool" of the SMTPQueueDir the active settings store holds now.
Result<std::string> SpoolFolder(const Context& ctx);

// Removes the spool file `name` from `folder`; with `missingOk` a file that is already gone is no
// error. Failures are traced and name the path.
Status RemoveSpoolFile(const std::string& folder, std::string_view name, bool missingOk);

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
