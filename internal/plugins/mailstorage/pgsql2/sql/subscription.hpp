// Folder subscriptions of a mailbox: one row per subscribed folder, removed with the folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Subscribes the folder `name`: a folder that does not exist, or one subscribed already (also by
// a caller at the same time), changes nothing and is no error.
Status Subscribe(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                 std::string_view name);
// Removes the subscription of the folder `name`; none is no error.
Status Unsubscribe(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                   std::string_view name);
// The names of the subscribed folders, in the database's order.
Result<std::vector<std::string>> Subscribed(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                            std::string_view prefix);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
