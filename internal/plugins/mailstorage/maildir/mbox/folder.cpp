// The folder object: opening, the INBOX with its special folders, subfolders, the figures read
// from the index, the rule file, subscriptions and daily counters.
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <map>
#include <set>

#include "internal/common/errors/errors.hpp"
#include "internal/common/format/format.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/flags/flags.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_db.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/rules_file.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"
#include "internal/plugins/mailstorage/maildir/numUidCache/num_uid_cache.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/sql/sql.hpp"
#include "internal/plugins/mailstorage/maildir/tools/tools.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

const Error ErrEmptyMsgPath = NewError("empty message path");

namespace {

// Full access for the owner, list and enter for the group, nothing for others.
constexpr unsigned kDirMode = 0750;

// A subfolder name must stay one entry directly inside the folder directory.
Status checkFolderName(std::string_view name) {
  // The methods that take a subfolder name from the caller run this before they build a path from
  // it. RemoveFolder deletes that path recursively, so a name that led out of the folder would
  // take other data with it.
  if (!tools::IsPathElement(name)) {
    return Fail(trace::Errorf("invalid folder name {}", common::format::Quote(name)));
  }
  return {};
}

// Moves the files dropped into "new" into "cur" under their names. A name already in "cur" keeps
// both files where they are; a file another opening moved meanwhile is no failure.
Status moveNewToCur(const std::string& path) {
  const std::string newDir = JoinPath(path, "new");
  // The listing is taken once; a file dropped into "new" after it stays there until the folder is
  // opened again.
  auto entries = listDir(newDir);
  if (!entries) return Fail(trace::Trace(entries.error()));
  for (const auto& e : *entries) {
    if (e.IsDir) continue;
    const std::string from = JoinPath(newDir, e.Name);
    auto moved = common::fsutil::RenameNoReplace(from, JoinPath(JoinPath(path, "cur"), e.Name));
    if (!moved) {
      // The rename failed, so look whether the source is still there. Only ENOENT excuses the
      // failure; a source that exists, or that can't be looked up for another reason, passes the
      // rename's own error on.
      if (::access(from.c_str(), F_OK) != 0 && errno == ENOENT) continue;
      return Fail(trace::Trace(moved.error()));
    }
    if (!*moved) journal::Debug(trace::Errorf("{} stays in new: cur holds a file of that name", e.Name));
  }
  return {};
}

}  // namespace

// Splits a Maildir file name into identifier and flag letters: "m1:2,FS" gives Mid "m1" and Signs
// "FS". Without a colon the whole name is the Mid, and without a comma after the colon, as in
// "m1:2", Signs stays empty.
MidFlags getMidFlagsFromFName(std::string_view name) {
  const auto colon = name.find(':');
  MidFlags out{std::string(name.substr(0, colon)), {}};
  if (colon == std::string_view::npos) return out;
  std::string_view info = name.substr(colon + 1);
  const auto comma = info.find(',');
  if (comma == std::string_view::npos) return out;
  info.remove_prefix(comma + 1);
  // Signs end at a second comma if there is one: "m1:2,FS,x" still gives "FS".
  out.Signs = std::string(info.substr(0, info.find(',')));
  return out;
}

// Null stands for both a missing and an empty "path", so callers need one check only. The pointer
// leads into info.Params and is good only while that entry lives unchanged.
const std::string* msgPath(const common::message::ImapMsgInfo& info) {
  const auto it = info.Params.find("path");
  return it == info.Params.end() || it->second.empty() ? nullptr : &it->second;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned; "a/b"
// gives "b" and "a/" gives an empty view. The result borrows the caller's characters.
std::string_view msgFileName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Only takes the values over, the index connection among them. The steps that can fail are in
// NewFolder, which hands a folder out only after all of them have succeeded.
folder::folder(std::string path, std::string name, std::string domain, common::sqlitedb::Conn conn)
    : name_(std::move(name)), domain_(std::move(domain)), path_(std::move(path)), conn_(std::move(conn)) {}

std::string folder::curDir() const { return JoinPath(path_, "cur"); }

// The separator is put in front whatever the name looks like, so callers pass the bare name,
// without a leading separator.
std::string folder::subfolderPath(std::string_view name) const {
  return JoinPath(path_, std::string(IMAPPathSep) + std::string(name));
}

// Opens the folder at `path`, making its directories where they are missing. The order matters:
// files leave "new" before the index is opened and compared with "cur", so new arrivals are
// indexed in the same opening, and the sequence number map is checked last, against rows that
// already match the files.
Result<std::unique_ptr<folder>> NewFolder(const Context& ctx, std::string_view path, std::string_view name,
                                          std::string_view domain) {
  const std::string dir(path);
  if (auto st = refuseLinks(dir); !st) return Fail(trace::Trace(st.error()));
  for (const auto sub : {"cur", "new", "tmp"}) {
    // Checked before MkdirAll, so that no directory is made by way of a link.
    if (auto st = refuseLink(JoinPath(dir, sub)); !st) return Fail(trace::Trace(st.error()));
    if (auto st = common::fsutil::MkdirAll(JoinPath(dir, sub), kDirMode); !st) return Fail(trace::Trace(st.error()));
  }
  if (auto st = moveNewToCur(dir); !st) return Fail(trace::Trace(st.error()));
  auto conn = GetInfoDB(ctx, dir);
  if (!conn) return Fail(trace::Trace(conn.error()));
  // A "/" in the name is kept as "^" in name_: "a/b" becomes "a^b", the replacement ListFolders
  // turns back. From here on the folder owns the connection, so the early returns below need no
  // cleanup of their own.
  auto f = std::make_unique<folder>(dir, common::helpers::ReplaceAll(name, "/", "^"), std::string(domain),
                                    std::move(*conn));
  if (auto st = f->reconcileIndex(ctx); !st) return Fail(trace::Trace(st.error()));
  auto count = msg::MsgCount(ctx, f->conn_);
  if (!count) return Fail(trace::Trace(count.error()));  // the folder's destructor closes the index
  f->msgCount_ = *count;
  f->recentCheckedAt_ = sql::Now();
  if (auto st = f->validateNumUidCache(ctx); !st) return Fail(trace::Trace(st.error()));
  return f;
}

// Makes the mailbox directory and its special folders, then opens the INBOX. Only the folder
// returned here is marked as the inbox, which GetSubscription and the daily counters insist on.
// One special folder that can't be opened fails the whole call.
Result<std::unique_ptr<folder>> GetInbox(const Context& ctx, std::string_view root, std::string_view inboxDir,
                                         std::string_view domain) {
  const std::string dir(inboxDir);
  // The mailbox directory holds the INBOX and the user's rule file.
  if (auto st = refuseLinks(dir); !st) return Fail(trace::Trace(st.error()));
  if (auto st = common::fsutil::MkdirAll(dir, kDirMode); !st) return Fail(trace::Trace(st.error()));
  auto special = tools::GetDefDirs(ctx, root, domain);
  if (!special) return Fail(trace::Trace(special.error()));
  for (const auto& [role, display] : *special) {
    // Display names become directory names in IMAP's modified UTF-7: plain ASCII such as "Sent"
    // stays as it is, while "&" turns into "&-".
    const std::string name = common::helpers::ToImap4Utf7(display);
    // An empty name joins to the INBOX directory itself, so nothing extra is made for it.
    auto f = NewFolder(ctx, JoinPath(dir, std::string(IMAPPathSep) + name), name, domain);
    if (!f) return Fail(trace::Trace(f.error()));
    // The folder was opened only for what opening does, creating its directories and index, so it
    // is closed at once.
    if (auto st = (*f)->Close(ctx); !st) return Fail(trace::Trace(st.error()));
  }
  auto inbox = NewFolder(ctx, dir, "INBOX", domain);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  (*inbox)->inbox_ = true;
  (*inbox)->sdbPluginRoot_ = std::string(root);
  return inbox;
}

// May be called repeatedly: closed_ lets the connection be closed once, and later calls succeed
// without doing anything.
Status folder::Close(const Context&) {
  if (!closed_) conn_.Close();
  closed_ = true;
  return {};
}

// Makes sure that the map between sequence numbers and UIDs fits the index, and rebuilds it if
// not. An index without rows is first filled from the files in "cur", since a map checked against
// an empty index would say nothing about messages not yet read in.
Status folder::validateNumUidCache(const Context& ctx) {
  auto count = msg::MsgCount(ctx, conn_);
  if (!count) return Fail(trace::Trace(count.error()));
  if (*count == 0) {
    if (auto st = Repair(ctx); !st) return Fail(trace::Trace(st.error()));
  }
  // Counted again only after a repair: otherwise the first count is as fresh as a second would be.
  auto mc = *count == 0 ? msg::MsgCount(ctx, conn_) : count;
  if (!mc) return Fail(trace::Trace(mc.error()));
  auto un = uids::UidNext(ctx, conn_);
  if (!un) return Fail(trace::Trace(un.error()));
  // Both figures are needed. If one message goes and another arrives, a count of 5 stays 5, but
  // the next UID moves on, say from 9 to 10, and gives the stale map away.
  auto valid = numUidCache::IsNumUidMapCacheValid(ctx, conn_, *mc, *un);
  if (!valid) return Fail(trace::Trace(valid.error()));
  // The rebuild takes the write lock and reads both figures again under it, so a map another
  // connection rebuilt meanwhile is not built twice.
  if (!*valid) {
    if (auto st = numUidCache::RebuildNumUidCache(ctx, conn_); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

// Brings the files in "cur" into the index through GetInfo, whose returned row is checked only for
// failure. It removes no rows; those whose file is gone are left to reconcileIndex.
Status folder::Repair(const Context& ctx) {
  const std::string cur = curDir();
  auto entries = listDir(cur);
  if (!entries) return Fail(trace::Trace(entries.error()));
  for (const auto& e : *entries) {
    const std::string p = JoinPath(cur, e.Name);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is seen as a link and skipped by the
    // regular-file test below. A file that vanished since the listing is logged and passed over,
    // whereas a failure of the index ends the walk.
    if (::lstat(p.c_str(), &st) != 0) {
      journal::Debug(trace::Trace(OsError("stat", p, errno)));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string mid = getMidFlagsFromFName(e.Name).Mid;
    // A name that begins with a colon, such as ":2,S", has no identifier to file it under.
    if (mid.empty()) continue;
    if (auto row = info::GetInfo(ctx, conn_, mid, p); !row) return Fail(trace::Trace(row.error()));
  }
  return {};
}

// Makes the index and "cur" hold the same message identifiers: rows without a file are deleted,
// files without a row are added. The first comparison runs without the write lock, so opening a
// folder that is already in step doesn't wait for writers; only a difference leads to the
// transaction, which decides afresh from its own listing and rows.
Status folder::reconcileIndex(const Context& ctx) {
  const std::string cur = curDir();
  // The message identifiers of the regular files in "cur", each with its file name; the listing
  // is the one the folder's walks use next while the directory stays as it is.
  auto snap = listCur();
  if (snap->Failed) return Fail(trace::Trace(snap->Failed));
  // Points into the snapshot, so snap has to outlive the comparison below.
  const auto* files = &snap->Mids();
  const auto mids = [&]() { return common::sqlitedb::QueryColumn<std::string>(ctx, conn_, "select mid from info"); };
  auto seen = mids();
  if (!seen) return Fail(trace::Trace(seen.error()));
  const auto inStep = [&](const std::vector<std::string>& rows) {
    // Equal sizes alone prove nothing: rows {a, b} and files {b, c} both count two, but "a" is not
    // among the files. With distinct identifiers, equal size and every row found mean equal sets.
    return rows.size() == files->size() &&
           std::ranges::all_of(rows, [&](const std::string& mid) { return files->contains(mid); });
  };
  if (inStep(*seen)) return {};
  bool changed = false;
  auto st = common::sqlitedb::InWriteTx(ctx, conn_, [&]() -> Status {
    // Listed again under the lock: a delivery that was between its rename and its commit is done.
    auto lockedSnap = listCur();
    if (lockedSnap->Failed) return Fail(trace::Trace(lockedSnap->Failed));
    const auto* locked = &lockedSnap->Mids();
    auto rows = mids();
    if (!rows) return Fail(trace::Trace(rows.error()));
    // Collects the rows that have a file, so that the second loop can tell which files still need
    // a row.
    std::set<std::string> indexed;
    for (auto& mid : *rows) {
      if (locked->contains(mid)) {
        indexed.insert(std::move(mid));
        continue;
      }
      journal::Debug(fmt::format("message {} of {} has no file: removed from the index", mid, path_));
      if (auto del = info::DelInfo(ctx, conn_, mid); !del) return Fail(trace::Trace(del.error()));
      changed = true;
    }
    for (const auto& [mid, name] : *locked) {
      if (indexed.contains(mid)) continue;
      // The full path goes along because the index has no row yet that could say where the file
      // is.
      if (auto row = info::GetInfo(ctx, conn_, mid, JoinPath(cur, name)); !row) return Fail(trace::Trace(row.error()));
      changed = true;
    }
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  // Removed rows leave gaps in the sequence numbers: the map is built again.
  if (changed) {
    // Runs after InWriteTx has returned, because the rebuild takes the write lock itself. Added
    // rows lead here as well as removed ones.
    if (auto rebuilt = numUidCache::RebuildNumUidCache(ctx, conn_); !rebuilt) return Fail(trace::Trace(rebuilt.error()));
  }
  return {};
}

// --- Figures of the index -------------------------------------------------------------------

Result<std::vector<std::string>> folder::ExistingFlags(const Context& ctx) {
  auto names = flags::FlagNames(ctx, conn_);
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

Result<uint64_t> folder::GetCurrentMsgCount(const Context& ctx) {
  // Asks the index on each call and leaves msgCount_, the figure noted at opening, untouched.
  auto n = msg::MsgCount(ctx, conn_);
  if (!n) return Fail(trace::Trace(n.error()));
  return n;
}

Result<uint64_t> folder::GetUidNext(const Context& ctx) {
  auto n = uids::UidNext(ctx, conn_);
  if (!n) return Fail(trace::Trace(n.error()));
  return n;
}

Result<uint64_t> folder::GetUidValidity(const Context& ctx) {
  auto n = sql::UidValidity(ctx, conn_);
  if (!n) return Fail(trace::Trace(n.error()));
  return n;
}

Result<int64_t> folder::GetUsage(const Context& ctx) {
  auto n = sql::MboxUsage(ctx, conn_);
  if (!n) return Fail(trace::Trace(n.error()));
  return n;
}

Result<std::set<uint64_t>> folder::GetValidUidsByCondition(const Context& ctx, std::span<const uint64_t> list,
                                                           std::span<const uids::UidRange> ranges) {
  auto got = uids::GetValidUidsByCondition(ctx, conn_, list, ranges);
  // ErrNoCondition goes back as it came, without a trace; other failures get one.
  if (!got) return Fail(Is(got.error(), uids::ErrNoCondition) ? got.error() : trace::Trace(got.error()));
  return got;
}

// --- Subfolders ------------------------------------------------------------------------------

Result<std::vector<std::string>> folder::ListFolders(const Context&) {
  auto entries = listDir(path_);
  if (!entries) return Fail(trace::Trace(entries.error()));
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    // "cur", "new" and "tmp" drop out here because they lack the leading separator.
    if (!e.IsDir || !e.Name.starts_with(IMAPPathSep)) continue;
    std::string name = common::helpers::ReplaceAll(e.Name, "^", "/");
    // Strips all leading dots: ".a^b" has become ".a/b" by now and leaves as "a/b". For a name of
    // nothing but dots the search gives npos, and the erase empties it.
    name.erase(0, name.find_first_not_of('.'));
    out.push_back(std::move(name));
  }
  return out;
}

// Opening goes through NewFolder, so a subfolder that does not exist yet is created rather than
// reported missing. The result gets this folder's plugin root, which GetIMAPDefaultFolders needs,
// but not the inbox mark, so the inbox-only calls refuse it.
Result<std::unique_ptr<types::ImapFolder>> folder::GetFolder(const Context& ctx, std::string_view name) {
  if (auto st = checkFolderName(name); !st) return Fail(trace::Trace(st.error()));
  auto f = NewFolder(ctx, subfolderPath(name), name, domain_);
  if (!f) return Fail(trace::Trace(f.error()));
  (*f)->sdbPluginRoot_ = sdbPluginRoot_;
  return std::unique_ptr<types::ImapFolder>(std::move(*f));
}

// Creates the subfolder by opening and closing it. One that already exists is opened just the
// same, so adding it twice is no error.
Status folder::AddFolder(const Context& ctx, std::string_view name) {
  if (auto st = checkFolderName(name); !st) return Fail(trace::Trace(st.error()));
  auto f = NewFolder(ctx, subfolderPath(name), std::string(IMAPPathSep) + std::string(name), domain_);
  if (!f) return Fail(trace::Trace(f.error()));
  if (auto st = (*f)->Close(ctx); !st) return Fail(trace::Trace(st.error()));
  return {};
}

Status folder::RemoveFolder(const Context&, std::string_view name) {
  if (auto st = checkFolderName(name); !st) return Fail(trace::Trace(st.error()));
  std::error_code ec;
  // Takes the whole tree, messages included. A path that doesn't exist is no error for remove_all,
  // so removing an absent subfolder succeeds; a failure halfway can leave part of the tree behind.
  std::filesystem::remove_all(subfolderPath(name), ec);
  if (ec) {
    journal::Debug(trace::Trace(OsError("remove", subfolderPath(name), ec.value())));
    // The caller learns only that the mailbox is busy, whatever the system's reason was; that
    // reason goes to the journal.
    return Fail(common::errors::ErrImapMailboxBusy);
  }
  return {};
}

// Moves the directory and never overwrites: a target that exists makes RenameNoReplace return
// false, which is reported as EEXIST. A folder object already open under the old name keeps its
// old path_.
Status folder::RenameFolder(const Context&, std::string_view oldName, std::string_view newName) {
  if (auto st = checkFolderName(oldName); !st) return Fail(trace::Trace(st.error()));
  if (auto st = checkFolderName(newName); !st) return Fail(trace::Trace(st.error()));
  const std::string from = subfolderPath(oldName), to = subfolderPath(newName);
  auto moved = common::fsutil::RenameNoReplace(from, to);
  if (!moved) return Fail(trace::Trace(moved.error()));
  if (!*moved) return Fail(trace::Trace(OsError("rename", from + " " + to, EEXIST)));
  return {};
}

// Maps each role to its display name. It relies on sdbPluginRoot_, which GetInbox sets and
// GetFolder hands down; NewFolder alone leaves it unset.
Result<std::map<std::string, std::string>> folder::GetIMAPDefaultFolders(const Context& ctx) {
  auto names = tools::GetDefDirs(ctx, sdbPluginRoot_, domain_);
  if (!names) return Fail(trace::Trace(names.error()));
  return names;
}

// Returns the special folders that exist as subfolders here, in the order of their roles, since
// the map is sorted by key. Names are compared and returned in their encoded form, the one used on
// disk, not as display names.
Result<std::vector<std::string>> folder::GetSystemFolders(const Context& ctx) {
  auto listed = ListFolders(ctx);
  if (!listed) return Fail(trace::Trace(listed.error()));
  auto special = GetIMAPDefaultFolders(ctx);
  if (!special) return Fail(trace::Trace(special.error()));
  std::vector<std::string> out;
  for (const auto& [role, display] : *special) {
    const std::string name = common::helpers::ToImap4Utf7(display);
    if (common::helpers::StringSliceContains(*listed, name)) out.push_back(name);
  }
  return out;
}

// --- Rule file, subscriptions, counters -------------------------------------------------------

Result<std::string> folder::getRulesPath() const {
  // The rule file lies one level above path_. GetParsedRules and SaveRules both get its path here,
  // so the link check and EnsureRulesFile run before either touches the file.
  const std::string p = JoinPath(JoinPath(path_, ".."), rulesFileName);
  // Behind a symbolic link ".." means the parent of the link's target, so a linked path_ would
  // lead to some other directory's rule file.
  if (auto st = refuseLinks(path_); !st) return Fail(trace::Trace(st.error()));
  if (auto st = EnsureRulesFile(p); !st) return Fail(trace::Trace(st.error()));
  return p;
}

Result<std::vector<types::RuleStruct>> folder::GetParsedRules(const Context&) {
  auto p = getRulesPath();
  if (!p) return Fail(trace::Trace(p.error()));
  auto rules = ReadRulesFile(*p);
  if (!rules) return Fail(trace::Trace(rules.error()));
  return rules;
}

Status folder::SaveRules(const Context&, const std::vector<types::RuleStruct>& rules) {
  auto p = getRulesPath();
  if (!p) return Fail(trace::Trace(p.error()));
  if (auto st = WriteRulesFile(*p, rules); !st) return Fail(trace::Trace(st.error()));
  return {};
}

namespace {
// Guards the calls that belong to the INBOX alone. Its error is already traced, so callers return
// it unchanged instead of tracing it again.
Status needInbox(bool inbox) {
  if (!inbox) return Fail(trace::Error("not inbox"));
  return {};
}
}  // namespace

// Builds the subscription object from the INBOX's path, plugin root and domain, and hands it to
// the caller to own. The folder keeps no reference, so each call makes a new one.
Result<std::unique_ptr<types::ImapSubscription>> folder::GetSubscription(const Context& ctx) {
  if (auto st = needInbox(inbox_); !st) return Fail(st.error());
  auto sub = newSubscription(ctx, sdbPluginRoot_, path_, domain_);
  if (!sub) return Fail(sub.error());
  return std::unique_ptr<types::ImapSubscription>(std::move(*sub));
}

Status folder::ResetDailySentMsgCount(const Context& ctx) {
  if (auto st = needInbox(inbox_); !st) return st;
  // The mbox:: is required: inside the class the plain name finds this member, which hides the
  // free function of the same name. The two counter methods below need it for the same reason.
  return mbox::ResetDailySentMsgCount(ctx, path_);
}

Status folder::IncDailySentMsgCount(const Context& ctx, int64_t internalCount, int64_t externalCount) {
  if (auto st = needInbox(inbox_); !st) return st;
  return mbox::IncDailySentMsgCount(ctx, path_, internalCount, externalCount);
}

// The counters are looked up by the INBOX's path_, the same one the reset and the increment use,
// so all three work on the same figures.
Result<int64_t> folder::GetDailySentMsgCount(const Context& ctx, DailySentMsgCounter counter) {
  if (auto st = needInbox(inbox_); !st) return Fail(st.error());
  return mbox::GetDailySentMsgCount(ctx, path_, counter);
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
