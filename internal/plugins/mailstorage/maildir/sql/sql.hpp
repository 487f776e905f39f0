// Folder-index housekeeping: the index's clock, periodic VACUUM, UIDVALIDITY and the usage of a
// folder. Every function takes the folder's own index connection.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::sql {

using common::sqlitedb::Conn;

// An index is vacuumed when it is opened more than this long after its last VACUUM.
inline constexpr int64_t vacuumPeriodSec = 43200;

// The current Unix time in seconds as the folder index sees it: the index's creation time and
// the VACUUM guard. Thread-safe.
int64_t Now();
// Replaces the clock behind Now (tests); an empty function restores the system clock.
void SetClock(std::function<int64_t()> clock);

// Runs VACUUM, outside any transaction, when the stored vacuum_time plus vacuumPeriodSec is
// strictly before Now(), and then stores Now() as vacuum_time. A missing system row reads as 0.
Status InfoVacuum(const Context& ctx, Conn& conn);

// The folder's UIDVALIDITY; 0 when the system row is missing.
Result<uint64_t> UidValidity(const Context& ctx, Conn& conn);

// The sum of the indexed messages' sizes in bytes; 0 for an empty folder.
Result<int64_t> MboxUsage(const Context& ctx, Conn& conn);

}  // namespace vesk::plugins::mailstorage::maildir::sql
