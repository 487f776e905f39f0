#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

namespace {
// Each round after the first lists cur afresh; a busy machine can let another connection rename
// the same file between a listing and the open several times over, so the bound is generous (a
// round costs nothing unless the file moved).
constexpr int kLookupRounds = 16;
}  // namespace

std::map<std::string, std::string> getDirNames(const Context&, const folder& f) {
  std::map<std::string, std::string> files;
  const std::string cur = JoinPath(f.Path(), "cur");
  DIR* d = ::opendir(cur.c_str());
  if (d == nullptr) {
    journal::Debug(trace::Trace(OsError("open", cur, errno)));
    return files;
  }
  // A directory entry's name holds no "/" and is neither "." nor "..", so the joined path is the
  // normalised "cur" path, a "/" and the name.
  const std::string prefix = cur + "/";
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) journal::Debug(trace::Trace(OsError("readdirent", cur, errno)));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    files[std::string(name.substr(0, name.find(':')))] = prefix + std::string(name);
  }
  if (::closedir(d) != 0) journal::Debug(trace::Trace(OsError("close", cur, errno)));
  return files;
}

Result<infoIterator> newInfoIterator(const Context& ctx, std::string_view set, folder& f, bool uid) {
  if (auto st = f.validateNumUidCache(ctx); !st) return Fail(trace::Trace(st.error()));
  auto max = uid ? f.GetUidNext(ctx) : f.GetCurrentMsgCount(ctx);
  if (!max) return Fail(trace::Trace(max.error()));
  const uint64_t m = uid ? *max - 1 : *max;
  const auto gen = imap::seqset::NewConditionGenerator(ctx, set, m, uid);
  std::string condition = gen.Condition("c");
  if (condition == imap::seqset::EmptyCondition) return infoIterator(ctx, &f, {}, {}, {});
  // One run of numbers, as "1:*" is, is tested by its two ends: the general condition looks each
  // row up in the bound list and runs a json_each over the bound ranges for it.
  std::vector<std::string> args;
  if (const auto run = gen.OneRun()) {
    condition = fmt::format("c.{} between cast(? as integer) and cast(? as integer)", uid ? "uid" : "num");
    args = {std::to_string(run->Low), std::to_string(run->High)};
  } else {
    args = gen.Args();
  }
  auto files = getDirNames(ctx, f);
  return infoIterator(ctx, &f, std::move(condition), std::move(args), std::move(files));
}

std::optional<Status> infoIterator::WithFile(common::message::ImapMsgInfo& info,
                                             const std::function<Status(common::message::ImapMsgInfo&)>& attempt) const {
  // A file renamed again while it was being looked up sends the lookup round once more, up to
  // kLookupRounds.
  // A flag toggled back and forth moves a file away and back to the same name: a file found at
  // its path again after a failure is tried once more there before the failure counts.
  bool triedAgain = false;
  for (int round = 0;; ++round) {
    auto st = attempt(info);
    if (st) return st;
    const std::string path = info.Params["path"];
    struct stat sb {};
    if (round == kLookupRounds) return st;
    if (::lstat(path.c_str(), &sb) == 0) {
      if (triedAgain) return st;
      triedAgain = true;
      continue;
    }
    if (errno != ENOENT) return st;
    triedAgain = false;
    const auto lookup = [&]() -> const std::string* {
      const auto it = fresh_->find(info.Mid);
      return it == fresh_->end() ? nullptr : &it->second;
    };
    if (!fresh_ || (lookup() != nullptr && *lookup() == path)) fresh_ = getDirNames(ctx_, *f_);
    const std::string* found = lookup();
    if (found == nullptr) {
      journal::Debug(fmt::format("message {} of {} was expunged meanwhile: passed over", info.Mid, f_->Path()));
      return std::nullopt;
    }
    info.Params["path"] = *found;
  }
}

void infoIterator::Run(const InfoConsumer& consumer) const {
  fresh_.reset();
  if (condition_.empty()) return;
  std::vector<common::message::ImapMsgInfo> rows;
  // The condition's text is fixed; the set's numbers are bound.
  const std::string sql = fmt::format(
      "select c.num, i.uid, i.mid, i.time, i.size from num_uid_map c join info i on i.uid = c.uid "
      "where {} order by c.uid",
      condition_);
  const common::sqlitedb::Args args(args_.begin(), args_.end());
  auto st = f_->Index().Exec(ctx_, sql, args, [&](const common::sqlitedb::Stmt& s) -> Status {
    auto num = s.At<int64_t>(0);
    auto uid = s.At<int64_t>(1);
    auto mid = s.At<std::string>(2);
    auto time = s.At<int64_t>(3);
    auto size = s.At<int64_t>(4);
    for (const Error& err : {ErrorOf(num), ErrorOf(uid), ErrorOf(mid), ErrorOf(time), ErrorOf(size)}) {
      if (err) return Fail(err);
    }
    auto& row = rows.emplace_back();
    row.Num = static_cast<uint64_t>(*num);
    row.Uid = static_cast<uint64_t>(*uid);
    row.Mid = std::move(*mid);
    row.Date = *time;
    row.Size = *size;
    return {};
  });
  if (!st) {
    common::message::ImapMsgInfo none;
    consumer(none, trace::Trace(st.error()));
    return;
  }
  for (auto& row : rows) {
    const auto file = files_.find(row.Mid);
    if (file == files_.end()) continue;
    row.Params["path"] = file->second;
    if (!consumer(row, Error())) return;
  }
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
