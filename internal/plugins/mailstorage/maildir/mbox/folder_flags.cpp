// Flags carried in message file names, and what the folder reads from its "cur" directory: the
// unseen and deleted counts, the first unseen message, the recent set and expunge.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

namespace {

// Looked for among the letters after the comma of a file name: "m1:2,S" is seen, "m1:2," is not.
constexpr char kSeenSign = 'S';
// ExpungeReturnNums removes files by this letter and GetDeletedCount counts by it.
constexpr char kDeletedSign = 'T';

// Renames `name` to `to` in `dir` for the counting reading; false (with a DEBUG line) when the file
// stays as it was.
bool renameForCounting(const std::string& dir, const std::string& name, const std::string& to) {
  // There are two unsuccessful answers, an error and a plain false when `to` exists. Neither stops
  // the walk; the caller then passes the message on without signs.
  auto moved = common::fsutil::RenameNoReplace(JoinPath(dir, name), JoinPath(dir, to));
  if (!moved) {
    journal::Debug(trace::Trace(moved.error()));
    return false;
  }
  if (!*moved) journal::Debug(trace::Errorf("{} not renamed to {}: the name is taken", name, to));
  return *moved;
}

// The names without blank ones, as every flag change takes them.
std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
  return common::helpers::StringSliceWoEmpty(names);
}

}  // namespace

// --- Flags in file names ---------------------------------------------------------------------

Result<std::vector<std::string>> folder::getMsgFlagNames(const Context& ctx, const common::message::ImapMsgInfo& info) {
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(trace::Trace(ErrEmptyMsgPath));
  const std::string signs = getMidFlagsFromFName(msgFileName(*p)).Signs;
  auto bySign = flags::FlagSignsNames(ctx, conn_);
  if (!bySign) return Fail(trace::Trace(bySign.error()));
  std::vector<std::string> names;
  for (const char c : signs) {
    // A sign that has no row in the table is left out, so there can be fewer names than signs.
    const auto it = bySign->find(std::string(1, c));
    if (it != bySign->end()) names.push_back(it->second);
  }
  return names;
}

// Joins the signs in the order of `names`, neither sorted nor freed of repeats. A name whose sign
// can't be had is logged and left out, so AddMsg still delivers the message, without that flag.
std::string folder::flagNamesToSigns(const Context& ctx, const std::vector<std::string>& names) {
  std::string signs;
  for (const auto& name : names) {
    auto sign = flags::FlagSign(ctx, conn_, name);
    if (!sign) {
      journal::Debug(trace::Trace(sign.error()));
      continue;
    }
    signs += *sign;
  }
  return signs;
}

// Goes from name to sign and back to the table's name, so different spellings that share a sign
// come out as one. The table is read after the sign is asked for, so that it holds a sign added by
// that request.
Result<std::string> folder::flagNormalName(const Context& ctx, std::string_view name) {
  auto sign = flags::FlagSign(ctx, conn_, name);
  if (!sign) return Fail(trace::Trace(sign.error()));
  auto bySign = flags::FlagSignsNames(ctx, conn_);
  if (!bySign) return Fail(trace::Trace(bySign.error()));
  const auto it = bySign->find(*sign);
  if (it == bySign->end()) return Fail(trace::Errorf("no flag of sign {}", *sign));
  return it->second;
}

// Keeps order and repeats; changeFlags deals with the repeats. A name that can't be normalised is
// logged and dropped, so the result can be shorter than `names`, even empty.
std::vector<std::string> folder::normalFlagNames(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // Blank names are dropped before they could take a sign of their own in the flag table.
  for (const auto& name : cleanNames(names)) {
    auto normal = flagNormalName(ctx, name);
    if (!normal) {
      journal::Debug(trace::Trace(normal.error()));
      continue;
    }
    out.push_back(std::move(*normal));
  }
  return cleanNames(out);
}

// Works out the wanted names from the signs in the file name and `op`, then renames the file,
// which is what stores the change. `names` must come from normalFlagNames, as they are compared
// with the table's names letter for letter. On every failure `info` keeps its old path.
Result<FlagChange> folder::changeFlags(const Context& ctx, common::message::ImapMsgInfo& info, FlagOp op,
                                       const std::vector<std::string>& names) {
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(trace::Trace(ErrEmptyMsgPath));
  // One read of the sign table serves the whole change: the names are normalised already, so
  // each has its sign in it.
  auto bySign = flags::FlagSignsNames(ctx, conn_);
  if (!bySign) return Fail(trace::Trace(bySign.error()));
  const auto namesOf = [&](std::string_view signs) {
    std::vector<std::string> out;
    for (const char c : signs) {
      const auto it = bySign->find(std::string(1, c));
      if (it != bySign->end()) out.push_back(it->second);
    }
    return out;
  };
  const std::filesystem::path oldPath(*p);
  const MidFlags file = getMidFlagsFromFName(oldPath.filename().string());
  std::vector<std::string> current = namesOf(file.Signs);

  std::vector<std::string> target;
  if (op == FlagOp::Set) {
    // Two spellings of one flag normalise to the same name: it stands once in the file name, in
    // the names answered and in the count.
    std::set<std::string> seen;
    for (const auto& n : names) {
      if (seen.insert(n).second) target.push_back(n);
    }
  } else {
    // Adding a name already held, or erasing one that is not there, leaves the set as it was.
    std::set<std::string> members(current.begin(), current.end());
    for (const auto& n : names) {
      if (op == FlagOp::Add) {
        members.insert(n);
      } else {
        members.erase(n);
      }
    }
    // Add can only grow the set and Del only shrink it, so with no sign repeated in the file name
    // an equal size means nothing changed and no rename is needed.
    if (members.size() == current.size()) return FlagChange{0, std::move(current)};
    target.assign(members.begin(), members.end());
  }
  const auto missingFrom = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    return std::ranges::count_if(from, [&](const std::string& n) { return !common::helpers::StringSliceContains(in, n); });
  };
  // Counts names taken off plus names put on: going from {a, b} to {b, c} gives 1 + 1 = 2.
  const int64_t changed = missingFrom(current, target) + missingFrom(target, current);
  // Reached with zero by a Set that names the flags already there, in whatever order; the file
  // then keeps its name.
  if (changed == 0) return FlagChange{0, std::move(current)};

  std::string signs;
  for (const auto& name : target) {
    // The table is keyed by sign, so a name is found by walking its values. A name that is not
    // among them is looked up singly, which adds nothing if that fails.
    const auto it = std::ranges::find_if(*bySign, [&](const auto& e) { return e.second == name; });
    signs += it != bySign->end() ? it->first : flagNamesToSigns(ctx, {name});
  }
  // One set of flags gives one file name whatever the order of the request: adding S to "m1:2,T"
  // gives "m1:2,ST".
  std::ranges::sort(signs);
  const std::string mid = info.Mid.empty() ? file.Mid : info.Mid;
  const std::string newPath = (oldPath.parent_path() / (mid + ":2," + signs)).string();
  auto moved = common::fsutil::RenameNoReplace(oldPath.string(), newPath);
  if (!moved) return Fail(trace::Trace(moved.error()));
  if (!*moved) return Fail(trace::Trace(OsError("rename", oldPath.string() + " " + newPath, EEXIST)));
  // The caller's record must follow the file, or its next use would look for a name that is gone.
  info.Params["path"] = newPath;
  // The names are read back from the sorted signs, so they come in sign order, not in the order
  // asked for.
  return FlagChange{changed, namesOf(signs)};
}

// An empty list takes off every flag, since the wanted set is then empty.
Result<FlagChange> folder::setMsgFlagNames(const Context& ctx, common::message::ImapMsgInfo& info,
                                           const std::vector<std::string>& names) {
  auto changed = changeFlags(ctx, info, FlagOp::Set, normalFlagNames(ctx, names));
  if (!changed) return Fail(trace::Trace(changed.error()));
  return changed;
}

// Flags the message already has do not count; if it has them all, the change is 0 and the file is
// not renamed.
Result<FlagChange> folder::addFlagNamesToMsg(const Context& ctx, common::message::ImapMsgInfo& info,
                                             const std::vector<std::string>& names) {
  auto changed = changeFlags(ctx, info, FlagOp::Add, normalFlagNames(ctx, names));
  if (!changed) return Fail(trace::Trace(changed.error()));
  return changed;
}

// The names are normalised here too, so a flag is taken off under any spelling that shares its
// sign.
Result<FlagChange> folder::delFlagNamesFromMsg(const Context& ctx, common::message::ImapMsgInfo& info,
                                               const std::vector<std::string>& names) {
  auto changed = changeFlags(ctx, info, FlagOp::Del, normalFlagNames(ctx, names));
  if (!changed) return Fail(trace::Trace(changed.error()));
  return changed;
}

// --- Reading "cur" ---------------------------------------------------------------------------

Status folder::walkCounting(const Context& ctx,
                            const std::function<void(const std::string&, const std::optional<std::string>&)>& fn) {
  // `fn` gets the mid and the signs of each entry that is not a directory. Absent signs mean the
  // name could not be read for counting; an empty string means a message without flags.
  const std::string cur = curDir();
  // The listing is complete before the first rename below, so a renamed file is not met a second
  // time.
  auto entries = listDir(cur);
  if (!entries) return Fail(trace::Trace(entries.error()));
  for (const auto& e : *entries) {
    // Cancelling ends the walk as a success, so each caller has to ask ctx.Done() itself before it
    // trusts its count.
    if (ctx.Done()) return {};
    if (e.IsDir) continue;
    const auto pieces = common::helpers::SplitView(e.Name, ':');
    // Only a name with exactly one colon can carry signs: "m1" and "m1:2,S:x" are both passed on
    // without them.
    if (pieces.size() != 2) {
      fn(std::string(pieces[0]), std::nullopt);
      continue;
    }
    const std::string mid(pieces[0]);
    const auto info = common::helpers::SplitView(pieces[1], ',');
    std::optional<std::string> signs;
    if (info.size() == 2) {
      signs = std::string(info[1]);
    } else if (info.size() > 2) {
      // What follows a second comma is cut off: "m1:2,S,x" becomes "m1:2,S" and counts with the
      // sign S.
      if (renameForCounting(cur, e.Name, fmt::format("{}:{},{}", mid, info[0], info[1]))) signs = std::string(info[1]);
    } else if (renameForCounting(cur, e.Name, fmt::format("{}:{},", mid, info[0]))) {
      // "m1:2" has become "m1:2,", a message without flags, which counts as unseen.
      signs = std::string();
    }
    fn(mid, signs);
  }
  return {};
}

Result<uint64_t> folder::GetUnseenCount(const Context& ctx) {
  uint64_t n = 0;
  auto st = walkCounting(ctx, [&](const std::string&, const std::optional<std::string>& signs) {
    // A file without readable signs is left out here and in GetDeletedCount alike.
    if (signs && signs->find(kSeenSign) == std::string::npos) ++n;
  });
  if (!st) return Fail(trace::Trace(st.error()));
  // A cancelled walk answers 0 rather than a partial count.
  return ctx.Done() ? 0 : n;
}

Result<uint64_t> folder::GetDeletedCount(const Context& ctx) {
  uint64_t n = 0;
  auto st = walkCounting(ctx, [&](const std::string&, const std::optional<std::string>& signs) {
    if (signs && signs->find(kDeletedSign) != std::string::npos) ++n;
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return ctx.Done() ? 0 : n;
}

Result<std::map<std::string, uint64_t>> folder::numsByMid(const Context& ctx) {
  // The table of numbers has to be brought up to date before the select, or the numbers could
  // belong to an earlier state of the folder.
  if (auto st = validateNumUidCache(ctx); !st) return Fail(trace::Trace(st.error()));
  std::map<std::string, uint64_t> nums;
  // Files are known by mid and numbers by UID; the info table joins the two.
  auto st = conn_.ExecCached(ctx, "select i.mid, c.num from num_uid_map c join info i on i.uid = c.uid", {},
                             [&](const common::sqlitedb::Stmt& s) -> Status {
                               auto mid = s.At<std::string>(0);
                               if (!mid) return Fail(mid.error());
                               auto num = s.At<int64_t>(1);
                               if (!num) return Fail(num.error());
                               nums.emplace(std::move(*mid), static_cast<uint64_t>(*num));
                               return {};
                             });
  if (!st) return Fail(trace::Trace(st.error()));
  return nums;
}

Result<uint64_t> folder::GetFirstUnseenNum(const Context& ctx) {
  // The sequence number of the message, not the file's place in "cur": name order and UID order
  // part as soon as a message with an older internal date is appended.
  auto nums = numsByMid(ctx);
  if (!nums) return Fail(trace::Trace(nums.error()));
  uint64_t first = 0;
  auto st = walkCounting(ctx, [&](const std::string& mid, const std::optional<std::string>& signs) {
    if (!signs || signs->find(kSeenSign) != std::string::npos) return;
    const auto it = nums->find(mid);
    // Sequence numbers start at 1, so 0 stands for "none yet" and is the answer when nothing is
    // unseen. Files met with numbers 7, 3, 5 leave 7, 3, 3. A file without a number is passed
    // over.
    if (it != nums->end() && (first == 0 || it->second < first)) first = it->second;
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return ctx.Done() ? 0 : first;
}

Result<uint64_t> folder::CheckRecent(const Context& ctx, bool keepRecent) {
  auto count = msg::MsgCount(ctx, conn_);
  if (!count) return Fail(trace::Trace(count.error()));
  // The directories are read only when the number of rows differs from the last call's. With an
  // equal number the recent set is emptied, unless `keepRecent` asks for it to stay.
  if (*count != msgCount_) {
    for (const auto sub : {"cur", "new"}) {
      const std::string dir = JoinPath(path_, sub);
      auto entries = listDir(dir);
      if (!entries) return Fail(trace::Trace(entries.error()));
      for (const auto& e : *entries) {
        if (e.IsDir) continue;
        struct stat st {};
        if (::stat(JoinPath(dir, e.Name).c_str(), &st) != 0) {
          // Renamed or removed by another folder object since the listing.
          if (errno == ENOENT) continue;
          return Fail(trace::Trace(OsError("stat", JoinPath(dir, e.Name), errno)));
        }
        // Whole seconds are compared, and a file of the very same second is not recent. The set
        // holds a mid once, even if a later call meets it again.
        if (st.st_mtim.tv_sec > recentCheckedAt_) recent_.insert(getMidFlagsFromFName(e.Name).Mid);
      }
    }
  } else if (!keepRecent) {
    recent_.clear();
  }
  // Set only after both directories were read: after a failure the old count stays, so the next
  // call reads them again.
  msgCount_ = *count;
  return recent_.size();
}

Result<std::vector<uint64_t>> folder::ExpungeReturnNums(const Context& ctx) {
  // Taken before anything is removed, as deleting rows changes the numbering. The answer holds the
  // numbers from before the expunge.
  auto nums = numsByMid(ctx);
  if (!nums) return Fail(trace::Trace(nums.error()));
  const std::string cur = curDir();
  auto entries = listDir(cur);
  if (!entries) return Fail(trace::Trace(entries.error()));
  std::vector<uint64_t> out;
  for (const auto& e : *entries) {
    // Unlike the counting walks, a cancelled expunge is an error; messages removed up to then stay
    // removed.
    if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
    if (e.IsDir) continue;
    const auto [mid, signs] = getMidFlagsFromFName(e.Name);
    if (signs.find(kDeletedSign) == std::string::npos) continue;
    const std::string p = JoinPath(cur, e.Name);
    // The file goes before its row, so a failed removal leaves the message with both.
    if (::unlink(p.c_str()) != 0) {
      // Renamed (its flags changed) or expunged by another folder object since the listing: that
      // object keeps file and row in step.
      if (errno == ENOENT) continue;
      return Fail(trace::Trace(OsError("remove", p, errno)));
    }
    if (auto st = info::DelInfo(ctx, conn_, mid); !st) return Fail(trace::Trace(st.error()));
    // A file without a number is removed all the same but not reported.
    if (const auto it = nums->find(mid); it != nums->end()) out.push_back(it->second);
  }
  // The listing is not in number order. Removing messages 5 and 2 answers {2, 5}; the 5 is not
  // lowered for the removal of 2.
  std::ranges::sort(out);
  return out;
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
