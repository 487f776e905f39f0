#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_db.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/read_ahead.hpp"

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

// Files read ahead of the walk: enough to keep the disk busy, little memory.
constexpr size_t kReadAheadFiles = 128;
// A walk over fewer files reads nothing ahead: starting the thread would cost more.
constexpr size_t kMinReadAheadFiles = 4;
// The files count as cold when the consumer took longer than kColdFile for most files of a sample
// of kColdSample: a file answered from the page cache takes some 10-20 microseconds, one read from
// the disk some 100. Most, not the sum: now and then one file's answer reads a window of stored
// texts from the index, which takes longer once.
constexpr size_t kColdSample = 8;
constexpr std::chrono::microseconds kColdFile{50};
// What a header-reading walk reads ahead of each file: the header block of nearly every message.
constexpr size_t kHeaderReadAheadBytes = 16384;
// The index is read ahead whole when it holds at most this much per message of the walk: the walk
// then reads much of it (rows, stored texts, flags), and a short walk in a large folder does not
// read a large index.
constexpr int64_t kIndexBytesPerFile = 4096;

// The folder's index and its write-ahead log into the page cache, when small enough for the walk.
void readAheadIndex(const folder& f, size_t files) {
  const std::string path = JoinPath(f.Path(), std::string(infoDBFileName));
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_size > static_cast<int64_t>(files) * kIndexBytesPerFile) continue;
    hintWillNeed(p, 0);
  }
}

// The folder's listing of "cur"; a failure to read it is a DEBUG line, and the walk uses what
// was read.
std::shared_ptr<const curSnapshot> listedCur(const folder& f, bool fresh) {
  auto snap = fresh ? readCur(JoinPath(f.Path(), "cur")) : f.listCur();
  if (snap->Failed) journal::Debug(snap->Failed);
  return snap;
}

}  // namespace

Result<infoIterator> newInfoIterator(const Context& ctx, std::string_view set, folder& f, bool uid) {
  if (auto st = imap::seqset::Validate(set); !st) return Fail(trace::Trace(st.error()));
  if (auto st = f.validateNumUidCache(ctx); !st) return Fail(trace::Trace(st.error()));
  auto max = uid ? f.GetUidNext(ctx) : f.GetCurrentMsgCount(ctx);
  if (!max) return Fail(trace::Trace(max.error()));
  const uint64_t m = uid ? *max - 1 : *max;
  const auto gen = imap::seqset::NewConditionGenerator(ctx, set, m, uid);
  if (gen.Condition("c") == imap::seqset::EmptyCondition) return infoIterator(ctx, &f, uid, std::nullopt, nullptr);
  // The set's numbers as merged runs, tested for each row by a binary search: the same numbers
  // as the set's SQL condition, without evaluating that condition's array values for every row.
  auto merged = gen.Runs();
  return infoIterator(ctx, &f, uid, std::move(merged), listedCur(f, false));
}

bool infoIterator::contains(uint64_t n) const {
  // The first range whose high end is at least n holds n when its low end is at most n.
  const auto it = std::ranges::lower_bound(*set_, n, {}, &imap::seqset::Range::High);
  return it != set_->end() && it->Low <= n;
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
      const auto& names = fresh_->Names();
      const auto it = names.find(info.Mid);
      return it == names.end() ? nullptr : &it->second;
    };
    if (!fresh_ || (lookup() != nullptr && *lookup() == path)) fresh_ = listedCur(*f_, true);
    const std::string* found = lookup();
    if (found == nullptr) {
      journal::Debug(fmt::format("message {} of {} was expunged meanwhile: passed over", info.Mid, f_->Path()));
      return std::nullopt;
    }
    info.Params["path"] = *found;
  }
}

void infoIterator::Run(const InfoConsumer& consumer, fileReading reading) const {
  fresh_.reset();
  if (!set_) return;
  std::vector<common::message::ImapMsgInfo> rows;
  // The statement reads the rows between the set's lowest and highest number; the set's own test
  // picks its rows among them. The bounds lie within SQLite's integers: the set's numbers do not
  // exceed the largest UID or count.
  const int64_t low = set_->empty() ? 1 : static_cast<int64_t>(set_->front().Low);
  const int64_t high = set_->empty() ? 0 : static_cast<int64_t>(set_->back().High);
  if (reading != fileReading::None) {
    uint64_t named = 0;
    for (const auto& r : *set_) named += r.High - r.Low + 1;
    const size_t files = static_cast<size_t>(std::min<uint64_t>(named, files_->Names().size()));
    if (files >= kMinReadAheadFiles) readAheadIndex(*f_, files);
  }
  // The map's rows within the bounds, then the index's rows in UID order (its primary key: no
  // sort), matched by UID. The map has no index on uid, so the join of the two ordered by uid had
  // SQLite sort every row in a temporary tree.
  struct mapped {
    int64_t uid;
    int64_t num;
  };
  std::vector<mapped> picked;
  const std::string mapSql = uid_ ? "select num, uid from num_uid_map where uid between ? and ?"
                                  : "select num, uid from num_uid_map where num between ? and ?";
  auto st = f_->Index().ExecCached(ctx_, mapSql, {low, high}, [&](const common::sqlitedb::Stmt& s) -> Status {
    auto num = s.At<int64_t>(0);
    auto uid = s.At<int64_t>(1);
    for (const Error& err : {ErrorOf(num), ErrorOf(uid)}) {
      if (err) return Fail(err);
    }
    if (contains(static_cast<uint64_t>(uid_ ? *uid : *num))) picked.push_back({*uid, *num});
    return {};
  });
  if (st && !picked.empty()) {
    if (!std::ranges::is_sorted(picked, {}, &mapped::uid)) std::ranges::stable_sort(picked, {}, &mapped::uid);
    rows.reserve(picked.size());
    size_t next = 0;  // the first picked entry whose uid the index's rows have not reached
    st = f_->Index().ExecCached(
        ctx_, "select uid, mid, time, size from info where uid between ? and ? order by uid",
        {picked.front().uid, picked.back().uid}, [&](const common::sqlitedb::Stmt& s) -> Status {
          auto uid = s.At<int64_t>(0);
          if (!uid) return Fail(uid.error());
          while (next < picked.size() && picked[next].uid < *uid) ++next;
          if (next == picked.size() || picked[next].uid != *uid) return {};
          auto mid = s.At<std::string>(1);
          auto time = s.At<int64_t>(2);
          auto size = s.At<int64_t>(3);
          for (const Error& err : {ErrorOf(mid), ErrorOf(time), ErrorOf(size)}) {
            if (err) return Fail(err);
          }
          for (; next < picked.size() && picked[next].uid == *uid; ++next) {
            auto& row = rows.emplace_back();
            row.Num = static_cast<uint64_t>(picked[next].num);
            row.Uid = static_cast<uint64_t>(*uid);
            row.Mid = *mid;
            row.Date = *time;
            row.Size = *size;
          }
          return {};
        });
  }
  if (!st) {
    common::message::ImapMsgInfo none;
    consumer(none, trace::Trace(st.error()));
    return;
  }
  std::vector<std::pair<common::message::ImapMsgInfo*, const std::string*>> walk;
  walk.reserve(rows.size());
  const dirNames& names = files_->Names();
  for (auto& row : rows) {
    const auto file = names.find(row.Mid);
    if (file != names.end()) walk.emplace_back(&row, &file->second);
  }
  // The files are read ahead once they turn out not to be in memory: while the consumer answers
  // from the page cache, a thread reading ahead would only take processor time from it.
  std::unique_ptr<fileReadAhead> ahead;
  bool mayReadAhead = reading != fileReading::None && walk.size() >= kMinReadAheadFiles;
  auto last = std::chrono::steady_clock::now();
  size_t slow = 0;   // files of the current sample the consumer took long for
  size_t first = 0;  // the walk's index of the read-ahead's first file
  for (size_t i = 0; i < walk.size(); ++i) {
    if (ahead) {
      ahead->Reached(i - first);
    } else if (mayReadAhead && i > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last > kColdFile) ++slow;
      last = now;
      if (i % kColdSample == 0) {
        if (slow >= kColdSample - kColdSample / 4) {
          std::vector<std::string> paths;
          paths.reserve(walk.size() - i);
          for (size_t j = i; j < walk.size(); ++j) paths.push_back(*walk[j].second);
          first = i;
          // A thread that cannot be started leaves the walk as it is, reading one file at a time.
          try {
            ahead = std::make_unique<fileReadAhead>(
                std::move(paths), reading == fileReading::Whole ? 0 : kHeaderReadAheadBytes, kReadAheadFiles);
          } catch (const std::exception& e) {
            journal::Debug(fmt::format("no read-ahead for {}: {}", f_->Path(), e.what()));
            mayReadAhead = false;
          }
        }
        slow = 0;
      }
    }
    auto& row = *walk[i].first;
    row.Params["path"] = *walk[i].second;
    if (!consumer(row, Error())) return;
  }
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
