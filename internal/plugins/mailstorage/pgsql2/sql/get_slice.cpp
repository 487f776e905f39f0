/*
 * Runs one-column queries and gathers the values into a vector, on a pooled connection or in a
 * caller's transaction. getSlice fetches the connection and getTxSlice takes the transaction as it
 * is; both then hand over to readSlice, which does the actual reading. getOneUint builds on
 * getSlice and keeps just the first value. Errors pass up through the return values, with trace
 * information added at each level.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"

#include <type_traits>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;

namespace {

// The first column of every row of `query` on `q`; unsigned values are read as bigint and
// refused when negative.
template <typename T>
Result<std::vector<T>> readSlice(const Context& ctx, common::pgdb::Querier& q, std::string_view query,
                                 const common::pgdb::Params& args) {
  // PostgreSQL has no unsigned 64-bit integer type, so uint64_t values are fetched as int64_t and
  // converted one by one.
  if constexpr (std::is_same_v<T, uint64_t>) {
    auto signedValues = common::dbi::pgpool::Slice<int64_t>(q).Query(ctx, query, args);
    if (!signedValues) return Fail(trace::Trace(signedValues.error()));
    std::vector<uint64_t> out;
    out.reserve(signedValues->size());
    for (int64_t v : *signedValues) {
      // The check has to come before the cast, which would turn -1 into 18446744073709551615. One
      // negative value fails the whole call, and the values already converted are dropped.
      if (v < 0) return Fail(trace::Errorf("{} is no unsigned number", v));
      out.push_back(static_cast<uint64_t>(v));
    }
    return out;
  } else {
    auto values = common::dbi::pgpool::Slice<T>(q).Query(ctx, query, args);
    if (!values) return Fail(trace::Trace(values.error()));
    return values;
  }
}

}  // namespace

template <typename T>
Result<std::vector<T>> getSlice(const Context& ctx, std::string_view prefix, pool::Pool& pools,
                                std::string_view domain, std::string_view query, const common::pgdb::Params& args) {
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // conn stays in scope until the rows are read. The returned vector owns its values, so it
  // remains usable after conn is gone.
  auto values = readSlice<T>(ctx, **conn, query, args);
  if (!values) return Fail(trace::Trace(values.error()));
  return values;
}

template <typename T>
Result<std::vector<T>> getTxSlice(const Context& ctx, common::pgdb::Tx& tx, std::string_view query,
                                  const common::pgdb::Params& args) {
  // Nothing is committed or rolled back here, also on failure; ending the transaction is left to
  // the caller.
  auto values = readSlice<T>(ctx, tx, query, args);
  if (!values) return Fail(trace::Trace(values.error()));
  return values;
}

Result<uint64_t> getOneUint(const Context& ctx, std::string_view prefix, pool::Pool& pools, std::string_view domain,
                            const common::dbi::gq::Stmt& query) {
  auto values = getSlice<uint64_t>(ctx, prefix, pools, domain, query);
  if (!values) return Fail(trace::Trace(values.error()));
  // front() on an empty vector is undefined, so the missing row must be caught first. Further rows
  // are read but ignored.
  if (values->empty()) return Fail(trace::Trace(common::pgdb::ErrNoRows));
  return values->front();
}

// The template bodies are visible only in this file, so other files link against these
// instantiations. A new T needs a line here and a matching extern declaration in the header.
template Result<std::vector<std::string>> getSlice<std::string>(const Context&, std::string_view, pool::Pool&,
                                                                std::string_view, std::string_view,
                                                                const common::pgdb::Params&);
template Result<std::vector<int64_t>> getSlice<int64_t>(const Context&, std::string_view, pool::Pool&,
                                                        std::string_view, std::string_view,
                                                        const common::pgdb::Params&);
template Result<std::vector<uint64_t>> getSlice<uint64_t>(const Context&, std::string_view, pool::Pool&,
                                                          std::string_view, std::string_view,
                                                          const common::pgdb::Params&);
template Result<std::vector<int64_t>> getTxSlice<int64_t>(const Context&, common::pgdb::Tx&, std::string_view,
                                                          const common::pgdb::Params&);
template Result<std::vector<uint64_t>> getTxSlice<uint64_t>(const Context&, common::pgdb::Tx&, std::string_view,
                                                            const common::pgdb::Params&);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
