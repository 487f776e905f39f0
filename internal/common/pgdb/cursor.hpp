// Rows of a large query read through a server-side cursor inside a transaction, one batch at a
// time, so that no more than a batch of rows is held in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/common/pgdb/tx.hpp"

namespace vesk::common::pgdb {

// Declares the cursor `name` ("declare <name> no scroll cursor for <query>", `params` bound) in
// `tx`, fetches `batch` rows at a time ("fetch forward <batch>") and calls `fn` for every row in
// order, until the rows end or `fn` fails. `name` is a name the program chose (ASCII letters,
// digits and "_"); `batch` is at least 1. The cursor is closed on every way out, so the same name
// may be declared again in `tx`. The first failure (of the name, the query, a fetch, `fn`, or the
// context) comes back traced; the caller then ends `tx` (a failed statement has aborted it). A row
// is valid only during its call of `fn`.
Status EachRowByCursor(const Context& ctx, Tx& tx, std::string_view name, std::string_view query,
                       const Params& params, size_t batch, const std::function<Status(const Row&)>& fn);

}  // namespace vesk::common::pgdb
