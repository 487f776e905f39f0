// The open IMAP folder of a mailbox kept in the PostgreSQL storage: folder operations, cached
// figures, append, copy, expunge with the optional recovery folder, and the FETCH, SEARCH and
// STORE iterators, all run as statements through the storage's pools.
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
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

// "invalid mailbox": the mailbox is not registered in its domain's main database (or the test
// could not reach it).
extern const Error errInvalidMailBox;
// A COPY whose destination is not a folder of this storage.
extern const Error ErrForeignDestination;

// The background deletion tasks of an expunge: method and module of the task queue.
inline constexpr std::string_view kDeleteTaskMethod = "delete_messages";
inline constexpr std::string_view kDeleteTaskModule = "mailstorage";

// The background deletion tasks carry at most this many message row ids each.
inline constexpr size_t kDeleteTaskChunk = 1000;

// Queues the message row ids, in order and at most kDeleteTaskChunk per task, as background
// deletion tasks of the folder `folder` of the mailbox `email` in the active settings store, one
// task per call, so that the first failure ends it and leaves the tasks before it queued.
Status QueueDeleteTasks(const Context& ctx, std::string_view email, std::string_view folder,
                        bool moveToRecovery, std::span<const uint64_t> ids);

// One open folder of one mailbox, used by one session at a time. It holds no connection: every
// operation goes through `pools`, which must outlive it. A folder under the domain's shared root
// is served from the shared-folder table set ("sh_fol"), with the mailbox's own prefix kept for
// folder management, rules and listings of the mailbox.
class Folder final : public types::ImapFolder, public ifaces::MBox {
public:
  // Use newFolder.
  Folder(std::string sdbPluginRoot, std::string name, std::string email, std::string prefix,
         std::string domain, pool::Pool& pools);

  // Marks this object as the mailbox's INBOX object (the only one that hands out subscriptions).
  void MarkInbox();

  // types::ImapFolder
  Status AddFolder(const Context& ctx, std::string_view name) override;
  Result<std::string> AddMsg(const Context& ctx, common::message::MessageReaderWriter& rw,
                             const common::timeutil::Time& date) override;
  Status CheckAllAndMoveMsgsToRecovery(const Context& ctx) override;
  Status CheckBatchAndMoveMsgsToRecovery(const Context& ctx, std::span<const uint64_t> candidatesIds) override;
  Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) override;
  Status Close(const Context& ctx) override;
  Status CopyTo(const Context& ctx, std::string_view msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                types::ImapFolder& dstMbox, bool uid) override;
  Result<std::vector<std::string>> ExistingFlags(const Context& ctx) override;
  Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) override;
  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override;
  Result<types::ImapFetchIter> GetFetchIter(const Context& ctx, std::string_view msgSet, std::string_view query,
                                            bool uid) override;
  Result<uint64_t> GetFirstUnseenNum(const Context& ctx) override;
  Result<std::unique_ptr<types::ImapFolder>> GetFolder(const Context& ctx, std::string_view name) override;
  Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) override;
  Result<types::MsgBodystructure> GetMsgBodystructure(const Context& ctx,
                                                      const common::message::ImapMsgInfo& info) override;
  Result<std::string> GetMsgEnvelopeFields(const Context& ctx, const common::message::ImapMsgInfo& info) override;
  Result<common::timeutil::Time> GetMsgTime(const Context& ctx, const common::message::ImapMsgInfo& info) override;
  std::string GetName(const Context& ctx) override;
  Result<std::vector<types::RuleStruct>> GetParsedRules(const Context& ctx) override;
  Result<std::unique_ptr<common::message::MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context& ctx) override;
  Result<types::ImapSearchIter> GetSearchIter(const Context& ctx, std::string_view query, bool uid) override;
  Result<types::ImapStoreFlagsIter> GetStoreIter(const Context& ctx, std::string_view msgSet, std::string_view op,
                                                 std::string_view flagsS, bool uid, bool silent) override;
  Result<std::unique_ptr<types::ImapSubscription>> GetSubscription(const Context& ctx) override;
  Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) override;
  Result<uint64_t> GetUidNext(const Context& ctx) override;
  Result<uint64_t> GetUidValidity(const Context& ctx) override;
  Result<uint64_t> GetUnseenCount(const Context& ctx) override;
  Result<int64_t> GetUsage(const Context& ctx) override;
  bool IsReadOnly(const Context& ctx) override;
  bool IsRecovery(const Context& ctx) override;
  Result<std::vector<std::string>> ListFolders(const Context& ctx) override;
  Status RemoveDeletedMessages(const Context& ctx, std::span<const uint64_t> ids) override;
  Status RemoveFolder(const Context& ctx, std::string_view name) override;
  Status RenameFolder(const Context& ctx, std::string_view oldName, std::string_view newName) override;
  Status SaveRules(const Context& ctx, const std::vector<types::RuleStruct>& rules) override;
  Status SetReadOnly(const Context& ctx, bool state) override;
  bool Shared(const Context& ctx) override;

  // ifaces::MBox
  std::string Domain() const override;
  std::string Name() const override;
  std::string Prefix() const override;
  std::vector<uint64_t> Recent() const override;

private:
  friend Result<std::unique_ptr<Folder>> newFolder(const Context& ctx, std::string_view sdbPluginRoot,
                                                   std::string_view name, std::string_view email,
                                                   std::string_view prefix, std::string_view domain,
                                                   pool::Pool& pools);

  // The mailbox test: errInvalidMailBox unless the mailbox is registered.
  Status mboxTest(const Context& ctx);
  // Moves the recovery candidates (all, or those among `ids`) into the recovery folder.
  Status moveToRecovery(const Context& ctx, const std::optional<std::vector<int64_t>>& ids);
  // Whether the name lies under the domain's shared root.
  Result<bool> underSharedRoot(const Context& ctx, std::string_view name);

  std::string name_;
  std::string email_;
  std::string prefix_;
  // The mailbox's own prefix; differs from prefix_ only for a shared folder.
  std::string mboxPrefix_;
  bool inbox_ = false;
  std::string domain_;
  // Each recent UID once, in ascending order.
  std::set<uint64_t> recent_;
  uint64_t msgCount_ = 0;
  int64_t recentCheckedAt_ = 0;
  bool readOnly_ = false;
  pool::Pool* pools_;
  std::string sdbPluginRoot_;
  bool recovery_ = false;
};

// What an append stores for the message in `rw` (read from its start, its flags taken), all but
// the folder name and the date: header items, texts of the search index (none, with a DEBUG line,
// when the message cannot be read for them), ENVELOPE, BODY, BODYSTRUCTURE, size and bytes.
Result<sql::AddMsgInput> MessageItems(const Context& ctx, common::message::MessageReaderWriter& rw);

// Opens the folder `name` of the mailbox `email` (table prefix `prefix`) of `domain`: INBOX in any
// case becomes "INBOX"; a name under the shared root is served from the shared-folder set; the
// folder row is created when missing (hidden for the recovery folder). An unregistered mailbox
// fails with errInvalidMailBox.
Result<std::unique_ptr<Folder>> newFolder(const Context& ctx, std::string_view sdbPluginRoot, std::string_view name,
                                          std::string_view email, std::string_view prefix, std::string_view domain,
                                          pool::Pool& pools);

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
