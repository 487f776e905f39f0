// Identifiers that statements must build (per-mailbox tables, version tables), for PostgreSQL and
// SQLite alike, which quote identifiers the same way: quoted so that no name can change what a
// statement does, and checked where a name is made by the program.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::sqlident {

// The longest identifier PostgreSQL keeps; longer ones are silently cut by the server.
inline constexpr size_t kMaxIdentifierLength = 63;

// `name` as a quoted identifier: in double quotes, inner double quotes doubled. Fails for a name
// that is empty, longer than 63 bytes or holds a NUL byte, none of which names what was meant.
Result<std::string> QuoteIdentifier(std::string_view name);

// A quoted identifier for a name the program builds: only ASCII letters, digits and "_",
// 1 to 63 bytes; anything else fails ("invalid identifier \"...\"").
Result<std::string> CheckedIdentifier(std::string_view name);

}  // namespace vesk::common::sqlident
