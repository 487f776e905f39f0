/*
 * Answers two questions about the folder index: which wanted UIDs have a row in info, and which
 * UID comes next. The first binds the wanted numbers to a generated condition; the second reads
 * SQLite's own counter instead of the rows.
 */
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"

#include <string>

#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::mailstorage::maildir::uids {

namespace trace = common::trace;
using common::sqlitedb::Args;
using common::sqlitedb::QueryFirst;
using common::sqlitedb::Stmt;

const Error ErrNoCondition = NewError("no condition");

Result<std::set<uint64_t>> GetValidUidsByCondition(const Context& ctx, Conn& conn, std::span<const uint64_t> list,
                                                   std::span<const UidRange> ranges) {
  std::string cond;
  Args args;
  if (!list.empty()) {
    cond = "uid in (?";
    for (size_t i = 1; i < list.size(); ++i) cond += ",?";
    cond += ")";
    for (const uint64_t uid : list) args.emplace_back(uid);
  }
  if (!ranges.empty()) {
    if (!cond.empty()) cond += " or ";
    // The values must be bound in the order of the text: list {3, 5} with range 10 to 12 gives
    // "uid in (?,?) or (uid >= ? and uid <= ?)" and 3, 5, 10, 12.
    cond += "(uid >= ? and uid <= ?)";
    for (size_t i = 1; i < ranges.size(); ++i) cond += " or (uid >= ? and uid <= ?)";
    for (const auto& [low, high] : ranges) {
      args.emplace_back(low);
      args.emplace_back(high);
    }
  }
  if (cond.empty()) return Fail(ErrNoCondition);
  std::set<uint64_t> found;
  // The text varies with the number of UIDs and ranges, so it is not worth caching.
  auto st = conn.Exec(ctx, "select uid from info where " + cond, args, [&](const Stmt& s) -> Status {
    auto uid = s.At<int64_t>(0);
    if (!uid) return Fail(uid.error());
    found.insert(static_cast<uint64_t>(*uid));
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return found;
}

Result<uint64_t> UidNext(const Context& ctx, Conn& conn) {
  auto seq = QueryFirst<int64_t>(ctx, conn, "select seq from sqlite_sequence where name='info'");
  if (!seq) return Fail(trace::Trace(seq.error()));
  // SQLite adds the sequence row at the first insert, so no row means 1; a stored 12 gives 13.
  return *seq ? static_cast<uint64_t>(**seq) + 1 : 1;
}

}  // namespace vesk::plugins::mailstorage::maildir::uids
