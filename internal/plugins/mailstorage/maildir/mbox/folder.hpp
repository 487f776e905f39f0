// One open folder of a Maildir mailbox: a folder directory with "cur", "new" and "tmp" and its
// index, served through the IMAP folder interface. Flags live in the message file names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/sqlitedb/conn.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/cur_listing.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/file_reader_writer.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/raw_rfc822_message.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/subscription.hpp"
#include "internal/plugins/mailstorage/maildir/uids/uids.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

struct searchHeader;

// The hierarchy separator of folder names: the folder a.b is the directory ".a.b".
inline constexpr std::string_view IMAPPathSep = ".";
// The user's filter rules, in the directory above a folder directory.
inline constexpr std::string_view rulesFileName = "vesk_rules.json";

// A message record without the entry "path" of its file.
extern const Error ErrEmptyMsgPath;  // "empty message path"

// What a flag change did: how many names it removed plus added, and the names afterwards.
struct FlagChange {
  int64_t Count = 0;
  std::vector<std::string> Names;
  friend bool operator==(const FlagChange&, const FlagChange&) = default;
};

// A message file name by the general reading: the mid before the first ":", the signs the second
// element of what follows cut at ",", none without.
struct MidFlags {
  std::string Mid;
  std::string Signs;
};
MidFlags getMidFlagsFromFName(std::string_view name);

// The entry "path" of a message record's Params, the full path of its file in "cur"; null when it
// is missing or empty.
const std::string* msgPath(const common::message::ImapMsgInfo& info);
// The file name in a message path: what follows its last "/" (the whole path without one).
std::string_view msgFileName(std::string_view path);

// One open folder. Serves one caller at a time; several objects (one per connection) may have the
// same folder open, each with its own index connection. Not used after Close.
class folder final : public types::ImapFolder {
public:
  folder(std::string path, std::string name, std::string domain, common::sqlitedb::Conn conn);

  // --- types::ImapFolder --------------------------------------------------------------------
  // Opens and closes the subfolder "." + name, creating it when missing.
  Status AddFolder(const Context& ctx, std::string_view name) override;
  // Delivers the file of `rw` (from GetReaderWriterForNewMessage): index row, stored texts, times
  // set to `date`, fsync, rename into "cur" under "<mid>:2,<signs>" with the signs of rw's flags in
  // their order. A failure before the file is in "cur" removes the row again; the file then stays
  // in "tmp" for its owner. Returns the new mid. No quota test.
  Result<std::string> AddMsg(const Context& ctx, common::message::MessageReaderWriter& rw,
                             const common::timeutil::Time& date) override;
  Status CheckAllAndMoveMsgsToRecovery(const Context&) override { return {}; }
  Status CheckBatchAndMoveMsgsToRecovery(const Context&, std::span<const uint64_t>) override { return {}; }
  // When the index's message count changed since the last look, every file of "cur" and "new"
  // modified in a later second than the opening joins the recent set; when not, the set is emptied
  // unless keepRecent. Returns the size of the set.
  Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) override;
  Status Close(const Context& ctx) override;
  // Copies the messages of the set with their flags and internal dates into dstMbox under the
  // quota (KiB; see ImapFolder). A copy that fails part-way removes the copies it made before
  // answering the error: "user quota exceeded", "mailbox. os error" (cause in a DEBUG line) or the
  // traced cause.
  Status CopyTo(const Context& ctx, std::string_view msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                ImapFolder& dstMbox, bool uid) override;
  Result<std::vector<std::string>> ExistingFlags(const Context& ctx) override;
  // Removes the files of "cur" whose names carry the sign of \Deleted with their index rows, and
  // returns the sequence numbers (before the removal, ascending) of those that had rows.
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) override;
  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override;
  // FETCH of the items of `query` over the set: \Seen stored before a message's items are
  // answered, the UID first in UID mode, each message file read once.
  Result<types::ImapFetchIter> GetFetchIter(const Context& ctx, std::string_view msgSet, std::string_view query,
                                            bool uid) override;
  // The smallest sequence number among the indexed messages whose file lacks \Seen; 0 for none.
  Result<uint64_t> GetFirstUnseenNum(const Context& ctx) override;
  // Opens the subfolder "." + name (created when missing); it inherits the settings root.
  Result<std::unique_ptr<ImapFolder>> GetFolder(const Context& ctx, std::string_view name) override;
  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) override;
  Result<types::MsgBodystructure> GetMsgBodystructure(const Context& ctx, const common::message::ImapMsgInfo& info) override;
  Result<std::string> GetMsgEnvelopeFields(const Context& ctx, const common::message::ImapMsgInfo& info) override;
  // The local time of the Unix seconds that start the record's mid.
  Result<common::timeutil::Time> GetMsgTime(const Context& ctx, const common::message::ImapMsgInfo& info) override;
  std::string GetName(const Context&) override { return name_; }
  Result<std::vector<types::RuleStruct>> GetParsedRules(const Context& ctx) override;
  // A new file in "tmp" named by 32 hexadecimal digits; "can't get temp RW" when it cannot be made.
  Result<std::unique_ptr<common::message::MessageReaderWriter>> GetReaderWriterForNewMessage(const Context& ctx) override;
  // Parses the criteria (unknown keywords are looked up, never added) and prepares the walk over
  // "1:*"; the iterator opens a message file only when the criteria need its content.
  Result<types::ImapSearchIter> GetSearchIter(const Context& ctx, std::string_view query, bool uid) override;
  // "invalid op: <op>" for an op other than "", "+" and "-", before anything is read.
  Result<types::ImapStoreFlagsIter> GetStoreIter(const Context& ctx, std::string_view msgSet, std::string_view op,
                                                 std::string_view flagsS, bool uid, bool silent) override;
  // The INBOX only; "not inbox" elsewhere.
  Result<std::unique_ptr<types::ImapSubscription>> GetSubscription(const Context& ctx) override;
  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) override;
  Result<uint64_t> GetUidNext(const Context& ctx) override;
  Result<uint64_t> GetUidValidity(const Context& ctx) override;
  Result<uint64_t> GetUnseenCount(const Context& ctx) override;
  Result<int64_t> GetUsage(const Context& ctx) override;
  bool IsReadOnly(const Context&) override { return readOnly_; }
  bool IsRecovery(const Context&) override { return false; }
  // The subfolders: directories beginning with "." in name order, "^" shown as "/", the leading
  // dots taken off.
  Result<std::vector<std::string>> ListFolders(const Context& ctx) override;
  Status RemoveDeletedMessages(const Context&, std::span<const uint64_t>) override { return {}; }
  // Removes the subfolder's directory with everything in it; a missing one is no failure. Any
  // failure is the plain "mailbox busy", its cause in a DEBUG line.
  Status RemoveFolder(const Context& ctx, std::string_view name) override;
  // Renames that one directory (its subfolders keep their names); an existing target is refused.
  Status RenameFolder(const Context& ctx, std::string_view oldName, std::string_view newName) override;
  Status SaveRules(const Context& ctx, const std::vector<types::RuleStruct>& rules) override;
  Status SetReadOnly(const Context&, bool state) override {
    readOnly_ = state;
    return {};
  }
  bool Shared(const Context&) override { return false; }

  // --- Outside the interface ----------------------------------------------------------------
  // Files of "cur" whose names carry the sign of \Deleted (counting reading, which may rename).
  Result<uint64_t> GetDeletedCount(const Context& ctx);
  // The record's file opened read-write (never created) with its flag names set.
  Result<std::unique_ptr<fileReaderWriter>> GetMsgReaderWriter(const Context& ctx, const common::message::ImapMsgInfo& info);
  // The record's message view; none (a DEBUG line for a failure) when it cannot be opened or read.
  std::unique_ptr<rawRfc822message> GetFetchImapMessage(const Context& ctx, const common::message::ImapMsgInfo& info);
  // The record's message view, or the failure.
  Result<std::unique_ptr<rawRfc822message>> GetSearchImapMessage(const Context& ctx, const common::message::ImapMsgInfo& info);
  // The header block of the record's file, opened as GetSearchImapMessage opens it and read as its
  // view reads the header, then closed (the closing's status kept); the view's failures.
  Result<searchHeader> GetSearchImapHeader(const Context& ctx, const common::message::ImapMsgInfo& info);
  Result<std::set<uint64_t>> GetValidUidsByCondition(const Context& ctx, std::span<const uint64_t> list,
                                                     std::span<const uids::UidRange> ranges);
  // The mailbox's daily sent-message counters; the INBOX only ("not inbox" elsewhere).
  Status ResetDailySentMsgCount(const Context& ctx);
  Status IncDailySentMsgCount(const Context& ctx, int64_t internalCount, int64_t externalCount);
  Result<int64_t> GetDailySentMsgCount(const Context& ctx, DailySentMsgCounter counter);

  // Flags of a message record (its Params "path" names the file in "cur"). Names are normalised
  // to the spelling the folder stored first; empty names are dropped. The file is renamed only
  // when the set of names changes, to "<mid>:2,<signs sorted>", and "path" follows it.
  Result<std::vector<std::string>> getMsgFlagNames(const Context& ctx, const common::message::ImapMsgInfo& info);
  Result<FlagChange> setMsgFlagNames(const Context& ctx, common::message::ImapMsgInfo& info,
                                     const std::vector<std::string>& names);
  Result<FlagChange> addFlagNamesToMsg(const Context& ctx, common::message::ImapMsgInfo& info,
                                       const std::vector<std::string>& names);
  Result<FlagChange> delFlagNamesFromMsg(const Context& ctx, common::message::ImapMsgInfo& info,
                                         const std::vector<std::string>& names);
  // The signs of the names in their order, duplicates kept; a name whose sign cannot be had is
  // passed over with a DEBUG line.
  std::string flagNamesToSigns(const Context& ctx, const std::vector<std::string>& names);
  // The name the folder stores for the flag's sign (taking a new sign for a new name).
  Result<std::string> flagNormalName(const Context& ctx, std::string_view name);

  // The three changes on names normalised beforehand (normalFlagNames), so that a STORE
  // normalises its names once for all its messages.
  enum class FlagOp { Set, Add, Del };
  std::vector<std::string> normalFlagNames(const Context& ctx, const std::vector<std::string>& names);
  Result<FlagChange> changeFlags(const Context& ctx, common::message::ImapMsgInfo& info, FlagOp op,
                                 const std::vector<std::string>& names);

  // Brings the sequence-number map up to date; an empty index is repaired from "cur" first.
  Status validateNumUidCache(const Context& ctx);
  // Indexes the files of "cur" in byte order of their names (used while the index holds no row).
  Status Repair(const Context& ctx);
  // Makes the index agree with "cur" when the mids of the rows and of the message files differ (a
  // delivery cut short, files moved in from "new"): rows without a file are removed, each with a
  // DEBUG line, and files without a row indexed. Works under the index's write lock, so a
  // delivery of another connection is seen either whole or not at all.
  Status reconcileIndex(const Context& ctx);

  // The listing of "cur": the kept one while the directory has not changed (curListing).
  std::shared_ptr<const curSnapshot> listCur() const { return curListing_.Get(curDir()); }

  const std::string& Path() const { return path_; }
  common::sqlitedb::Conn& Index() { return conn_; }
  bool IsInbox() const { return inbox_; }

private:
  friend Result<std::unique_ptr<folder>> NewFolder(const Context&, std::string_view, std::string_view,
                                                   std::string_view);
  friend Result<std::unique_ptr<folder>> GetInbox(const Context&, std::string_view, std::string_view,
                                                  std::string_view);

  std::string curDir() const;
  std::string subfolderPath(std::string_view name) const;
  Result<std::string> getRulesPath() const;
  // Build the texts of the message file at `path` and store them under `uid`; the texts built.
  Result<types::MsgBodystructure> addMsgBodystructures(const Context& ctx, uint64_t uid, const std::string& path);
  Result<std::string> addMsgEnvelopeFields(const Context& ctx, uint64_t uid, const std::string& path);
  // A message file read once at delivery: its bare LFs (each counts one CR more in the answered
  // size), and the message parsed from its bytes (or the parser's error).
  struct parsedFile {
    int64_t bareLf = 0;
    Result<common::rawmessage::RawEntity> entity;
  };
  static std::optional<parsedFile> readParsedFile(const Context& ctx, const std::string& path);
  // Both texts of a delivered message from its one parse, stored under `uid`; without `parsed`,
  // each by its own reading (addMsgBodystructures, addMsgEnvelopeFields).
  Status addMsgTexts(const Context& ctx, uint64_t uid, const std::string& path, std::optional<parsedFile>& parsed);
  // The sequence numbers of the indexed messages by mid, from the validated map.
  Result<std::map<std::string, uint64_t>> numsByMid(const Context& ctx);
  // Walks "cur" by the counting reading, handing each file's mid and signs (none: not counted).
  Status walkCounting(const Context& ctx,
                      const std::function<void(const std::string& mid, const std::optional<std::string>& signs)>& fn);
  // Removes the messages delivered under these mids (files and rows): the undoing of a copy.
  void removeDelivered(const Context& ctx, const std::set<std::string>& mids);
  friend class folderCopy;

  bool inbox_ = false;
  std::string name_;
  std::string domain_;
  std::string path_;
  std::set<std::string> recent_;
  uint64_t msgCount_ = 0;
  int64_t recentCheckedAt_ = 0;
  bool readOnly_ = false;
  common::sqlitedb::Conn conn_;
  bool closed_ = false;
  std::string sdbPluginRoot_;
  // Used by the folder's one caller at a time, from const walks too.
  mutable curListing curListing_;
};

// Opens the folder directory `path` (its "cur", "new" and "tmp" made with mode 0750 when missing;
// files of "new" moved into "cur" unless a file of that name is there already), its index, and
// validates the sequence-number map. `name` is kept with "/" as "^".
Result<std::unique_ptr<folder>> NewFolder(const Context& ctx, std::string_view path, std::string_view name,
                                          std::string_view domain);

// Opens the INBOX of the directory `inboxDir`, after opening and closing the domain's five special
// folders (read under the plug-in's settings `root`), which creates those that are missing.
Result<std::unique_ptr<folder>> GetInbox(const Context& ctx, std::string_view root, std::string_view inboxDir,
                                         std::string_view domain);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
