// UID lookups in the folder index: which of a set of UIDs exist, and UIDNEXT.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <utility>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::uids {

using common::sqlitedb::Conn;

// GetValidUidsByCondition with neither UIDs nor ranges; plain, matched with Is.
extern const Error ErrNoCondition;  // "no condition"

// An inclusive range of UIDs, (low, high).
using UidRange = std::pair<uint64_t, uint64_t>;

// The UIDs of `list` and of the `ranges` that have message rows. ErrNoCondition, untraced, when
// both are empty.
Result<std::set<uint64_t>> GetValidUidsByCondition(const Context& ctx, Conn& conn, std::span<const uint64_t> list,
                                                   std::span<const UidRange> ranges);

// The UID the next message will get: one above the largest UID ever given, also when that
// message is gone; 1 in a new index.
Result<uint64_t> UidNext(const Context& ctx, Conn& conn);

}  // namespace vesk::plugins::mailstorage::maildir::uids
