/*
 * Keeps the index's message rows: adds and deletes them by mid, and reads them back, building a
 * missing one from the message file. GetInfo ties the parts together: it looks the row up first,
 * and only on a miss takes the time from TimeOfMid and the size from AnsweredSize, then stores
 * both through AddInfo. Writes run in savepoints, and errors get their trace outside them.
 */
#include "internal/plugins/mailstorage/maildir/info/info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"

namespace vesk::plugins::mailstorage::maildir::info {

namespace trace = common::trace;
using common::sqlitedb::InSavepoint;
using common::sqlitedb::QueryFirst;
using common::sqlitedb::Stmt;

// The insert does nothing when the mid is present, so the UID is read back by mid instead of taken
// from the insert; this serves new and old rows alike. Both statements share the savepoint, so a
// failed select also undoes the insert.
Result<uint64_t> AddInfo(const Context& ctx, Conn& conn, std::string_view mID, int64_t timestamp, int64_t size) {
  uint64_t uid = 0;
  auto st = InSavepoint(ctx, conn, [&]() -> Status {
    if (auto ins = conn.ExecCached(ctx, "insert or ignore into info(mid, time, size) values(?, ?, ?)",
                                   {mID, timestamp, size});
        !ins) {
      return Fail(ins.error());
    }
    auto got = QueryFirst<int64_t>(ctx, conn, "select uid from info where mid = ?", {mID});
    if (!got) return Fail(got.error());
    // A select that finds no row gives 0.
    uid = static_cast<uint64_t>(got->value_or(0));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return uid;
}

Status DelInfo(const Context& ctx, Conn& conn, std::string_view mID) {
  auto st = InSavepoint(ctx, conn, [&] { return conn.ExecCached(ctx, "delete from info where mid = ?", {mID}); });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// A 100-byte file with 3 bare LFs gives 103; one with CRLF throughout keeps its size. The whole
// file is read to count them.
int64_t AnsweredSize(const std::string& path, int64_t fileSize) {
  auto bytes = common::fsutil::ReadRegularFile(path);
  if (!bytes) return fileSize;
  return fileSize + static_cast<int64_t>(imap::BareLfCount(*bytes));
}

// "1700000000.5-abc" gives 1700000000. Without a "." the whole mid is parsed, and an empty text
// fails as invalid syntax.
Result<int64_t> TimeOfMid(std::string_view mID) {
  const std::string_view digits = mID.substr(0, mID.find('.'));
  int64_t t = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t);
  // from_chars takes no "+"; a leading "+" is refused like any other non-digit.
  if (ec == std::errc::result_out_of_range) {
    return Fail(trace::Errorf("parsing {}: value out of range", common::format::Quote(digits)));
  }
  // The end test refuses trailing text: "12a" parses as 12 but stops before the "a".
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(trace::Errorf("parsing {}: invalid syntax", common::format::Quote(digits)));
  }
  return t;
}

Result<MsgRow> GetInfo(const Context& ctx, Conn& conn, std::string_view mID, const std::string& fpath) {
  // Stays empty unless the select calls back with a row.
  std::optional<MsgRow> row;
  auto sel = conn.ExecCached(ctx, "select uid, time, size from info where mid = ?", {mID}, [&](const Stmt& s) -> Status {
    auto uid = s.At<int64_t>(0);
    if (!uid) return Fail(uid.error());
    auto time = s.At<int64_t>(1);
    if (!time) return Fail(time.error());
    auto size = s.At<int64_t>(2);
    if (!size) return Fail(size.error());
    row = MsgRow{static_cast<uint64_t>(*uid), *time, *size};
    return {};
  });
  if (!sel) return Fail(trace::Trace(sel.error()));
  // A stored row is returned without touching the file, so it is found even when `fpath` no longer
  // exists.
  if (row) return *row;
  // Adding is AddInfo's one insert-or-ignore: a row another connection added meanwhile wins, and
  // a failure before it adds nothing.
  struct stat fst {};
  if (::lstat(fpath.c_str(), &fst) != 0) return Fail(trace::Trace(common::fsutil::OsError("stat", fpath, errno)));
  auto time = TimeOfMid(mID);
  if (!time) return Fail(trace::Trace(time.error()));
  // The size delivery would have stored: an LF-only file answers RFC822.SIZE in its CRLF form.
  const int64_t size = AnsweredSize(fpath, fst.st_size);
  auto uid = AddInfo(ctx, conn, mID, *time, size);
  if (!uid) return Fail(trace::Trace(uid.error()));
  return MsgRow{*uid, *time, size};
}

}  // namespace vesk::plugins::mailstorage::maildir::info
