// The flag names of a mailbox: the list, the six defaults, and the find-or-create of flag ids
// that the append, the copy and STORE share. Flag names compare without regard to case.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/querier.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The flags every mailbox gets, in the order they are created.
inline constexpr std::array<std::string_view, 6> kDefaultFlags = {"\\Flagged", "\\Deleted", "\\Answered",
                                                                  "\\Draft",   "$Forwarded", "\\Seen"};

// The flag names of the mailbox `prefix`, ordered by name.
Result<std::vector<std::string>> GetFlags(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                          std::string_view prefix);

// Creates each of kDefaultFlags that the mailbox lacks (in any case), one statement each, in
// order; the first failure ends the call and the flags before it stay.
Status CreateDefaultFlags(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix);

// The ids of the flags `names` of the mailbox `prefix`, one per name in the order given (a
// repeated name gives its id again), creating the missing ones first: a new flag keeps the case of
// its first place in `names`, an existing one keeps its own. Runs two statements on `q`, a pool or
// a transaction in read committed (the default): callers creating one name at once all get the
// one row's id. A bad prefix (migrate::ErrBadPrefix) or a failing statement comes back traced.
Result<std::vector<int64_t>> flagIDs(const Context& ctx, common::pgdb::Querier& q, std::string_view prefix,
                                     std::span<const std::string> names);
// flagIDs's two statements for a caller that sends them in one round trip with others, in this
// order and in one read-committed transaction: the creation of the missing names, then the read
// of the ids, whose rows flagIDsFromRows takes (`count`: the number of names). No statement
// for no names.
Result<std::vector<common::dbi::gq::Stmt>> flagIDsStmts(std::string_view prefix, std::span<const std::string> names);
Result<std::vector<int64_t>> flagIDsFromRows(const common::pgdb::Rows& rows, size_t count);

// `ids` in the form a message's flag row holds them: ascending, each once. The flag-changing
// function compares a row with its result in this form to tell whether a STORE changed anything,
// so a row written another way would be answered as changed by a STORE that changes nothing.
inline std::vector<int64_t> StoredFlagIDs(std::vector<int64_t> ids) {
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
