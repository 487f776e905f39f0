// The queue operations of the PostgreSQL SMTP queue: queueing a message per recipient, claiming
// due items, recording tries and deliveries, giving back stale claims, the seven-day duplicate
// map and the in-memory message buffers.
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/helpers/message_id.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/noerrors/noerrors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/smtpqueue/pgsql/pgsql.hpp"
#include "internal/plugins/smtpqueue/pgsql/sql.hpp"
#include "internal/plugins/smtpqueue/pgsql/tools/settings.hpp"
#include "internal/settings/settings.hpp"
#include "internal/types/json.hpp"
#include "internal/types/message.hpp"

namespace vesk::plugins::smtpqueue::pgsql {

namespace trace = common::trace;
namespace pgdb = common::pgdb;

namespace {

// How long a delivery stays in the duplicate map.
constexpr int64_t kSeenSeconds = 604800;  // seven days

// The due items not yet claimed, oldest receipt first, locked for this claim; rows locked by
// another claim are skipped instead of waited for. The walk runs over the index of unclaimed rows
// ("claimed" follows in_progress by trigger), so items claimed earlier cost nothing; a row that
// another claim marked after this statement's snapshot is re-read when locked and dropped by the
// "not claimed" test. $1: the delays by retry count, $2: the size.
constexpr std::string_view kClaimSelect =
    "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,rcpt_email,meta\n"
    "from smtp_queue\n"
    "where not claimed\n"
    "and (last_try_time + ($1::integer[])[retry_count + 1]) <= extract(epoch from now())::integer\n"
    "order by recv_time limit $2 for update skip locked";

// "$1,$2,...,$n" (or with each placeholder in parentheses): one placeholder per value.
std::string placeholders(size_t n, bool parenthesised) {
  // Numbering starts at $1, so the caller must pass the values in the same order and no parameter
  // before them. For n = 3 the result is "$1,$2,$3", which fits an "in (...)" list, or
  // "($1),($2),($3)", which makes three rows for "values". For n = 0 it is empty, which neither
  // statement accepts, so both callers return before they get here with no rows.
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += parenthesised ? fmt::format("(${})", i) : fmt::format("${}", i);
  }
  return out;
}

// Builds the bytes kept for one recipient: the header given for it, then an X-Blacklisted-At line
// if the message was listed anywhere, then the message as received. No separator is put in
// between, so a header that is not empty has to end with its own CRLF. With "Received: by us\r\n"
// and listings a and b, the message follows after "Received: by us\r\nX-Blacklisted-At: a, b\r\n".
std::string storedBytes(std::string_view header, const std::vector<std::string>& listedAt,
                        std::string_view message) {
  std::string data;
  data.reserve(header.size() + message.size() + 64);
  data.append(header);
  if (!listedAt.empty()) {
    data += "X-Blacklisted-At: ";
    data += fmt::format("{}", fmt::join(listedAt, ", "));
    data += "\r\n";
  }
  data.append(message);
  return data;
}

// Claims the due items: selects and locks them, then records a claim for each. Only the items
// whose claim row this statement inserted are handed out: a claim whose snapshot was taken before
// another claim committed does not see that claim's rows, but finds the item rows unlocked once
// it has committed, and must not take those items too.
Result<std::vector<types::QueueItem>> getQueueItems(const Context& ctx, pgdb::Pool& pool,
                                                    const std::vector<int64_t>& delays,
                                                    int64_t maxItems) {
  std::vector<types::QueueItem> items;
  auto st = pgdb::InTx(ctx, pool, [&](pgdb::Tx& tx) -> Status {
    auto rows = tx.Query(ctx, kClaimSelect, {pgdb::Param::Int64Array(delays), maxItems});
    if (!rows) return Fail(trace::Trace(rows.error()));
    // Nothing is due: leave before the insert, whose list of values would be empty and so a syntax
    // error.
    if (rows->Empty()) return {};
    std::vector<types::QueueItem> selected;
    selected.reserve(rows->Size());
    pgdb::Params ids;
    ids.reserve(rows->Size());
    for (const pgdb::Row row : *rows) {
      // One row that cannot be read fails the whole claim. All rows are read before the first
      // claim is inserted, so the readable items of the batch are not left claimed either.
      auto item = ReadQueueItem(row, true);
      if (!item) return Fail(trace::Trace(item.error()));
      ids.emplace_back(item->QId);
      selected.push_back(std::move(*item));
    }
    // The column message_id of in_progress holds the queue item's id (QId), not the Message-ID of
    // the mail. "returning" yields just the rows that were really inserted; an id that already has
    // a claim is passed over by "on conflict" and is absent from the result.
    auto claimed = tx.Query(
        ctx,
        fmt::format("insert into in_progress(message_id) values {} on conflict (message_id) do "
                    "nothing returning message_id",
                    placeholders(ids.size(), true)),
        ids);
    if (!claimed) return Fail(trace::Trace(claimed.error()));
    std::unordered_set<std::string> mine;
    for (const pgdb::Row row : *claimed) {
      auto id = row.At<std::string>(0);
      if (!id) return Fail(trace::Trace(id.error()));
      mine.insert(std::move(*id));
    }
    // Walks the selected items rather than the returned ids, because "returning" promises no order
    // while the selection is sorted by receipt time. With items 1, 2, 3 selected and claims won
    // for 3 and 1, the caller gets 1, 3.
    for (auto& item : selected) {
      if (mine.contains(item.QId)) items.push_back(std::move(item));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return items;
}

// Removes an item together with its claim in one transaction, so that no claim outlives its item.
// Deleting an id that does not exist affects no rows and still succeeds, which makes a repeated
// call harmless.
Status deleteQueueItem(const Context& ctx, pgdb::Pool& pool, std::string_view itemId) {
  if (auto st = ExecInTx(ctx, pool,
                         {{"delete from smtp_queue where id = $1", {itemId}},
                          {"delete from in_progress where message_id = $1", {itemId}}});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status deleteExpiredMidRcptMaps(const Context& ctx, pgdb::Pool& pool) {
  // The cutoff comes from this process's clock, in whole seconds since 1970. At 1000000000 it is
  // 999395200: an entry with that very time stays, one a second older goes.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (auto st = ExecInTx(ctx, pool,
                         {{"delete from id_rcpt_map where time < $1;", {now - kSeenSeconds}}});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// The pool for an operation on the duplicate map: pinged, with the expired entries purged.
Result<std::shared_ptr<pgdb::Pool>> purgedPool(Result<std::shared_ptr<pgdb::Pool>> pool,
                                               const Context& ctx) {
  if (!pool) return Fail(trace::Trace(pool.error()));
  // The purge has to come before the caller's own statement: IsSeen has no test of age and relies
  // on expired rows being gone, and MarkAsSeen could otherwise collide with an expired row and
  // insert nothing.
  if (auto st = deleteExpiredMidRcptMaps(ctx, **pool); !st) return Fail(trace::Trace(st.error()));
  return pool;
}

}  // namespace

// Queues the message for one recipient; a message to several recipients takes one call for each,
// and every call stores its own item and its own copy of the bytes. The item and its payload are
// written in one transaction, so a claim can't meet an item whose payload is still to come, and a
// failed payload insert takes the item back with it.
Status pgsqlQ::AddMessage(const Context& ctx, std::string_view recipient, std::string_view header,
                          const types::QueueMessage& message) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (!message.Payload) return Fail(trace::Error("the message has no payload"));
  // Without meta this gives the JSON text null, so the column gets a JSON null and not an SQL
  // NULL.
  const std::string meta = types::ToJsonText(message.Meta);
  // The payload is read and the bytes are put together before the transaction begins, so a payload
  // that can't be read fails the call without touching the database.
  auto full = message.Payload->GetFullPayload();
  if (!full) return Fail(trace::Trace(full.error()));
  const std::string data = storedBytes(header, message.ListedAt, *full);
  // The item's key is made fresh on each call. It differs from message.ID, which is the same for
  // all recipients of a message and goes into the message_id column.
  const std::string id = common::helpers::NewUUIDHex();

  auto st = pgdb::InTx(ctx, **pool, [&](pgdb::Tx& tx) -> Status {
    // Retry count, last try and receipt time are not given here and come from the table's
    // defaults, which make a new item due at once.
    auto rows = tx.Query(ctx,
                         "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, "
                         "rcpt_email, meta) values($1, $2, $3, $4, $5, $6, $7, $8) returning id;",
                         {id, message.ID, message.Helo, message.IP, message.TLS,
                          message.SenderEmail, recipient, meta});
    if (!rows) return Fail(trace::Trace(rows.error()));
    auto row = rows->One();
    if (!row) return Fail(trace::Trace(row.error()));
    auto stored = row->At<std::string>(0);
    if (!stored) return Fail(trace::Trace(stored.error()));
    // The bytes are sent as bytea because a mail need not be valid UTF-8; as a text parameter such
    // bytes could be refused.
    if (auto r = tx.Exec(ctx, "insert into message_payload(smtp_queue_id, data) values($1, $2);",
                         {*stored, pgdb::Param::Bytea(data)});
        !r) {
      return Fail(trace::Trace(r.error()));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Claims the items that are due now and returns them, oldest receipt first. An item returned here
// stays claimed until UpdateQueueRetry, DeleteQueueItem or ClearMessage ends the claim, or until
// FinishProcess finds it older than the send timeout.
Result<std::vector<types::QueueItem>> pgsqlQ::GetQueueItems(const Context& ctx) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  // The leading 0 is the delay of an item that was never tried. SQL arrays count from 1 and the
  // query reads element retry_count + 1, so a strategy of {60, 300} becomes {0, 60, 300}: retry
  // count 0 waits 0 seconds, 1 waits 60, 2 waits 300. Count 3 reads past the end, which gives
  // NULL, and the item is no longer selected.
  std::vector<int64_t> delays{0};
  // MustGet reports a failed read by panicking; the wrapper turns that into an ordinary error, so
  // a settings failure ends this claim and not the caller.
  const Error err = common::noerrors::PanicToError([&] {
    const auto strategy = settings::Queue.RetryStrategy.MustGet(ctx);
    delays.insert(delays.end(), strategy.begin(), strategy.end());
  });
  if (err) return Fail(trace::Trace(err));
  // Read anew for each claim. The value goes to the query's limit as it is: 0 claims nothing, and
  // a negative one is refused by the database.
  auto maxItems = tools::SettingKeys(sdbPluginRoot).MaxQueueItems.Get(ctx);
  if (!maxItems) return Fail(trace::Trace(maxItems.error()));
  auto items = getQueueItems(ctx, **pool, delays, *maxItems);
  if (!items) return Fail(trace::Trace(items.error()));
  return items;
}

// Loads the stored bytes of an item into a reader held in memory. An item without a payload row is
// not an error: the call succeeds with a null pointer, so callers must test the pointer as well as
// the result.
Result<std::shared_ptr<common::message::MessageReaderWriter>> pgsqlQ::GetQueueItemReaderWriter(
    const Context& ctx, std::string_view itemId) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto rows = (*pool)->Query(ctx, "select data from message_payload where smtp_queue_id = $1;",
                             {itemId});
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::shared_ptr<common::message::MessageReaderWriter>();
  auto data = (*rows)[0].At<pgdb::Bytea>(0);
  if (!data) return Fail(trace::Trace(data.error()));
  // The bytes are moved out of the result into the reader, which therefore stays usable after the
  // item has been deleted.
  return std::shared_ptr<common::message::MessageReaderWriter>(
      common::helpers::NewBytesReaderWriter(std::move(data->bytes)));
}

// Records a failed try and gives the item back. Both changes share a transaction: were the claim
// released first, another node could take the item with its old retry count and old time. The next
// try is due at lastTryTime plus the delay for retryCount; with a strategy of {60, 300}, count 1
// and time 1000 make it due at 1060. An unknown id changes nothing and succeeds.
Status pgsqlQ::UpdateQueueRetry(const Context& ctx, std::string_view itemId, int64_t retryCount,
                                int64_t lastTryTime) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = ExecInTx(ctx, **pool,
                         {{"update smtp_queue set nodeid = $1, retry_count = $2, last_try_time = $3 "
                           "where id = $4",
                           {node(), retryCount, lastTryTime, itemId}},
                          {"delete from in_progress where message_id = $1", {itemId}}});
      !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status pgsqlQ::DeleteQueueItem(const Context& ctx, std::string_view itemId) {
  auto pool = ping(ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = deleteQueueItem(ctx, **pool, itemId); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Does the same deletion as DeleteQueueItem, but on the pool from currentPool() instead of the one
// from ping().
Status pgsqlQ::ClearMessage(const Context& ctx, std::string_view itemId) {
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto st = deleteQueueItem(ctx, **pool, itemId); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Gives back claims that have outlived the send timeout, such as those of a node that stopped
// while sending. The items keep their retry count and last try, so they are due again at once. An
// item whose sending takes longer than the timeout can thus be handed out a second time.
Status pgsqlQ::FinishProcess(const Context& ctx) {
  auto timeout = settings::Queue.SendMessages.TimeoutSec.Get(ctx);
  if (!timeout) return Fail(trace::Trace(timeout.error()));
  auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto st = pgdb::InTx(ctx, **pool, [&](pgdb::Tx& tx) -> Status {
    // The comparison is strict: with a timeout of 300, a claim 301 seconds old is released and one
    // of exactly 300 stays. Claims locked by another transaction, for example one that is just
    // recording a try, are left to it and don't hold up this call.
    auto rows = tx.Query(ctx,
                         "select message_id from in_progress "
                         "where created_at < (extract(epoch from now())::integer - $1) "
                         "for update skip locked",
                         {*timeout});
    if (!rows) return Fail(trace::Trace(rows.error()));
    // An empty list would make "in ()", which is a syntax error.
    if (rows->Empty()) return {};
    pgdb::Params ids;
    ids.reserve(rows->Size());
    for (const pgdb::Row row : *rows) {
      auto id = row.At<std::string>(0);
      if (!id) return Fail(trace::Trace(id.error()));
      ids.emplace_back(std::move(*id));
    }
    // Deletes by the ids locked above instead of repeating the test of age, so claims that were
    // skipped as locked, or that became too old in the meantime, are not touched.
    if (auto r = tx.Exec(ctx,
                         fmt::format("delete from in_progress where message_id in ({})",
                                     placeholders(ids.size(), false)),
                         ids);
        !r) {
      return Fail(trace::Trace(r.error()));
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// Tells whether this message was already delivered to this recipient within the last seven days.
// The recipient is compared in lower case, as MarkAsSeen stores it; both must fold it the same way
// or duplicates go unnoticed. The message id is compared exactly, case included.
Result<bool> pgsqlQ::IsSeen(const Context& ctx, std::string_view messageId,
                            std::string_view recipient) {
  auto pool = purgedPool(ping(ctx), ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto rows = (*pool)->Query(ctx, "select count(*) from id_rcpt_map where id = $1 and rcpt = $2;",
                             {messageId, common::helpers::unicode::ToLower(recipient)});
  if (!rows) return Fail(trace::Trace(rows.error()));
  // count(*) without grouping returns one row even when nothing matches, so the first row can be
  // read without a check for an empty result.
  auto count = (*rows)[0].At<int64_t>(0);
  if (!count) return Fail(trace::Trace(count.error()));
  return *count > 0;
}

// Notes a delivery for IsSeen to find. A pair that is already present is left as it is, so its
// seven days run from the first mark and are not extended by later ones. Once that entry has
// expired, the purge removes it first and the insert starts a new period.
Status pgsqlQ::MarkAsSeen(const Context& ctx, std::string_view messageId,
                          std::string_view recipient) {
  auto pool = purgedPool(ping(ctx), ctx);
  if (!pool) return Fail(trace::Trace(pool.error()));
  if (auto r = (*pool)->Exec(
          ctx, "insert into id_rcpt_map(id, rcpt) values($1, $2) on conflict (id, rcpt) do nothing;",
          {messageId, common::helpers::unicode::ToLower(recipient)});
      !r) {
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

// Returns a new empty buffer on each call. It uses no pool, so it does not depend on the database.
Result<std::shared_ptr<common::message::MessageReaderWriter>> pgsqlQ::GetNewMsgReaderWriter(const Context&) {
  return std::shared_ptr<common::message::MessageReaderWriter>(common::helpers::NewBytesReaderWriter());
}

// Like GetNewMsgReaderWriter, gives a separate empty buffer each time; nothing written to one
// shows up in another.
Result<std::shared_ptr<common::message::MessageReaderWriter>> pgsqlQ::GetTempReaderWriter(const Context&) {
  return std::shared_ptr<common::message::MessageReaderWriter>(common::helpers::NewBytesReaderWriter());
}

}  // namespace vesk::plugins::smtpqueue::pgsql
