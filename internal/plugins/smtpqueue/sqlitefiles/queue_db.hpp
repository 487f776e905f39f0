// The file queue's database "meta/smtp_queue.sqlite3" under the queue directory: opening it on
// one connection with its migrations and system row, the vacuum guard of the queue operations
// and the reading of a queue row.
#pragma once

#include <memory>
#include <string>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/sqlitedb/pool.hpp"
#include "internal/types/queue.hpp"

namespace vesk::plugins::smtpqueue::sqlitefiles {

// Seconds between two vacuums of the queue database.
inline constexpr int64_t kVacuumEverySeconds = 43200;

// The database file at `path` on one connection, write-ahead logged, foreign keys on and
// synchronous NORMAL: with the log, NORMAL keeps every committed transaction through a crash of
// the process and the database intact through a power loss, where OFF could lose mail that was
// already accepted.
Result<std::shared_ptr<common::sqlitedb::Pool>> OpenQueueFile(const std::string& path);

// Opens a new handle on the configured queue database: reads "<root>|SMTPQueueDir" from the
// active settings store, makes its folder "meta" (mode 0700, with parents), opens
// "smtp_queue.sqlite3" there, migrates it and adds the one `system` row when it has none.
// Statements run with a background context, so that a caller giving up cannot cut them short.
Result<std::shared_ptr<common::sqlitedb::Pool>> getQueueDB(const Context& ctx);

// The vacuum guard: vacuums the database and stores the current time as its vacuum time when
// the stored one is more than 12 hours old. Any failure is returned.
Status infoVacuum(common::sqlitedb::Conn& conn);

// The queue item of the current row of a statement selecting "id,retry_count,last_try_time,
// message_id,helo,ip,tls,recv_time,sender_email,rcpt_email" and, with `withMeta`, "meta" after
// them. Meta stored as JSON null gives an empty MessageMeta; a meta that cannot be read is an
// error naming the item's id.
Result<types::QueueItem> ReadItem(const common::sqlitedb::Stmt& s, bool withMeta);

}  // namespace vesk::plugins::smtpqueue::sqlitefiles
