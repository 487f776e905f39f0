// What every statement runner offers (a connection, a transaction, a pool): one statement with
// bound parameters at a time, its whole result in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/rows.hpp"

namespace vesk::common::pgdb {

class Querier {
public:
  virtual ~Querier() = default;

  // Runs one statement with its parameters ($1, $2, ...) and returns every row. Fails with the
  // server's error (ServerError), a connection error, or the context's error when it ended first
  // (the running statement is then cancelled on the server).
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) {
    return query(ctx, sql, params);
  }
  // Runs one statement; the number of rows it affected.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Calls `fn` for each row in order; the first error of `fn` stops the walk and is returned
  // with a trace line.
  Status EachRow(const Context& ctx, std::string_view sql, const Params& params,
                 const std::function<Status(const Row&)>& fn);

protected:
  virtual Result<Rows> query(const Context& ctx, std::string_view sql, const Params& params) = 0;
};

}  // namespace vesk::common::pgdb
