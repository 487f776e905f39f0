/*
 * Opens mail folders kept in PostgreSQL and carries out the IMAP operations on them. newFolder
 * turns a name into a table prefix and a stored name and adds the folder; later calls on the
 * object work from these. prefix_ selects the tables that hold the folder's messages, mboxPrefix_
 * the user's own mailbox, and the two differ in a shared folder. An append goes through
 * MessageItems, which derives what is stored beside the raw bytes. An expunge either finishes
 * within the call or marks the messages and queues tasks, whose handler copies to recovery first
 * and removes afterwards.
 */
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"

#include <cctype>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/common/errors/errors.hpp"
#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/text_parts.hpp"
#include "internal/plugins/mailstorage/imap/seqset/seqset.hpp"
#include "internal/plugins/mailstorage/imap/store_flags.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/iterators.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/copy.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/recovery.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/rules.hpp"
#include "internal/plugins/mailstorage/pgsql2/subscription/subscription.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/types/jobs.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sharing/sharing.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailboxes.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/uids.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;
namespace seqset = imap::seqset;

// Both mboxTest and AddMsg answer with this error, so a caller sees one error for an unusable
// mailbox whichever way it was noticed.
const Error errInvalidMailBox = NewError("invalid mailbox");
// CopyTo copies between table sets inside the database and needs the destination's prefix, which
// only a Folder of this storage has.
const Error ErrForeignDestination = NewError("copy destination is not a folder of the PostgreSQL storage");

namespace {

// The caller's message buffer lent to a message view, which closes what it reads from: closing
// the loan leaves the buffer open for the next view.
class borrowedRW final : public common::message::MessageReaderWriter {
public:
  // Keeps a reference, so the buffer must outlive the view. Reads and seeks go straight through,
  // so the loan and the caller share one read position.
  explicit borrowedRW(common::message::MessageReaderWriter& rw) : rw_(rw) {}
  Status Close() override { return {}; }
  // Ending the buffer is left to its owner, as with Close.
  Status Destroy() override { return {}; }
  std::string FileName() const override { return rw_.FileName(); }
  std::vector<std::string> GetFlags() const override { return rw_.GetFlags(); }
  std::string Name() const override { return rw_.Name(); }
  common::message::ParamMap& Params() override { return rw_.Params(); }
  Status ReOpen() override { return rw_.ReOpen(); }
  Result<size_t> Read(std::span<char> dst) override { return rw_.Read(dst); }
  Result<std::string> ReadAll() override { return rw_.ReadAll(); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return rw_.Seek(offset, whence); }
  void SetFlags(std::vector<std::string> flags) override { rw_.SetFlags(std::move(flags)); }
  Result<int64_t> Size() override { return rw_.Size(); }
  Status Sync() override { return rw_.Sync(); }
  Result<size_t> Write(std::string_view src) override { return rw_.Write(src); }

private:
  common::message::MessageReaderWriter& rw_;
};

}  // namespace

// Both prefixes start out equal; newFolder changes prefix_ alone when the folder is shared.
// Members are initialised in the order they are declared, so prefix_ must stay declared before
// mboxPrefix_, which takes the string by move. The pools are kept by pointer and must outlive the
// folder.
Folder::Folder(std::string sdbPluginRoot, std::string name, std::string email, std::string prefix,
               std::string domain, pool::Pool& pools)
    : name_(std::move(name)),
      email_(std::move(email)),
      prefix_(prefix),
      mboxPrefix_(std::move(prefix)),
      domain_(std::move(domain)),
      pools_(&pools),
      sdbPluginRoot_(std::move(sdbPluginRoot)) {}

// newFolder does not set this, even for the name INBOX. Whoever opens the inbox must call it, or
// GetSubscription refuses.
void Folder::MarkInbox() { inbox_ = true; }

// Opening a folder also adds it, so a caller that must not create one, or must check access, does
// so beforehand. AddFolder and GetFolder run mboxTest first for the same reason.
Result<std::unique_ptr<Folder>> newFolder(const Context& ctx, std::string_view sdbPluginRoot, std::string_view name,
                                          std::string_view email, std::string_view prefix, std::string_view domain,
                                          pool::Pool& pools) {
  auto recoveryName = tools::GetRecoveryName(ctx, sdbPluginRoot, domain);
  if (!recoveryName) return Fail(trace::Trace(recoveryName.error()));
  auto f = std::make_unique<Folder>(std::string(sdbPluginRoot), std::string(name), std::string(email),
                                    std::string(prefix), std::string(domain), pools);
  // Compared with the name as it was passed in, before the stored name is worked out, and with
  // case respected.
  f->recovery_ = name == *recoveryName;
  // IMAP treats INBOX without regard to case: "inbox" and "Inbox" both open the folder stored as
  // INBOX, while other names keep their case. The cast to unsigned char is needed because toupper
  // is undefined for negative values.
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "INBOX") {
    f->name_ = "INBOX";
  } else {
    auto shared = sharing::NameIsSharedSubfolder(ctx, sdbPluginRoot, domain, name);
    if (!shared) return Fail(trace::Trace(shared.error()));
    // The second value is the name without the shared root, so with the root in front of it Sales
    // is stored as plain Sales among the shared tables.
    if (shared->first) {
      f->name_ = std::move(shared->second);
      f->prefix_ = std::string(migrate::kSharedFolderPrefix);
    }
  }
  if (auto st = sql::AddFolder(ctx, pools, domain, f->prefix_, f->name_, f->recovery_); !st) {
    return Fail(trace::Trace(st.error()));
  }
  // The count and the time taken here are the baseline for CheckRecent, so messages already in the
  // folder do not set off a search for recent ones.
  auto count = f->GetCurrentMsgCount(ctx);
  if (!count) return Fail(trace::Trace(count.error()));
  f->msgCount_ = *count;
  f->recentCheckedAt_ = common::timeutil::Time::Now().Unix();
  return f;
}

// Asks by the user's address, not by prefix_, so a shared folder is tested through the mailbox of
// the user who opened it.
Status Folder::mboxTest(const Context& ctx) {
  if (!sql::MboxExists(ctx, *pools_, domain_, email_)) return Fail(trace::Trace(errInvalidMailBox));
  return {};
}

// Copies only; the originals stay until sql::ExpungeFolder or RemoveDeletedMessages takes them
// away, so this has to run first. Without ids the whole folder is considered, with ids only those
// messages.
Status Folder::moveToRecovery(const Context& ctx, const std::optional<std::vector<int64_t>>& ids) {
  auto candidates = sql::RecoveryCandidates(ctx, *pools_, domain_, prefix_, name_, ids);
  if (!candidates) return Fail(trace::Trace(candidates.error()));
  // Returning here also avoids adding a recovery folder that would have nothing to hold.
  if (candidates->empty()) return {};
  const std::string set = seqset::IDs2Set(*candidates);
  auto recoveryName = tools::GetRecoveryName(ctx, sdbPluginRoot_, domain_);
  if (!recoveryName) return Fail(trace::Trace(recoveryName.error()));
  // The recovery folder of this folder's table set: a shared folder keeps its messages among the
  // shared folders.
  auto recovery = newFolder(ctx, sdbPluginRoot_, *recoveryName, email_, prefix_, domain_, *pools_);
  if (!recovery) return Fail(trace::Trace(recovery.error()));
  // The set is made of UIDs, hence the final true. The zeros take the place of the usage and
  // quotas that a user's own COPY passes.
  if (auto st = CopyTo(ctx, set, 0, 0, 0, **recovery, true); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// AddFolder, RemoveFolder and RenameFolder use this to leave names in the shared tree alone.
Result<bool> Folder::underSharedRoot(const Context& ctx, std::string_view name) {
  auto shared = sharing::NameIsSharedSubfolder(ctx, sdbPluginRoot_, domain_, name);
  if (!shared) return Fail(trace::Trace(shared.error()));
  return shared->first;
}

// A name under the shared root is answered with success and nothing is created. Otherwise
// newFolder does the adding and the opened object is dropped. It gets mboxPrefix_, so a call made
// on a shared folder still adds to the user's own mailbox.
Status Folder::AddFolder(const Context& ctx, std::string_view name) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto shared = underSharedRoot(ctx, name);
  if (!shared) return Fail(trace::Trace(shared.error()));
  if (*shared) return {};
  auto f = newFolder(ctx, sdbPluginRoot_, name, email_, mboxPrefix_, domain_, *pools_);
  if (!f) return Fail(trace::Trace(f.error()));
  return {};
}

// Fills in everything but folderName and dateTs, which AddMsg sets. The message is gone through
// several times, for the header items, the search texts, the structures and the raw bytes, so the
// buffer must allow seeking. It is left at its end.
Result<sql::AddMsgInput> MessageItems(const Context& ctx, common::message::MessageReaderWriter& rw) {
  sql::AddMsgInput in;
  in.flags = rw.GetFlags();
  // The buffer may stand at its end after being written, so reading starts with a rewind.
  if (auto pos = rw.Seek(0, common::message::SeekStart); !pos) return Fail(trace::Trace(pos.error()));

  // The header items of every entity.
  auto headersView = imap_tools::GetRawImapMessage(ctx, std::make_unique<borrowedRW>(rw));
  if (!headersView) return Fail(trace::Trace(headersView.error()));
  for (auto& part : imap_tools::GetPartsHeaders(ctx, **headersView)) {
    // The part's path is stored with each item, so equal header names from different entities of
    // one message can be told apart.
    for (auto& item : part.Items) {
      in.headerItems.push_back(sql::HeaderItem{part.Path, std::move(item.Name), std::move(item.RawValue),
                                               std::move(item.DecodedValue)});
    }
  }
  // The texts of the search index; a message whose texts cannot be read is stored without them.
  if (auto textView = imap_tools::GetRawImapMessage(ctx, std::make_unique<borrowedRW>(rw)); !textView) {
    common::journal::Debug(trace::Trace(textView.error()));
  } else {
    in.textParts = common::util::MsgDecodedTextParts(ctx, **textView);
  }
  // ENVELOPE from the header, then BODY and BODYSTRUCTURE in one reading of the body.
  if (auto pos = rw.Seek(0, common::message::SeekStart); !pos) return Fail(trace::Trace(pos.error()));
  auto parsed = common::rawmessage::Read(common::rawmessage::MessageReader(rw));
  if (!parsed) return Fail(trace::Trace(parsed.error()));
  const imap::StructureOptions utf8{.toUtf8 = true};
  in.envelope = imap::EnvelopeFields(parsed->header, utf8);
  auto [body, bodyStructure] = imap::BodyAndBodystructure(*parsed, utf8);
  in.bodyStruct = std::move(body);
  in.bodyStructExt = std::move(bodyStructure);

  auto size = rw.Size();
  if (!size) return Fail(trace::Trace(size.error()));
  if (auto pos = rw.Seek(0, common::message::SeekStart); !pos) return Fail(trace::Trace(pos.error()));
  // The text is needed for the size as well as for storage. For example "a\nb\r\n" has 5 bytes and
  // one bare LF, so in.size becomes 6 while in.body keeps the 5 bytes.
  auto bytes = rw.ReadAll();
  if (!bytes) return Fail(trace::Trace(bytes.error()));
  // The size of the form FETCH answers, in which every bare LF is CRLF; the bytes are stored as
  // they came.
  in.size = *size + static_cast<int64_t>(imap::BareLfCount(*bytes));
  in.body = std::move(*bytes);
  return in;
}

// Returns an empty string on success; the id that sql::AddMsg gives is not passed on. The date is
// reduced to Unix seconds, so its offset is not kept, and GetMsgTime puts a local one back.
Result<std::string> Folder::AddMsg(const Context& ctx, common::message::MessageReaderWriter& rw,
                                   const common::timeutil::Time& date) {
  // A flag that FETCH could not answer inside its flag list is refused before anything is written.
  if (auto st = imap::CheckFlagNames(rw.GetFlags()); !st) return Fail(trace::Trace(st.error()));
  auto in = MessageItems(ctx, rw);
  if (!in) return Fail(trace::Trace(in.error()));
  in->folderName = name_;
  in->dateTs = date.Unix();
  // The mailbox test (mboxTest) goes with the append's own round trips.
  if (auto id = sql::AddMsg(ctx, *pools_, domain_, prefix_, *in, email_); !id) {
    // Translated so that callers get the same error that mboxTest would have given.
    if (Is(id.error(), sql::ErrMboxNotRegistered)) return Fail(trace::Trace(errInvalidMailBox));
    return Fail(trace::Trace(id.error()));
  }
  return std::string();
}

Status Folder::CheckAllAndMoveMsgsToRecovery(const Context& ctx) { return moveToRecovery(ctx, std::nullopt); }

// An empty list stays a list here and does not turn into nullopt, which would take in the whole
// folder.
Status Folder::CheckBatchAndMoveMsgsToRecovery(const Context& ctx, std::span<const uint64_t> candidatesIds) {
  return moveToRecovery(ctx, std::vector<int64_t>(candidatesIds.begin(), candidatesIds.end()));
}

// Compares the count with the one seen last. Opened with 5 messages, the folder has 7 after two
// arrive: their UIDs join the set and the answer is 2. If the next call still finds 7 and
// keepRecent is false, the set is emptied and the answer is 0.
Result<uint64_t> Folder::CheckRecent(const Context& ctx, bool keepRecent) {
  auto count = GetCurrentMsgCount(ctx);
  if (!count) return Fail(trace::Trace(count.error()));
  // Tests for a difference, not for growth, so an expunge also leads to the query.
  if (*count != msgCount_) {
    auto uids = sql::GetRecentUIDs(ctx, *pools_, domain_, prefix_, name_, recentCheckedAt_);
    if (!uids) return Fail(trace::Trace(uids.error()));
    // A set: a message stays recent once, however often the count changes.
    recent_.insert(uids->begin(), uids->end());
  } else if (!keepRecent) {
    recent_.clear();
  }
  msgCount_ = *count;
  return recent_.size();
}

// Nothing to release: the folder holds plain values and a pointer to pools it does not own.
Status Folder::Close(const Context&) { return {}; }

// Turns the message set into an SQL condition with its arguments and leaves the copying to one
// call in the database. A set that selects nothing is a success.
Status Folder::CopyTo(const Context& ctx, std::string_view msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                      types::ImapFolder& dstMbox, bool uid) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  // Must come before the condition generator, which builds SQL from the set.
  if (auto st = seqset::Validate(msgSet); !st) return Fail(trace::Trace(st.error()));
  const std::string dstName = dstMbox.GetName(ctx);
  uint64_t maxNum = 0;
  // An upper bound is needed for open sets such as "5:*". For UIDs it is the one before the next
  // to be given out, for sequence numbers it is the message count.
  if (uid) {
    auto next = sql::GetUidNext(ctx, *pools_, domain_, prefix_, name_);
    if (!next) return Fail(trace::Trace(next.error()));
    // With a next UID of 8 the bound is 7. A zero stays zero, since subtracting from it would wrap
    // the unsigned value round.
    maxNum = *next > 0 ? *next - 1 : 0;
  } else {
    auto count = sql::GetMsgCount(ctx, *pools_, domain_, prefix_, name_);
    if (!count) return Fail(trace::Trace(count.error()));
    maxNum = *count;
  }
  const auto gen = seqset::NewConditionGenerator(ctx, msgSet, maxNum, uid);
  auto dirs = GetIMAPDefaultFolders(ctx);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  // Placeholder $1 is the source folder's name.
  const std::string cond = gen.PgCondition("m", 2);
  if (cond == seqset::EmptyCondition) {
    common::journal::Debug(fmt::format(
        "IMAP COPY. Condition list is empty. MAILBOX: {} SRC_FOLDER: {}, UID: {},  SET: {}", email_,
        common::helpers::FromImap4Utf7(name_), uid, msgSet));
    return {};
  }
  // The interface allows folders of other storages, which have no table prefix to copy into.
  auto* dst = dynamic_cast<Folder*>(&dstMbox);
  if (dst == nullptr) return Fail(trace::Trace(ErrForeignDestination));
  // The default folder names are in UTF-8 while folders are stored under modified UTF-7 names, so
  // the name is converted before the database compares it.
  const std::string trashName = common::helpers::ToImap4Utf7((*dirs)["Trash"]);
  // These fill the placeholders that the condition numbered from $2 on, so condition and arguments
  // must come from the same generator.
  const std::vector<std::string> args = gen.PgArgs();
  auto copied = sql::ImapCopyMessageSet(ctx, *pools_, domain_, prefix_, dst->Prefix(), name_, dstName, usage, uQuota,
                                        trashQuota, trashName, cond, args, dst->Shared(ctx), dst->IsRecovery(ctx));
  if (!copied) return Fail(trace::Trace(copied.error()));
  // The result is not a number of messages: zero means success, and one or more means that a quota
  // stopped the copy.
  if (*copied >= 1) return Fail(trace::Trace(common::errors::ErrImapUserQuotaExceeded));
  return {};
}

// The query gets the prefix but no folder name, so the answer covers the flags of the whole table
// set, not just this folder's.
Result<std::vector<std::string>> Folder::ExistingFlags(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto flags = sql::GetFlags(ctx, *pools_, domain_, prefix_);
  if (!flags) return Fail(trace::Trace(flags.error()));
  return std::move(*flags);
}

// Files the ids in chunks, one task each: 2500 ids with a chunk of 1000 give 1000, 1000 and 500.
// No ids means no task. When the store refuses a chunk the loop stops with its error, and the
// chunks before it are already queued.
Status QueueDeleteTasks(const Context& ctx, std::string_view email, std::string_view folder,
                        bool moveToRecovery, std::span<const uint64_t> ids) {
  auto store = settingsdb::Settings.Get();
  if (!store) return Fail(trace::Trace(settingsdb::ErrNoSettingsDB));
  for (size_t from = 0; from < ids.size(); from += kDeleteTaskChunk) {
    // The loop condition keeps from below the size, so the subtraction cannot wrap; at from 2000
    // of 2500 ids the chunk is the remaining 500.
    const auto chunk = ids.subspan(from, std::min(kDeleteTaskChunk, ids.size() - from));
    const types::DeleteMessagesTask task{std::string(folder), std::string(email), moveToRecovery,
                                         std::vector<uint64_t>(chunk.begin(), chunk.end())};
    const std::vector<nlohmann::json> data{types::EncodeJson(task)};
    if (auto st = store->PutBGTasksToQueue(ctx, kDeleteTaskMethod, kDeleteTaskModule, data); !st) {
      return Fail(trace::Trace(st.error()));
    }
  }
  return {};
}

// Returns the sequence numbers of the expunged messages in both modes. Without a task queue the
// messages are gone when it returns; with one they are only marked and their ids handed to tasks.
Result<std::vector<uint64_t>> Folder::ExpungeReturnNums(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  const bool background = settingsdb::BgTasksQueueEnabled(ctx);
  auto recoveryOn = tools::IsRecoveryEnabled(ctx, sdbPluginRoot_, domain_);
  if (!recoveryOn) return Fail(trace::Trace(recoveryOn.error()));
  // Messages expunged in the recovery folder itself are gone for good: moving them would put
  // them back where they are.
  const bool moveToRecoveryFolder = *recoveryOn && !recovery_;
  // Has to run before ExpungeFolder, which without a queue removes the rows at once. With a queue
  // the task's handler makes the copy, guided by the flag in the task.
  if (!background && moveToRecoveryFolder) {
    if (auto st = CheckAllAndMoveMsgsToRecovery(ctx); !st) return Fail(trace::Trace(st.error()));
  }
  auto expunged = sql::ExpungeFolder(ctx, *pools_, domain_, prefix_, name_, background);
  if (!expunged) return Fail(trace::Trace(expunged.error()));
  // Without a queue the work is done at this point, and without ids there is nothing to queue.
  if (!background || expunged->ids.empty()) return std::move(expunged->nums);

  std::string taskFolder = name_;
  // name_ lacks the shared root here. A task that said just Sales would make the handler open a
  // folder of that name in the user's own mailbox.
  if (Shared(ctx)) {
    auto full = sharing::SharedSubFolderToName(ctx, sdbPluginRoot_, domain_, name_);
    if (!full) return Fail(trace::Trace(full.error()));
    taskFolder = std::move(*full);
  }
  if (auto st = QueueDeleteTasks(ctx, email_, taskFolder, moveToRecoveryFolder, expunged->ids); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return std::move(expunged->nums);
}

// Asks the database each time and leaves msgCount_ alone, so CheckRecent can still compare against
// the older value. Messages that a background expunge has marked are not counted.
Result<uint64_t> Folder::GetCurrentMsgCount(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto n = sql::GetMsgCount(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

Result<types::ImapFetchIter> Folder::GetFetchIter(const Context& ctx, std::string_view msgSet,
                                                  std::string_view query, bool uid) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto it = iterators::NewFetchIter(ctx, *this, msgSet, query, uid, *pools_);
  if (!it) return Fail(trace::Trace(it.error()));
  return std::move(*it);
}

Result<uint64_t> Folder::GetFirstUnseenNum(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto n = sql::GetFirstUnseenNum(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

// The access test has to stand before newFolder, which checks no rights and adds the folder it is
// asked for.
Result<std::unique_ptr<types::ImapFolder>> Folder::GetFolder(const Context& ctx, std::string_view name) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto shared = sharing::NameIsSharedSubfolder(ctx, sdbPluginRoot_, domain_, name);
  if (!shared) return Fail(trace::Trace(shared.error()));
  if (shared->first) {
    auto access = sharing::HasSharedFolderAccess(ctx, *pools_, domain_, shared->second, email_);
    if (!access) return Fail(trace::Trace(access.error()));
    // The same answer as for a name that does not exist, so a user without access does not learn
    // that the folder is there.
    if (!*access) return Fail(trace::Trace(common::errors::ErrImapMailboxNameDoesNotExists));
  }
  // The mailbox's own prefix: from a shared folder, a name outside the root is the mailbox's.
  auto f = newFolder(ctx, sdbPluginRoot_, name, email_, mboxPrefix_, domain_, *pools_);
  if (!f) return Fail(trace::Trace(f.error()));
  return std::unique_ptr<types::ImapFolder>(std::move(*f));
}

// Maps a role such as Trash to the folder's UTF-8 name. Compare it with stored names only after
// conversion to modified UTF-7, as CopyTo and GetSystemFolders do.
Result<std::map<std::string, std::string>> Folder::GetIMAPDefaultFolders(const Context& ctx) {
  auto dirs = tools::GetDefDirs(ctx, sdbPluginRoot_, domain_);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  return std::move(*dirs);
}

// Finds the message by info.Uid alone, so the UID must be filled in; the sequence number plays no
// part.
Result<types::MsgBodystructure> Folder::GetMsgBodystructure(const Context& ctx,
                                                            const common::message::ImapMsgInfo& info) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto texts = sql::GetMsgBodyStruct(ctx, *pools_, domain_, prefix_, name_, info.Uid);
  if (!texts) return Fail(trace::Trace(texts.error()));
  return types::MsgBodystructure{std::move(texts->first), std::move(texts->second)};
}

Result<std::string> Folder::GetMsgEnvelopeFields(const Context& ctx, const common::message::ImapMsgInfo& info) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto env = sql::GetMsgEnvel(ctx, *pools_, domain_, prefix_, name_, info.Uid);
  if (!env) return Fail(trace::Trace(env.error()));
  return std::move(*env);
}

Result<common::timeutil::Time> Folder::GetMsgTime(const Context& ctx, const common::message::ImapMsgInfo& info) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto ts = sql::GetMsgTimestamp(ctx, *pools_, domain_, prefix_, name_, info.Uid);
  if (!ts) return Fail(trace::Trace(ts.error()));
  // Uses the local offset in force at the message's own time, not today's, so a message from
  // summer keeps the summer offset when read in winter.
  return common::timeutil::Time::FromUnix(*ts, 0, common::timeutil::LocalOffsetAt(*ts));
}

std::string Folder::GetName(const Context&) { return name_; }

// Rules belong to the mailbox, hence mboxPrefix_: asked through a shared folder, this still gives
// the user's own rules.
Result<std::vector<types::RuleStruct>> Folder::GetParsedRules(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto rules = sql::GetRules(ctx, *pools_, domain_, mboxPrefix_);
  if (!rules) return Fail(trace::Trace(rules.error()));
  return std::move(*rules);
}

// The buffer is not tied to this folder; its contents are stored once it is passed to AddMsg.
Result<std::unique_ptr<common::message::MessageReaderWriter>> Folder::GetReaderWriterForNewMessage(
    const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  return common::helpers::NewBytesReaderWriter();
}

Result<types::ImapSearchIter> Folder::GetSearchIter(const Context& ctx, std::string_view query, bool uid) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto it = iterators::NewSearchIter(ctx, *this, query, uid, *pools_);
  if (!it) return Fail(trace::Trace(it.error()));
  return std::move(*it);
}

Result<types::ImapStoreFlagsIter> Folder::GetStoreIter(const Context& ctx, std::string_view msgSet,
                                                       std::string_view op, std::string_view flagsS, bool uid,
                                                       bool silent) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  // The store iterator takes a single database, so the one that holds prefix_ is picked here; the
  // fetch and search iterators get the pools instead.
  auto db = pools_->Get(ctx, domain_, prefix_);
  if (!db) return Fail(trace::Trace(db.error()));
  auto it = iterators::StoreIterator(ctx, *this, msgSet, op, flagsS, uid, silent, *db);
  if (!it) return Fail(trace::Trace(it.error()));
  return std::move(*it);
}

Result<std::unique_ptr<types::ImapSubscription>> Folder::GetSubscription(const Context& ctx) {
  // Subscriptions are kept per mailbox, so they are given out through the inbox alone, as marked
  // by MarkInbox.
  if (!inbox_) return Fail(trace::Error("current folder is not inbox"));
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto s = subscription::NewSubscription(ctx, sdbPluginRoot_, domain_, mboxPrefix_, *pools_, email_);
  if (!s) return Fail(trace::Trace(s.error()));
  return std::unique_ptr<types::ImapSubscription>(std::move(*s));
}

// INBOX comes first, then the default folders that really exist, in the order of their role names,
// since the map is sorted by role.
Result<std::vector<std::string>> Folder::GetSystemFolders(const Context& ctx) {
  auto listed = ListFolders(ctx);
  if (!listed) return Fail(trace::Trace(listed.error()));
  auto dirs = GetIMAPDefaultFolders(ctx);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  std::vector<std::string> out{"INBOX"};
  for (const auto& [role, utf8Name] : *dirs) {
    if (utf8Name.empty()) continue;
    // Listed names are in modified UTF-7, so the default name must be converted before it is
    // looked up.
    std::string name = common::helpers::ToImap4Utf7(utf8Name);
    if (std::find(listed->begin(), listed->end(), name) == listed->end()) continue;
    // Two roles may be set to the same folder, which is then listed once.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

Result<uint64_t> Folder::GetUidNext(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto n = sql::GetUidNext(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

Result<uint64_t> Folder::GetUidValidity(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto n = sql::GetUidValidity(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

Result<uint64_t> Folder::GetUnseenCount(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto n = sql::GetUnseenCount(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

Result<int64_t> Folder::GetUsage(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  // Messages kept for recovery count as zero, so they do not use up the user's quota.
  if (recovery_) return 0;
  auto n = sql::GetUsage(ctx, *pools_, domain_, prefix_, name_);
  if (!n) return Fail(trace::Trace(n.error()));
  return *n;
}

bool Folder::IsReadOnly(const Context&) { return readOnly_; }

bool Folder::IsRecovery(const Context&) { return recovery_; }

// Joins two sources: the folders of the user's own mailbox, and after them the shared folders that
// sharing::List gives for this address. Called on a shared folder it still lists the user's
// mailbox, through mboxPrefix_.
Result<std::vector<std::string>> Folder::ListFolders(const Context& ctx) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto root = tools::GetUtf7SharedRoot(ctx, sdbPluginRoot_, domain_);
  if (!root) return Fail(trace::Trace(root.error()));
  // Filled in only when recovery is off, to keep the recovery folder out of the list.
  std::string exclude;
  // A switch that cannot be read counts as off.
  if (auto on = tools::IsRecoveryEnabled(ctx, sdbPluginRoot_, domain_); !on || !*on) {
    auto recoveryName = tools::GetRecoveryName(ctx, sdbPluginRoot_, domain_);
    if (!recoveryName) return Fail(trace::Trace(recoveryName.error()));
    exclude = std::move(*recoveryName);
  }
  auto names = sql::GetFolderNames(ctx, *pools_, domain_, mboxPrefix_, exclude);
  if (!names) return Fail(trace::Trace(names.error()));
  // That name stands for the root of the shared tree, so a folder of the mailbox that bears it is
  // left out.
  if (auto it = std::find(names->begin(), names->end(), *root); it != names->end()) names->erase(it);
  auto shared = sharing::List(ctx, *pools_, sdbPluginRoot_, domain_, email_);
  if (!shared) return Fail(trace::Trace(shared.error()));
  names->insert(names->end(), std::make_move_iterator(shared->begin()), std::make_move_iterator(shared->end()));
  return std::move(*names);
}

// Takes row ids as sql::ExpungeFolder returned them, not UIDs. No folder name is passed on, so the
// ids must come from the table set of this folder's prefix. Any copy to recovery has to be made
// before this call.
Status Folder::RemoveDeletedMessages(const Context& ctx, std::span<const uint64_t> ids) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  if (auto st = sql::RemoveDeletedMessages(ctx, *pools_, domain_, prefix_, ids); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

// A name under the shared root is answered with success and left in place; other names are deleted
// from the user's own mailbox, even when the call is made on a shared folder.
Status Folder::RemoveFolder(const Context& ctx, std::string_view name) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  auto shared = underSharedRoot(ctx, name);
  if (!shared) return Fail(trace::Trace(shared.error()));
  if (*shared) return {};
  if (auto st = sql::DeleteFolder(ctx, *pools_, domain_, mboxPrefix_, name); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status Folder::RenameFolder(const Context& ctx, std::string_view oldName, std::string_view newName) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  // One name under the shared root is enough to leave everything as it is, since the rename works
  // within the mailbox's own tables and cannot move a folder in or out of the shared ones.
  for (const auto name : {oldName, newName}) {
    auto shared = underSharedRoot(ctx, name);
    if (!shared) return Fail(trace::Trace(shared.error()));
    if (*shared) return {};
  }
  if (auto st = sql::RenameFolder(ctx, *pools_, domain_, mboxPrefix_, oldName, newName); !st) {
    return Fail(trace::Trace(st.error()));
  }
  return {};
}

Status Folder::SaveRules(const Context& ctx, const std::vector<types::RuleStruct>& rules) {
  if (auto st = mboxTest(ctx); !st) return Fail(trace::Trace(st.error()));
  if (auto st = sql::SaveRules(ctx, *pools_, domain_, mboxPrefix_, rules); !st) return Fail(trace::Trace(st.error()));
  return {};
}

// Only records the state. The operations here do not consult it, so a caller that wants writes
// refused has to ask IsReadOnly.
Status Folder::SetReadOnly(const Context&, bool state) {
  readOnly_ = state;
  return {};
}

// Told by the table prefix alone. The recovery folder that moveToRecovery opens for a shared
// folder therefore counts as shared too, and CopyTo passes that on for its destination.
bool Folder::Shared(const Context&) { return prefix_ == migrate::kSharedFolderPrefix; }

std::string Folder::Domain() const { return domain_; }
std::string Folder::Name() const { return name_; }
std::string Folder::Prefix() const { return prefix_; }
// Hands out a copy, which later calls of CheckRecent do not change.
std::vector<uint64_t> Folder::Recent() const { return {recent_.begin(), recent_.end()}; }

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
