// The folder index's sequence-number map: for every message row its rank in UID order, stored
// with the message count and UIDNEXT it was built for.
#pragma once

#include <cstdint>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"

namespace vesk::plugins::mailstorage::maildir::numUidCache {

using common::sqlitedb::Conn;

// Whether the map was last built for message count `mc` and UIDNEXT `un`.
Result<bool> IsNumUidMapCacheValid(const Context& ctx, Conn& conn, uint64_t mc, uint64_t un);

// Rebuilds the map in one write transaction (BEGIN IMMEDIATE), so that connections rebuilding
// the same map at once never interleave: under the write lock the current message count and
// UIDNEXT are read, and when the map is already valid for them (another connection rebuilt it
// meanwhile) nothing is written; otherwise the map is built anew from the message rows and
// stored with those two numbers. All or nothing. Not to be called inside a transaction.
Status RebuildNumUidCache(const Context& ctx, Conn& conn);

}  // namespace vesk::plugins::mailstorage::maildir::numUidCache
