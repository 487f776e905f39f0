// The settings of a PostgreSQL user-directory source in the active settings store, and the
// password hash every stored password goes through.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/userdb/records.hpp"

namespace vesk::plugins::userdb::pgsql::tools {

// The record of the source listed under "<root>|SourceIDs": the keys "<root>|<id>|Host", "Port",
// "Db", "User", "Pass", "MaxConn" and "MasterUsersGroup", as stored (unset keys read as "" or 0).
// An unlisted source fails with the traced error "no settings for this source id".
Result<ConnParams> GetSettings(const Context& ctx, std::string_view root,
                               std::string_view sourceId);

// Lists the source when it is not listed yet, then writes the seven keys in field order, MaxConn
// raised to 3 when below. Each write stands alone: a failure leaves the keys before it written.
Status SetSettings(const Context& ctx, std::string_view root, std::string_view sourceId,
                   const ConnParams& params);

// Unlists the source and deletes its seven keys; the error "no such sourceID" (plain) when it
// is not listed.
Status DelSettings(const Context& ctx, std::string_view root, std::string_view sourceId);

// The SHA-512 digest of the password's bytes as 128 lower-case hexadecimal characters, without
// salt: the stored form of a password, which existing databases depend on.
std::string PasswordHash(std::string_view password);

}  // namespace vesk::plugins::userdb::pgsql::tools
