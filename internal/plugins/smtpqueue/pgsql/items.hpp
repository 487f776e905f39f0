// Queue items read from rows of smtp_queue selected as "id, retry_count, last_try_time,
// message_id, helo, ip, tls, recv_time, sender_email, rcpt_email" and, for claims, "meta".
#pragma once

#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/rows.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

// The item of one row. With `withMeta`, column 10 holds the meta as JSON: null leaves Meta
// absent, an object fills a new MessageMeta; meta that cannot be read is an error naming the item.
Result<types::QueueItem> ReadQueueItem(const common::pgdb::Row& row, bool withMeta);

}  // namespace vesk::plugins::smtpqueue::pgsql
