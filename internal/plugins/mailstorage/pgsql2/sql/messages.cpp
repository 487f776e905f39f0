/*
 * Appends messages to a mailbox and reads back what was stored with them. AddMsg sends two
 * pipelines in one transaction: the first locks the folder and finds the flag ids, the second
 * inserts the rows, indexes the text and recounts the folder's figures. Inside the second, the new
 * row id travels through a transaction setting, as the client does not know it yet. The reads by
 * UID share the condition that messageOfFolder writes, and the folder figures share folderFigure,
 * which reads a column of the folder row and counts nothing itself.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"

#include <cctype>

#include "internal/common/dbi/gq/gq.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_tables.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/one_value.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recalculate_mbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/text_cut.hpp"
#include "internal/plugins/mailstorage/pgsql2/vars/vars.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

namespace gq = common::dbi::gq;
namespace pgdb = common::pgdb;
namespace trace = common::trace;

const Error ErrMboxNotRegistered = NewError("the mailbox is not registered");

namespace {

// The first column of the only row of `rows`; pgdb::ErrNoRows without one.
template <typename T>
Result<T> oneOf(const pgdb::Rows& rows) {
  auto row = rows.One();
  if (!row) return Fail(trace::Trace(row.error()));
  auto v = row->At<T>(0);
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

// Compares without regard to ASCII case by folding just the stored flag, so `lower` must already
// be in lower case: "\SEEN" matches "\seen", while a `lower` of "\Seen" would match nothing.
bool hasFlag(const std::vector<std::string>& flags, std::string_view lower) {
  for (const auto& f : flags) {
    if (f.size() != lower.size()) continue;
    bool same = true;
    for (size_t i = 0; i < f.size() && same; ++i) {
      // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
      // hence the cast to unsigned char first.
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i]))) == lower[i];
    }
    if (same) return true;
  }
  return false;
}

// A section path as a PostgreSQL array literal, "{1,2}" ("{}" for the message itself).
std::string pathLiteral(const std::vector<int16_t>& path) {
  std::string out = "{";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(path[i]);
  }
  return out + "}";
}

// The space keeps the last word of one part from running into the first word of the next. No parts
// give an empty string, which AddMsg still sends to be indexed.
std::string joinTextParts(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += parts[i];
  }
  return joined;
}

// The message, payload, flag, envelope and structure rows in one statement; it answers the new
// row id and leaves it in the transaction's setting "vesk.append_id" for the calls sent after it
// in the same round trip.
gq::Stmt insertMessageStmt(const MboxTables& t, std::string_view prefix, int64_t folderId, const AddMsgInput& msg,
                           const std::vector<int64_t>& flagIds) {
  // value() relies on the caller having passed this prefix through mboxTables first, as AddMsg
  // does.
  const auto payload = migrate::MboxTable(prefix, "message_payload").value();
  const auto envelope = migrate::MboxTable(prefix, "envelope").value();
  // GetMsgBodyStruct reads the table under this same name, so the two spellings must stay equal.
  const auto structure = migrate::MboxTable(prefix, "bodysrtucture").value();
  // The inserts are chained as CTEs: "m" makes the message row from the folder row, and the others
  // select its id from "m". PostgreSQL runs data-modifying CTEs to the end even when the final
  // select does not read them. If the folder id matched no row, "m" would be empty and the others
  // would insert nothing.
  gq::Stmt s("with m as (insert into ");
  s << t.message << "(folder_id, date, size, data_version, uid, num) select f.id, ";
  s.Arg(msg.dateTs) << "::bigint, ";
  s.Arg(msg.size) << "::bigint, ";
  // The number follows the highest live one, so a row marked deleted does not hold its number.
  // With live rows 1 to 5 and a marked row numbered 6, the new message is number 6 as well. An
  // empty folder starts at 1 through the coalesce.
  s.Arg(vars::LatestDataVersion) << "::bigint, " << NextUidExpr(t.message, "f")
                                 << ", (select coalesce(max(l.num), 0) + 1 from " << t.message
                                 << " as l where l.folder_id = f.id and l.deleted = false) from " << t.folder
                                 << " as f where f.id = ";
  s.Arg(folderId) << "::bigint returning id), p as (insert into " << payload << "(message_id, data) select id, ";
  // Bound as bytea because a message may hold zero bytes or bytes that are not valid UTF-8, which
  // a text value would refuse.
  s.Arg(pgdb::Param::Bytea(msg.body)) << "::bytea from m), fl as (insert into " << t.messageFlag
                                      << "(message_id, flags) select id, ";
  s.Arg(pgdb::Param::Int64Array(flagIds)) << "::integer[] from m), e as (insert into " << envelope
                                          << "(message_id, data) select id, ";
  s.Arg(msg.envelope) << "::text from m), b as (insert into " << structure
                      << "(message_id, struct, struct_ext) select id, ";
  s.Arg(msg.bodyStruct) << "::text, ";
  // The last argument of set_config, true, limits the setting to this transaction, so a later user
  // of the connection does not find an old id in it. The id is also the first column, where AddMsg
  // reads it.
  s.Arg(msg.bodyStructExt) << "::text from m) select id, set_config('vesk.append_id', id::text, true) from m";
  return s;
}

}  // namespace

Result<int64_t> AddMsg(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                       const AddMsgInput& msg, std::optional<std::string_view> registeredEmail) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  const auto addHeaders = migrate::MboxTable(prefix, "imap_add_headers").value();
  // The server keeps identifiers to 63 bytes, so a 40-digit prefix's procedure is named cut there.
  const std::string textPartName = std::string("imap_add_message_ts_part").substr(0, 63 - prefix.size() - 1);
  const auto addTextPart = migrate::MboxTable(prefix, textPartName).value();
  // These two decide further down which figures need a recount.
  const bool deleted = hasFlag(msg.flags, "\\deleted");
  const bool seen = hasFlag(msg.flags, "\\seen");

  // The folder row's lock comes before any flag is made, the order every writer of the folder
  // keeps, so that two appends never wait for each other's half.
  gq::Stmt lock("select id from ");
  lock << t->folder << " where name = ";
  lock.Arg(msg.folderName) << " for update";
  auto flagStmts = flagIDsStmts(prefix, msg.flags);
  if (!flagStmts) return Fail(trace::Trace(flagStmts.error()));

  int64_t id = 0;
  // Two round trips: BEGIN with the registry test, the lock and the flags' find-or-create; then,
  // with the folder and flag ids known, every row, the calls, the recounts and COMMIT.
  auto st = pools.Run(ctx, domain, prefix, [&](pgdb::Pool& pool, bool onMain) -> Status {
    // A mailbox on another storage than the registry's has its registry row read on its own.
    const bool testHere = registeredEmail && onMain;
    // Asked before Acquire, so this call holds no connection of the mailbox's pool while the
    // registry is read.
    if (registeredEmail && !onMain && !MboxExists(ctx, pools, domain, *registeredEmail)) {
      return Fail(trace::Trace(ErrMboxNotRegistered));
    }
    auto conn = pool.Acquire(ctx, pgdb::kTrustRecent);
    if (!conn) return Fail(trace::Trace(conn.error()));
    // Results come back in the order of these statements, and the reads below count on it: the
    // registry test if present, the lock, then the flag statements.
    std::vector<pgdb::Statement> first;
    if (testHere) first.push_back({kMboxExistsSQL, {*registeredEmail}});
    first.push_back({lock.Text(), lock.Params()});
    for (const auto& s : *flagStmts) first.push_back({s.Text(), s.Params()});
    auto begun = pgdb::Tx::BeginPipeline(ctx, **conn, first);
    if (!begun) return Fail(trace::Trace(begun.error()));
    auto& [tx, found] = *begun;
    // Index of the lock's result in `found`: 0 without the registry test, 1 with it, since reading
    // that test steps it forward.
    size_t at = 0;
    if (testHere) {
      auto n = oneOf<int64_t>(found[at++]);
      if (!n) return Fail(trace::Trace(n.error()));
      if (*n == 0) return Fail(trace::Trace(ErrMboxNotRegistered));  // the transaction rolls back
    }
    // No folder: the error comes back and the transaction, flags made included, is rolled back.
    auto folderId = oneOf<int64_t>(found[at]);
    if (!folderId) return Fail(trace::Trace(folderId.error()));
    // The ids are in the answer of the second flag statement, two places after the lock: found[2]
    // without the registry test, found[3] with it. When there are no flag statements that result
    // does not exist, so an empty list stands in.
    auto flagIds = flagStmts->empty() ? Result<std::vector<int64_t>>(std::vector<int64_t>{})
                                      : flagIDsFromRows(found[at + 2], msg.flags.size());
    if (!flagIds) return Fail(trace::Trace(flagIds.error()));

    const gq::Stmt insert = insertMessageStmt(*t, prefix, *folderId, msg, StoredFlagIDs(std::move(*flagIds)));
    // The id is read on the server with current_setting, because this call is sent before the
    // insert's answer arrives. A setting is text, hence the cast to bigint. The text is the same
    // for each header item; just the four parameters change.
    std::string headerCall = "call " + addHeaders.Text() +
                             "(current_setting('vesk.append_id')::bigint, $1::smallint[], $2::text, $3::text, "
                             "$4::text)";
    std::string textCall =
        "call " + addTextPart.Text() + "(current_setting('vesk.append_id')::bigint, $1::text)";
    // The next UID and the message count change with each append. A message without \Deleted
    // cannot change the deleted count, and one with \Seen cannot change the unseen count or the
    // first unseen number, so those recounts are left out then.
    std::vector<gq::Stmt> recounts;
    recounts.push_back(folderNextUidStmt(*t, msg.folderName));
    recounts.push_back(folderMsgCountStmt(*t, msg.folderName));
    if (deleted) recounts.push_back(folderDeletedStmt(*t, msg.folderName));
    if (!seen) recounts.push_back(folderUnseenStmt(*t, msg.folderName));

    std::vector<pgdb::Statement> batch;
    batch.reserve(msg.headerItems.size() + recounts.size() + 3);
    // Must stay first: it sets vesk.append_id, which the calls after it read, and its answer is
    // taken from results[0] below.
    batch.push_back({insert.Text(), insert.Params()});
    for (const auto& h : msg.headerItems) {
      batch.push_back({headerCall, {pathLiteral(h.path), h.name, h.raw, h.decoded}, true});
    }
    batch.push_back({textCall, {truncateString(joinTextParts(msg.textParts), kMaxIndexedText)}, true});
    // The recounts follow the insert so that they see the new row and its flags.
    for (const auto& r : recounts) batch.push_back({r.Text(), r.Params()});

    auto results = tx.CommitPipeline(ctx, std::move(batch));
    if (!results) {
      // The server may have committed before the connection broke: no second run.
      if (pgdb::IsConnectionError(results.error())) {
        // Just the text of the old error goes into the new one, so its identity as a connection
        // error is not passed up to pools.Run.
        return Fail(trace::Errorf("the connection broke while the append committed, so whether it landed is unknown: {}",
                                  results.error().Message()));
      }
      return Fail(trace::Trace(results.error()));
    }
    auto newId = oneOf<int64_t>((*results)[0]);
    if (!newId) return Fail(trace::Trace(newId.error()));
    // Set after the commit has succeeded, so a failed run leaves it untouched.
    id = *newId;
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return id;
}

namespace {

// The message `uid` of the folder `folder`, as a condition on the message table aliased "m".
void messageOfFolder(gq::Stmt& s, const MboxTables& t, std::string_view folder, uint64_t uid) {
  // The folder is matched by a subselect, so a missing folder looks just like a missing UID: no
  // row, and no error from the server.
  s << "m.uid = ";
  s.Arg(uid) << "::bigint and m.folder_id in (select id from " << t.folder << " where name = ";
  s.Arg(folder) << ")";
}

// Runs a statement that answers one value on the mailbox's own storage. The no-rows error keeps
// its identity through the trace, and callers such as GetFirstUnseenNum test for it.
template <typename T>
Result<T> readOne(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                  const gq::Stmt& s) {
  auto pool = pools.Get(ctx, domain, prefix);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto v = oneValue<T>(ctx, **pool, s.Text(), s.Params());
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

// `column` becomes part of the statement's text, since a column name cannot be a bound parameter;
// the callers here pass fixed names. The folder name is bound.
Result<uint64_t> folderFigure(const Context& ctx, pool::Pool& pools, std::string_view domain,
                              std::string_view prefix, std::string_view folder, gq::Lit column) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("select ");
  s << column << " from " << t->folder << " where name = ";
  s.Arg(folder);
  auto v = readOne<int64_t>(ctx, pools, domain, prefix, s);
  if (!v) return Fail(trace::Trace(v.error()));
  // Tested before the cast: -1 would otherwise turn into 18446744073709551615.
  if (*v < 0) return Fail(trace::Errorf("negative {} {}", column.Text(), *v));
  return static_cast<uint64_t>(*v);
}

}  // namespace

// Queries directly instead of through readOne, because it needs two columns and treats no row as
// an empty answer, not as a failure.
Result<std::pair<std::string, std::string>> GetMsgBodyStruct(const Context& ctx, pool::Pool& pools,
                                                             std::string_view domain, std::string_view prefix,
                                                             std::string_view folder, uint64_t uid) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  const auto structure = migrate::MboxTable(prefix, "bodysrtucture").value();
  gq::Stmt s("select b.struct, b.struct_ext from ");
  s << structure << " as b join " << t->message << " as m on m.id = b.message_id where ";
  messageOfFolder(s, *t, folder, uid);
  auto pool = pools.Get(ctx, domain, prefix);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto rows = (*pool)->Query(ctx, s.Text(), s.Params());
  if (!rows) return Fail(trace::Trace(rows.error()));
  if (rows->Empty()) return std::pair<std::string, std::string>{};
  // Read as optional so that a null column gives an empty text.
  auto body = (*rows)[0].At<std::optional<std::string>>(0);
  if (!body) return Fail(trace::Trace(body.error()));
  auto ext = (*rows)[0].At<std::optional<std::string>>(1);
  if (!ext) return Fail(trace::Trace(ext.error()));
  return std::pair{body->value_or(""), ext->value_or("")};
}

// A missing folder, a missing UID and a message without an envelope row all end in the same
// pgdb::ErrNoRows, as the select finds nothing in each case.
Result<std::string> GetMsgEnvel(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view folder, uint64_t uid) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  const auto envelope = migrate::MboxTable(prefix, "envelope").value();
  gq::Stmt s("select data from ");
  s << envelope << " where message_id in (select m.id from " << t->message << " as m where ";
  messageOfFolder(s, *t, folder, uid);
  s << ")";
  auto v = readOne<std::string>(ctx, pools, domain, prefix, s);
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Result<int64_t> GetMsgTimestamp(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view folder, uint64_t uid) {
  auto t = mboxTables(prefix);
  if (!t) return Fail(trace::Trace(t.error()));
  gq::Stmt s("select m.date from ");
  s << t->message << " as m where ";
  messageOfFolder(s, *t, folder, uid);
  auto v = readOne<int64_t>(ctx, pools, domain, prefix, s);
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

// Reads the stored figure, which is as fresh as the last recount of the folder, such as the one
// AddMsg sends with its insert.
Result<uint64_t> GetMsgCount(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view prefix,
                             std::string_view folder) {
  auto v = folderFigure(ctx, pools, domain, prefix, folder, "msg_count");
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Result<uint64_t> GetFirstUnseenNum(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view prefix, std::string_view folder) {
  auto v = folderFigure(ctx, pools, domain, prefix, folder, "first_unseen_num");
  // Tested before the general failure below, so that just the missing folder becomes 0; a broken
  // connection or a bad prefix still fails. A folder without unseen messages gives 0 too, so
  // callers cannot tell the two apart.
  if (!v && Is(v.error(), pgdb::ErrNoRows)) return uint64_t{0};
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Result<uint64_t> GetUnseenCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view prefix, std::string_view folder) {
  auto v = folderFigure(ctx, pools, domain, prefix, folder, "unseen_count");
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

Result<uint64_t> GetDeletedCount(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                 std::string_view prefix, std::string_view folder) {
  auto v = folderFigure(ctx, pools, domain, prefix, folder, "deleted_count");
  if (!v) return Fail(trace::Trace(v.error()));
  return v;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
