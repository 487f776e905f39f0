// Delegated access to a mailbox: the users and groups its owner lets in, one row per grantee in
// the mailbox's own "mailbox_shared_access" table. Grantees and types compare exactly, letter
// case included.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Whether any of `accessTo` (addresses or group names) holds a grant of any type on the mailbox
// `prefix`. An empty list answers false without a statement.
Result<bool> CheckMailboxSharedAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                      std::string_view prefix, std::span<const std::string> accessTo);

// The grantees of `type` on the mailbox, newest first: one page of them (every one for a page
// number of 0 or less), and the number of all of them. A search text keeps the grantees that
// contain it, letter case aside; its "%" and "_" are no wildcards. A page past the end is empty
// with the total 0.
Result<std::pair<std::vector<std::string>, int64_t>> MailboxSharedAccessList(const Context& ctx, pool::Pool& pools,
                                                                            std::string_view domain,
                                                                            std::string_view prefix,
                                                                            std::string_view type,
                                                                            const types::Pagination& page);

// Grants `accessTo` access of `type`, made at `now`. A grantee that already has a grant keeps it
// as it is, whatever its type.
Status AddMailboxSharedAccess(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                              std::string_view accessTo, std::string_view type, const common::timeutil::Time& now);

// Withdraws grants of `type` only: that of `accessTo` when it is given; else those whose grantee
// contains `search` (letter case aside, no wildcards); else every one of the type. Nothing
// matching is success.
Status DeleteMailboxSharedAccess(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                 std::string_view prefix, std::string_view accessTo, std::string_view type,
                                 std::string_view search);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
