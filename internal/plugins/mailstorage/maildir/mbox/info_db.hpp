// Opening a folder's index "vesk_info.sqlite3": the connection, the schema and its seed rows.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// The index file in every folder directory.
inline constexpr std::string_view infoDBFileName = "vesk_info.sqlite3";

// Opens (creating when missing) the index of the folder directory `dir`, which must exist: the
// file is named by its percent-encoded "file:" URI, so any character of a folder name stays part
// of the path. Foreign keys are switched on, the eight schema objects are made when missing, the
// system row (a random 32-bit UIDVALIDITY, vacuum time now), the status row and the six default
// flags are written into empty tables, and the index is vacuumed when due (sql::InfoVacuum). Any
// failure closes the connection and returns the traced error. Several connections may open one
// index at once: each step that reads and then writes holds the write lock throughout.
Result<common::sqlitedb::Conn> GetInfoDB(const Context& ctx, std::string_view dir);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
