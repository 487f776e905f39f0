/*
 * Reads and writes the stored structure and envelope texts of messages, keyed by uid, on a
 * connection that the caller owns. The readers keep two cases apart: no row gives an empty
 * optional, while a row with a null column gives an empty text. The writers insert inside a
 * savepoint and never overwrite. A range read collects both kinds of text into one map, which
 * spares a caller two lookups per message.
 */
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"

#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::maildir::msg {

namespace trace = common::trace;
using common::sqlitedb::InSavepoint;
using common::sqlitedb::QueryFirst;
using common::sqlitedb::Stmt;

Result<uint64_t> MsgCount(const Context& ctx, Conn& conn) {
  auto n = QueryFirst<int64_t>(ctx, conn, "select count(uid) from info");
  if (!n) return Fail(trace::Trace(n.error()));
  return static_cast<uint64_t>(n->value_or(0));
}

Result<std::optional<MsgStruct>> GetMsgStruct(const Context& ctx, Conn& conn, uint64_t uid) {
  std::optional<MsgStruct> out;
  // The callback runs only when a row is found, so without one `out` stays empty and the call
  // still succeeds.
  auto st = conn.ExecCached(ctx, "select short, full from structure where info_id = ?", {uid}, [&](const Stmt& s) -> Status {
    auto shortText = s.At<std::optional<std::string>>(0);
    if (!shortText) return Fail(shortText.error());
    auto full = s.At<std::optional<std::string>>(1);
    if (!full) return Fail(full.error());
    out = MsgStruct{shortText->value_or(""), full->value_or("")};
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

Status SetMsgStruct(const Context& ctx, Conn& conn, uint64_t uid, std::string_view shortText, std::string_view full) {
  auto st = InSavepoint(ctx, conn, [&] {
    // "or ignore" skips a row that would break a uniqueness rule of the table and still reports
    // success, so success does not prove that this text is the one stored.
    return conn.ExecCached(ctx, "insert or ignore into structure(info_id, short, full) values(?, ?, ?)",
                           {uid, shortText, full});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

Result<std::optional<std::string>> GetMsgEnvelope(const Context& ctx, Conn& conn, uint64_t uid) {
  auto v = QueryFirst<std::optional<std::string>>(ctx, conn, "select data from envelope where info_id = ?", {uid});
  if (!v) return Fail(trace::Trace(v.error()));
  // The outer optional tells whether there was a row, the inner one whether its column was null;
  // only the missing row is returned as none.
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>((*v)->value_or(""));
}

// Both ends are included, and a `from` above `to` gives an empty map. Uids with neither text get
// no entry, so a caller must not expect one for each uid in the range.
Result<std::map<uint64_t, MsgTexts>> GetMsgTextsRange(const Context& ctx, Conn& conn, uint64_t from, uint64_t to) {
  std::map<uint64_t, MsgTexts> out;
  // One statement, so one read of the index for both tables.
  auto st = conn.ExecCached(
      ctx,
      "select 0, info_id, short, full from structure where info_id between ?1 and ?2 "
      "union all select 1, info_id, data, null from envelope where info_id between ?1 and ?2",
      {from, to}, [&](const Stmt& s) -> Status {
        // Column 0 is the constant that tells which table the row came from; envelope rows carry
        // null as their fourth column to match the structure rows.
        auto isEnvelope = s.At<bool>(0);
        auto uid = s.At<int64_t>(1);
        auto text = s.At<std::optional<std::string>>(2);
        auto full = s.At<std::optional<std::string>>(3);
        if (!isEnvelope || !uid || !text || !full) return Fail(trace::Error("bad stored texts row"));
        // The first row of a uid creates its entry and a second one fills in the other part, in
        // whichever order they come. With structures for 5 and envelopes for 5 and 6, entry 5 gets
        // both texts and entry 6 just the envelope.
        MsgTexts& texts = out[static_cast<uint64_t>(*uid)];
        if (*isEnvelope) texts.Envelope = text->value_or("");
        else texts.Struct = MsgStruct{text->value_or(""), full->value_or("")};
        return {};
      });
  if (!st) return Fail(trace::Trace(st.error()));
  return out;
}

Status SetMsgEnvelope(const Context& ctx, Conn& conn, uint64_t uid, std::string_view envelope) {
  auto st = InSavepoint(ctx, conn, [&] {
    return conn.ExecCached(ctx, "insert or ignore into envelope(info_id, data) values(?, ?)", {uid, envelope});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::mailstorage::maildir::msg
