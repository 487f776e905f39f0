// The statement runner of the storage's SQL layer: one statement on the pool that serves a
// mailbox prefix of a domain.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Runs `statement` with `args` on the pool of (`domain`, `prefix`): the domain's main database
// for "" and "sh_fol". A failure to get the pool or of the statement comes back traced.
Status ExecQuery(const Context& ctx, std::string_view prefix, pool::Pool& pools, std::string_view domain,
                 std::string_view statement, const common::pgdb::Params& args = {});
inline Status ExecQuery(const Context& ctx, std::string_view prefix, pool::Pool& pools, std::string_view domain,
                        const common::dbi::gq::Stmt& statement) {
  return ExecQuery(ctx, prefix, pools, domain, statement.Text(), statement.Params());
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
