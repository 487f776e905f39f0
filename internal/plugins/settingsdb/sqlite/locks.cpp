// Named locks of the single-node store: held within this process.
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

std::tuple<UnlockFunc, Context, bool> sqliteSetingsDb::DistributedLock(const Context& ctx, std::string_view label) {
  return locks_.TryLock(ctx, label);
}

std::pair<UnlockFunc, Context> sqliteSetingsDb::WaitDistributedLock(const Context& ctx, std::string_view label) {
  return locks_.Lock(ctx, label);
}

}  // namespace vesk::plugins::settingsdb::sqlite
