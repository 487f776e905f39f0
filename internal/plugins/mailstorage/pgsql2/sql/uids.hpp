// The UID reads of a folder: its UIDNEXT and the UIDs of its recent messages.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The folder's uid_next; a missing folder fails with pgdb::ErrNoRows, traced.
Result<uint64_t> GetUidNext(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                            std::string_view name);
// The UIDs of the folder's live messages whose internal date is after `since` (Unix seconds), in
// the database's order.
Result<std::vector<uint64_t>> GetRecentUIDs(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                            std::string_view prefix, std::string_view name, int64_t since);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
