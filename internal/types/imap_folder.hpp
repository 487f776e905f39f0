// An open IMAP folder of a mail storage, the folder subscriptions of a mailbox, and the push
// iterators that deliver FETCH, SEARCH and STORE results.
//
// Folder names are IMAP mailbox names in modified UTF-7; a message set (msgSet) is an IMAP
// sequence set, read as UIDs when `uid` is true. Errors are traced unless a shared error value is
// named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_msg_info.hpp"
#include "internal/common/message/message_reader_writer.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/types/rules.hpp"
#include "internal/types/storage.hpp"

namespace vesk::types {

// One FETCH result: the message's sequence number and its data items' response texts joined by
// single spaces, without the untagged-response frame.
struct FetchIterValue {
  uint64_t Num = 0;
  std::string Res;

  friend bool operator==(const FetchIterValue&, const FetchIterValue&) = default;
};

// One STORE result: "FLAGS (%s)", or "UID %d FLAGS (%s)" in UID mode; empty when there is
// nothing to report (silent mode, or nothing changed).
struct StoreIterValue {
  uint64_t Num = 0;
  std::string Res;

  friend bool operator==(const StoreIterValue&, const StoreIterValue&) = default;
};

// Push iterators: the iterator calls its consumer once per result, in message order, on the
// caller's thread; the consumer returns true for more and false to stop, after which it is not
// called again. An error is handed over in place of a value (a null value or empty batch and the
// error), and the iterator ends after it. An iterator runs while its folder is open.
using ImapFetchConsumer = std::function<bool(const FetchIterValue* value, const Error& err)>;
using ImapFetchIter = std::function<void(const ImapFetchConsumer& consumer)>;

using ImapStoreConsumer = std::function<bool(const StoreIterValue* value, const Error& err)>;
using ImapStoreFlagsIter = std::function<void(const ImapStoreConsumer& consumer)>;

// SEARCH results come in batches of at most SearchBatchSize numbers: sequence numbers, or UIDs in
// UID mode; 0 stands for a message that did not match and is skipped. A batch is valid only
// during the consumer's call.
inline constexpr size_t SearchBatchSize = 4000;
using ImapSearchConsumer = std::function<bool(std::span<const uint64_t> batch, const Error& err)>;
using ImapSearchIter = std::function<void(const ImapSearchConsumer& consumer)>;

// Hands a SEARCH consumer its numbers in batches: a full batch as soon as it fills, the rest on
// Flush, reusing one buffer.
class SearchBatcher {
public:
  explicit SearchBatcher(const ImapSearchConsumer& consumer) : consumer_(consumer) {}

  // Adds a number; false once the consumer has asked to stop.
  bool Add(uint64_t num);
  // Hands over the numbers not yet handed over; false once the consumer has asked to stop.
  bool Flush();

private:
  const ImapSearchConsumer& consumer_;
  std::vector<uint64_t> batch_;
  bool stopped_ = false;
};

class ImapSubscription;

// The stored BODY and BODYSTRUCTURE responses of a message, the non-extended form first.
struct MsgBodystructure {
  std::string Body;
  std::string Bodystructure;
};

// One open folder of one mailbox, obtained from the storage's GetInbox or from GetFolder of
// another folder object of the same mailbox. The read-only mark and the set of recent messages
// belong to the folder object, not to the folder.
class ImapFolder {
public:
  virtual ~ImapFolder() = default;

  // Creates a folder of the same mailbox; an existing folder is no error.
  virtual Status AddFolder(const Context& ctx, std::string_view name) = 0;
  // Stores the message held by `rw` (from GetReaderWriterForNewMessage of a folder of the same
  // storage), read from its start, with its flags and the internal date. Returns the storage's
  // identifier of the new message, which may be empty.
  virtual Result<std::string> AddMsg(const Context& ctx, common::message::MessageReaderWriter& rw,
                                     const common::timeutil::Time& date) = 0;
  // Moves every message marked for deletion into the recovery folder; a storage without one does
  // nothing.
  virtual Status CheckAllAndMoveMsgsToRecovery(const Context& ctx) = 0;
  // The same for the given messages only.
  virtual Status CheckBatchAndMoveMsgsToRecovery(const Context& ctx,
                                                 std::span<const uint64_t> candidatesIds) = 0;
  // Refreshes the set of recent messages: when the message count changed since the last call,
  // the messages that arrived since the last check join it; when not, it is emptied unless
  // keepRecent. Returns the size of the set.
  virtual Result<uint64_t> CheckRecent(const Context& ctx, bool keepRecent) = 0;
  // Releases what the folder object holds; the object is not used afterwards.
  virtual Status Close(const Context& ctx) = 0;
  // Copies the messages of the set, with flags and internal dates, into dstMbox through its
  // GetReaderWriterForNewMessage and AddMsg. uQuota is the user's quota in KiB (below 1: no
  // limit), usage the current usage in KiB, trashQuota the extra KiB allowed when dstMbox is the
  // domain's trash folder; a copy the quota forbids fails with "user quota exceeded".
  virtual Status CopyTo(const Context& ctx, std::string_view msgSet, int64_t uQuota, int64_t usage,
                        int64_t trashQuota, ImapFolder& dstMbox, bool uid) = 0;
  // The flag names known to the folder's mailbox or folder.
  virtual Result<std::vector<std::string>> ExistingFlags(const Context& ctx) = 0;
  // Removes the messages marked \Deleted and returns the sequence numbers they had.
  virtual Result<std::vector<uint64_t>> ExpungeReturnNums(const Context& ctx) = 0;
  virtual Result<uint64_t> GetCurrentMsgCount(const Context& ctx) = 0;
  // Prepares a FETCH of the item list `query`; a list or set that cannot be parsed fails here.
  virtual Result<ImapFetchIter> GetFetchIter(const Context& ctx, std::string_view msgSet,
                                             std::string_view query, bool uid) = 0;
  // Sequence number of the first message without \Seen; 0 when every message is seen.
  virtual Result<uint64_t> GetFirstUnseenNum(const Context& ctx) = 0;
  // Opens another folder of the same mailbox; a shared folder the user may not open fails with
  // "mailbox does not exists".
  virtual Result<std::unique_ptr<ImapFolder>> GetFolder(const Context& ctx,
                                                        std::string_view name) = 0;
  // The domain's default folder names under "Archive", "Drafts", "Junk", "Sent" and "Trash".
  virtual Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context& ctx) = 0;
  virtual Result<MsgBodystructure> GetMsgBodystructure(const Context& ctx,
                                                       const common::message::ImapMsgInfo& info) = 0;
  // The message's stored ENVELOPE response.
  virtual Result<std::string> GetMsgEnvelopeFields(const Context& ctx, const common::message::ImapMsgInfo& info) = 0;
  // The message's internal date.
  virtual Result<common::timeutil::Time> GetMsgTime(const Context& ctx,
                                                    const common::message::ImapMsgInfo& info) = 0;
  virtual std::string GetName(const Context& ctx) = 0;
  // The mailbox's filter rules.
  virtual Result<std::vector<RuleStruct>> GetParsedRules(const Context& ctx) = 0;
  // An empty reader-writer for a new message; failure is "can't get temp RW".
  virtual Result<std::unique_ptr<common::message::MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context& ctx) = 0;
  // Prepares a SEARCH over the whole folder with the criteria as the client wrote them.
  virtual Result<ImapSearchIter> GetSearchIter(const Context& ctx, std::string_view query,
                                               bool uid) = 0;
  // Prepares a STORE of the flags in flagsS (names separated by single spaces): op "" replaces
  // the flags, "+" adds and "-" removes them; silent asks for no flag responses.
  virtual Result<ImapStoreFlagsIter> GetStoreIter(const Context& ctx, std::string_view msgSet,
                                                  std::string_view op, std::string_view flagsS,
                                                  bool uid, bool silent) = 0;
  // The subscriptions of the mailbox; only the INBOX folder object gives them.
  virtual Result<std::unique_ptr<ImapSubscription>> GetSubscription(const Context& ctx) = 0;
  // The default folders that exist in the mailbox, by modified UTF-7 name; "INBOX" may come first.
  virtual Result<std::vector<std::string>> GetSystemFolders(const Context& ctx) = 0;
  virtual Result<uint64_t> GetUidNext(const Context& ctx) = 0;
  virtual Result<uint64_t> GetUidValidity(const Context& ctx) = 0;
  // The number of messages without \Seen.
  virtual Result<uint64_t> GetUnseenCount(const Context& ctx) = 0;
  // The size of the folder's messages in bytes.
  virtual Result<int64_t> GetUsage(const Context& ctx) = 0;
  // As last set by SetReadOnly; false for a new folder object.
  virtual bool IsReadOnly(const Context& ctx) = 0;
  virtual bool IsRecovery(const Context& ctx) = 0;
  // The names of the mailbox's folders other than INBOX, shared folders included where the
  // storage has them.
  virtual Result<std::vector<std::string>> ListFolders(const Context& ctx) = 0;
  // Removes the given messages for good; a storage that removes them during ExpungeReturnNums
  // does nothing here.
  virtual Status RemoveDeletedMessages(const Context& ctx, std::span<const uint64_t> ids) = 0;
  virtual Status RemoveFolder(const Context& ctx, std::string_view name) = 0;
  virtual Status RenameFolder(const Context& ctx, std::string_view oldName,
                              std::string_view newName) = 0;
  // Replaces the mailbox's filter rules.
  virtual Status SaveRules(const Context& ctx, const std::vector<RuleStruct>& rules) = 0;
  // Marks this folder object read-only (as for EXAMINE) or writable; never fails.
  virtual Status SetReadOnly(const Context& ctx, bool state) = 0;
  virtual bool Shared(const Context& ctx) = 0;
};

// The subscribed folder names of one mailbox.
class ImapSubscription {
public:
  virtual ~ImapSubscription() = default;

  virtual Status Close(const Context& ctx) = 0;
  virtual Status Subscribe(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<std::string>> Subscribed(const Context& ctx) = 0;
  virtual Status Unsubscribe(const Context& ctx, std::string_view name) = 0;
};

}  // namespace vesk::types
