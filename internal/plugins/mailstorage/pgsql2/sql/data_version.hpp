// The statements of the background data migrations: a domain's data version, its mailbox
// prefixes, the messages of a table set written below a version, and the rebuilt envelope stored
// with the message's new version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The domain's data version (the one row of data_version in its main database); pgdb::ErrNoRows
// when the table is empty.
Result<int64_t> GetDataVersion(const Context& ctx, pool::Pool& pools, std::string_view domain);
// Sets every row of data_version to `version`; updated_at stays.
Status SetDataVersion(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t version);
// The prefixes of the domain's registered mailboxes, in the database's order.
Result<std::vector<std::string>> GetPrefixes(const Context& ctx, pool::Pool& pools, std::string_view domain);
// The number of message rows of the table set `prefix` ("sh_fol" included), every folder and
// marked rows included, whose data_version is below `version`.
Result<uint64_t> GetDirtyEnvelopeMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                          std::string_view prefix, int64_t version);
// The ids of those rows, in the database's order.
Result<std::vector<int64_t>> GetDirtyEnvelopeMsgIDs(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                                    std::string_view prefix, int64_t version);
// The raw message of the row `id`; empty, and no error, when it has no payload row.
Result<std::string> GetDirtyEnvelopeMsgPayload(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                               std::string_view prefix, int64_t id);
// Stores `envelope` as the message's ENVELOPE and raises its data_version to `version`, in one
// transaction sent in one round trip. A message without an envelope row still gets the version;
// an id without a message row changes nothing.
Status StoreNewEnvelope(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                        int64_t id, std::string_view envelope, int64_t version);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
