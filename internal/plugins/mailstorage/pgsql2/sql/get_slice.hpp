// The list readers of the storage's SQL layer: the first column of every row of a query, on the
// pool that serves a mailbox prefix of a domain, or inside a caller's transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Runs the one-column `query` with `args` on the pool of (`domain`, `prefix`) and reads every
// row's value, in row order (empty when there is no row). A failure to get the pool, of the query
// or of reading a value (NULL included) comes back traced, with no partial list. T is
// std::string, int64_t or uint64_t (a negative value fails).
template <typename T>
Result<std::vector<T>> getSlice(const Context& ctx, std::string_view prefix, pool::Pool& pools,
                                std::string_view domain, std::string_view query,
                                const common::pgdb::Params& args = {});

extern template Result<std::vector<std::string>> getSlice<std::string>(const Context&, std::string_view, pool::Pool&,
                                                                       std::string_view, std::string_view,
                                                                       const common::pgdb::Params&);
extern template Result<std::vector<int64_t>> getSlice<int64_t>(const Context&, std::string_view, pool::Pool&,
                                                               std::string_view, std::string_view,
                                                               const common::pgdb::Params&);
extern template Result<std::vector<uint64_t>> getSlice<uint64_t>(const Context&, std::string_view, pool::Pool&,
                                                                 std::string_view, std::string_view,
                                                                 const common::pgdb::Params&);

template <typename T>
Result<std::vector<T>> getSlice(const Context& ctx, std::string_view prefix, pool::Pool& pools,
                                std::string_view domain, const common::dbi::gq::Stmt& query) {
  return getSlice<T>(ctx, prefix, pools, domain, query.Text(), query.Params());
}

// The first row's value of the one-column `query`, unsigned; pgdb::ErrNoRows, traced, without a
// row.
Result<uint64_t> getOneUint(const Context& ctx, std::string_view prefix, pool::Pool& pools, std::string_view domain,
                            const common::dbi::gq::Stmt& query);

// The same inside `tx`. T is int64_t or uint64_t (a negative value fails).
template <typename T>
Result<std::vector<T>> getTxSlice(const Context& ctx, common::pgdb::Tx& tx, std::string_view query,
                                  const common::pgdb::Params& args = {});

extern template Result<std::vector<int64_t>> getTxSlice<int64_t>(const Context&, common::pgdb::Tx&,
                                                                 std::string_view, const common::pgdb::Params&);
extern template Result<std::vector<uint64_t>> getTxSlice<uint64_t>(const Context&, common::pgdb::Tx&,
                                                                   std::string_view, const common::pgdb::Params&);

template <typename T>
Result<std::vector<T>> getTxSlice(const Context& ctx, common::pgdb::Tx& tx, const common::dbi::gq::Stmt& query) {
  return getTxSlice<T>(ctx, tx, query.Text(), query.Params());
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
