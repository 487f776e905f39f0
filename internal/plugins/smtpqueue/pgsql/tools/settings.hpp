// The PostgreSQL queue's settings in the active settings store: one key per ConnParams field
// under the plug-in's root, "<root>|Host" ... "<root>|MaxQueueItems".
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/smtpqueue/records.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::smtpqueue::pgsql::tools {

// The handles of the seven settings under `root`.
struct Keys {
  settings::base::String Host;
  settings::base::Int64 Port;
  settings::base::String Db;
  settings::base::String User;
  settings::base::String Pass;
  settings::base::Int64 MaxConn;
  settings::base::Int64 MaxQueueItems;
};
Keys SettingKeys(std::string_view root);

// Reads Host, Port, Db, User, Pass, MaxConn, MaxQueueItems in this order from the active store;
// the first failed read ends it with that error, traced.
Result<ConnParams> ReadConnParams(const Context& ctx, std::string_view root);

// What opening the queue needs: User, Pass, Host, Port, Db and MaxConn, read in this order (the
// first failed read ends it); MaxQueueItems is not read and stays 0.
Result<ConnParams> ReadOpenParams(const Context& ctx, std::string_view root);

// Writes the seven fields in the order ReadConnParams reads them, as given; the first failed
// write ends it (the writes before it stay).
Status WriteConnParams(const Context& ctx, std::string_view root, const ConnParams& params);

}  // namespace vesk::plugins::smtpqueue::pgsql::tools
