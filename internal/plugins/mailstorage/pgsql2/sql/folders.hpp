// Folder statements of the storage's SQL layer that run inside a caller's transaction.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Adds the folder `name` with `hide` to the folder table of `prefix` in `tx`, unless a folder of
// that name exists (which then keeps its own hide value). A prefix that names no mailbox
// (migrate::ErrBadPrefix) or a failing statement comes back traced.
Status addFolderTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view prefix, std::string_view name,
                   bool hide);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
