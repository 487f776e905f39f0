// The statements of the recovery folder: its hidden mark, and the expunged messages worth keeping
// in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Whether the folder `folderName` is hidden; pgdb::ErrNoRows for a missing folder.
Result<bool> RecoveryGetHide(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                             std::string_view folderName);
// Sets the folder's hidden mark; a missing folder changes nothing and is no error.
Status RecoverySetHide(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                       std::string_view folderName, bool hide);
// The UIDs, each once, of the messages of the folder `name` (marked rows included) that carry
// \Deleted and whose Message-ID (raw, exact) no message of another folder has: the ones worth
// keeping in the recovery folder. Only the row ids `candidatesIds` are looked at when given; an
// empty list gives an empty answer without a statement. Messages without a Message-ID never count.
Result<std::vector<uint64_t>> RecoveryCandidates(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                 std::string_view prefix, std::string_view name,
                                                 const std::optional<std::vector<int64_t>>& candidatesIds);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
