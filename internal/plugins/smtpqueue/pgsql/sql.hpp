// SQL helpers of the PostgreSQL queue: queue items read from rows of smtp_queue, and statements
// run together in one transaction.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/param.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

// The item of a row selected as "id, retry_count, last_try_time, message_id, helo, ip, tls,
// recv_time, sender_email, rcpt_email" and, for claims, "meta". With `withMeta`, column 10 holds the meta as JSON: null leaves Meta
// absent, an object fills a new MessageMeta; meta that cannot be read is an error naming the item.
Result<types::QueueItem> ReadQueueItem(const common::pgdb::Row& row, bool withMeta);

// Runs the statements in order in one transaction on a connection of `pool`; the first failure
// rolls all of them back and is returned.
using Statement = std::pair<std::string_view, common::pgdb::Params>;
Status ExecInTx(const Context& ctx, common::pgdb::Pool& pool,
                std::initializer_list<Statement> statements);

}  // namespace vesk::plugins::smtpqueue::pgsql
