#include "internal/plugins/mailstorage/pgsql2/sql/get_slice.hpp"

#include <type_traits>

#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;

template <typename T>
Result<std::vector<T>> getSlice(const Context& ctx, std::string_view prefix, pool::Pool& pools,
                                std::string_view domain, std::string_view query, const common::pgdb::Params& args) {
  auto conn = pools.Get(ctx, domain, prefix);
  if (!conn) return Fail(trace::Trace(conn.error()));
  if constexpr (std::is_same_v<T, uint64_t>) {
    auto signedValues = common::dbi::pgpool::Slice<int64_t>(**conn).Query(ctx, query, args);
    if (!signedValues) return Fail(trace::Trace(signedValues.error()));
    std::vector<uint64_t> out;
    out.reserve(signedValues->size());
    for (int64_t v : *signedValues) {
      if (v < 0) return Fail(trace::Errorf("{} is no unsigned number", v));
      out.push_back(static_cast<uint64_t>(v));
    }
    return out;
  } else {
    auto values = common::dbi::pgpool::Slice<T>(**conn).Query(ctx, query, args);
    if (!values) return Fail(trace::Trace(values.error()));
    return values;
  }
}

template Result<std::vector<std::string>> getSlice<std::string>(const Context&, std::string_view, pool::Pool&,
                                                                std::string_view, std::string_view,
                                                                const common::pgdb::Params&);
template Result<std::vector<int64_t>> getSlice<int64_t>(const Context&, std::string_view, pool::Pool&,
                                                        std::string_view, std::string_view,
                                                        const common::pgdb::Params&);
template Result<std::vector<uint64_t>> getSlice<uint64_t>(const Context&, std::string_view, pool::Pool&,
                                                          std::string_view, std::string_view,
                                                          const common::pgdb::Params&);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
