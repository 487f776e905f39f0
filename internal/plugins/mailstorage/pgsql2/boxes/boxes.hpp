// Opening and preparing the mailboxes of the PostgreSQL storage.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

// Creates or brings up to date the tables and routines of the mailbox `prefix` on `db` (the
// pool of the storage that holds it), at most once per prefix per process. The domain is not
// read; it names the mailbox's domain for the caller.
Status PrepareInbox(const Context& ctx, common::pgdb::Pool& db, std::string_view domain,
                    std::string_view prefix);

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
