// Delivery of new messages into a folder, the stored ENVELOPE, BODY and BODYSTRUCTURE texts, and
// access to the stored message files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/message_id.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/sqlitedb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/imap/fetch.hpp"
#include "internal/plugins/mailstorage/imap/store_flags.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/search_match.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/stored_texts.hpp"
#include "internal/plugins/mailstorage/maildir/msg/msg.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
using common::fsutil::JoinPath;
using common::fsutil::OsError;

namespace {

// The message file at `path`, opened for reading (never created) and parsed. The file is closed
// on every way out of `use`, a failure to close written as a DEBUG line.
Status withParsedFile(const Context& ctx, const std::string& path,
                      const std::function<Status(fileReaderWriter&, common::rawmessage::RawEntity&)>& use) {
  auto rw = openFileReaderWriter(ctx, path, msgFileName(path));
  if (!rw) return Fail(trace::Trace(rw.error()));
  Status st;
  if (auto parsed = common::rawmessage::Read(common::rawmessage::MessageReader(**rw)); !parsed) {
    st = Fail(trace::Trace(parsed.error()));
  } else {
    st = use(**rw, *parsed);
  }
  if (auto closed = (*rw)->Close(); !closed) journal::Debug(trace::Trace(closed.error()));
  return st;
}

}  // namespace

// The message file at `path` read whole, opened as withParsedFile opens it, and parsed from the
// bytes read; none when it cannot be opened or read (withParsedFile then meets the same failure).
std::optional<folder::parsedFile> folder::readParsedFile(const Context& ctx, const std::string& path) {
  auto rw = openFileReaderWriter(ctx, path, msgFileName(path));
  if (!rw) return std::nullopt;
  auto bytes = (*rw)->ReadAll();
  if (auto closed = (*rw)->Close(); !closed) journal::Debug(trace::Trace(closed.error()));
  if (!bytes) return std::nullopt;
  const auto bareLf = static_cast<int64_t>(imap::BareLfCount(*bytes));
  return parsedFile{bareLf, common::rawmessage::Read(common::rawmessage::StringReader(std::move(*bytes)))};
}

Result<std::unique_ptr<common::message::MessageReaderWriter>> folder::GetReaderWriterForNewMessage(const Context& ctx) {
  const std::string name = common::helpers::NewUUIDHex();
  const std::string tmp = JoinPath(path_, "tmp");
  // A "tmp" swapped for a link since the opening would take the new file into the link's target.
  if (auto st = refuseLink(tmp); !st) {
    journal::Debug(trace::Trace(st.error()));
    return Fail(trace::Error("can't get temp RW"));
  }
  auto rw = newFileReaderWriter(ctx, JoinPath(tmp, name), name);
  if (!rw) return Fail(trace::Error("can't get temp RW"));
  return std::unique_ptr<common::message::MessageReaderWriter>(std::move(*rw));
}

Result<types::MsgBodystructure> folder::addMsgBodystructures(const Context& ctx, uint64_t uid,
                                                             const std::string& path) {
  types::MsgBodystructure texts;
  auto st = withParsedFile(ctx, path, [&](fileReaderWriter&, common::rawmessage::RawEntity& msg) -> Status {
    texts = buildBodyStructs(msg);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  if (auto set = msg::SetMsgStruct(ctx, conn_, uid, texts.Body, texts.Bodystructure); !set) {
    return Fail(trace::Trace(set.error()));
  }
  return texts;
}

Result<std::string> folder::addMsgEnvelopeFields(const Context& ctx, uint64_t uid, const std::string& path) {
  std::string envelope;
  auto st = withParsedFile(ctx, path, [&](fileReaderWriter&, common::rawmessage::RawEntity& msg) -> Status {
    envelope = buildEnvelope(msg);
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  if (auto set = msg::SetMsgEnvelope(ctx, conn_, uid, envelope); !set) return Fail(trace::Trace(set.error()));
  return envelope;
}

Status folder::addMsgTexts(const Context& ctx, uint64_t uid, const std::string& path,
                          std::optional<parsedFile>& parsed) {
  // Without the bytes (the file could not be opened or read whole), each text is built by its own
  // reading, which meets and reports the failure.
  if (!parsed) {
    if (auto st = addMsgBodystructures(ctx, uid, path); !st) return Fail(trace::Trace(st.error()));
    if (auto st = addMsgEnvelopeFields(ctx, uid, path); !st) return Fail(trace::Trace(st.error()));
    return {};
  }
  if (!parsed->entity) return Fail(trace::Trace(parsed->entity.error()));
  // The envelope reads the header only; the structures then consume the body.
  const std::string envelope = buildEnvelope(*parsed->entity);
  const types::MsgBodystructure texts = buildBodyStructs(*parsed->entity);
  if (auto set = msg::SetMsgStruct(ctx, conn_, uid, texts.Body, texts.Bodystructure); !set) {
    return Fail(trace::Trace(set.error()));
  }
  if (auto set = msg::SetMsgEnvelope(ctx, conn_, uid, envelope); !set) return Fail(trace::Trace(set.error()));
  return {};
}

Result<std::string> folder::AddMsg(const Context& ctx, common::message::MessageReaderWriter& rw,
                                   const common::timeutil::Time& date) {
  // A flag that FETCH could not answer inside its flag list is refused before anything is written.
  if (auto st = imap::CheckFlagNames(rw.GetFlags()); !st) return Fail(trace::Trace(st.error()));
  const std::string path = rw.Name();
  const std::string mid = common::helpers::MessageIDfromTime(date);
  const std::string fileName = mid + ":2," + flagNamesToSigns(ctx, rw.GetFlags());
  auto time = info::TimeOfMid(mid);
  if (!time) return Fail(trace::Trace(time.error()));
  // Only a regular file is delivered: a link put in its place in "tmp" would otherwise reach "cur".
  struct stat fst {};
  if (::lstat(path.c_str(), &fst) != 0) return Fail(trace::Trace(OsError("stat", path, errno)));
  if (!S_ISREG(fst.st_mode)) return Fail(trace::Trace(OsError("open", path, EINVAL)));
  // The row, its texts and the rename into "cur" form one write transaction, committed only once
  // the file is in "cur": a process killed before the commit leaves no row (the journal rolls it
  // back), one killed between rename and commit a file without a row, which the next opening
  // indexes (reconcileIndex). A message never has a row without its file.
  auto tx = common::sqlitedb::Tx::Immediate(ctx, conn_);
  if (!tx) return Fail(trace::Trace(tx.error()));
  // The file is read once: its answered size and its texts come from the same bytes.
  auto parsed = readParsedFile(ctx, path);
  const int64_t size = parsed ? fst.st_size + parsed->bareLf : info::AnsweredSize(path, fst.st_size);
  auto uid = info::AddInfo(ctx, conn_, mid, *time, size);
  if (!uid) return Fail(trace::Trace(uid.error()));
  // A failure before the rename takes the row out and commits, so its UID stays used (UIDs only
  // grow) while the row never counts in EXISTS, sequence numbers or usage.
  const auto undo = [&](const Error& err) -> Result<std::string> {
    if (auto del = info::DelInfo(ctx, conn_, mid); !del) {
      journal::Debug(trace::Trace(del.error()));
    } else if (auto st = tx->Commit(ctx); !st) {
      journal::Debug(trace::Trace(st.error()));
    }
    return Fail(trace::Trace(err));
  };
  if (auto st = addMsgTexts(ctx, *uid, path, parsed); !st) return undo(st.error());
  // The times are set on the file in "tmp": a rename keeps them.
  const timespec times[2] = {{date.Unix(), date.Nanosecond()}, {date.Unix(), date.Nanosecond()}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return undo(OsError("chtimes", path, errno));
  if (auto st = rw.Sync(); !st) return undo(st.error());
  const std::string target = JoinPath(curDir(), fileName);
  auto moved = common::fsutil::RenameNoReplace(path, target);
  if (!moved) return undo(moved.error());
  if (!*moved) return undo(OsError("rename", path + " " + target, EEXIST));
  if (auto st = tx->Commit(ctx); !st) {
    // The row is gone again: the file goes back to "tmp", so the delivery failed as a whole.
    if (::rename(target.c_str(), path.c_str()) != 0) journal::Debug(trace::Trace(OsError("rename", target + " " + path, errno)));
    return Fail(trace::Trace(st.error()));
  }
  return mid;
}

// --- Stored texts ----------------------------------------------------------------------------

// A message indexed before its texts were kept gets them built and stored on its first request.
Result<types::MsgBodystructure> folder::GetMsgBodystructure(const Context& ctx, const common::message::ImapMsgInfo& info) {
  auto stored = msg::GetMsgStruct(ctx, conn_, info.Uid);
  if (!stored) return Fail(trace::Trace(stored.error()));
  if (*stored) return types::MsgBodystructure{(*stored)->Short, (*stored)->Full};
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(ErrEmptyMsgPath);
  auto built = addMsgBodystructures(ctx, info.Uid, *p);
  if (!built) return Fail(trace::Trace(built.error()));
  return built;
}

Result<std::string> folder::GetMsgEnvelopeFields(const Context& ctx, const common::message::ImapMsgInfo& info) {
  auto stored = msg::GetMsgEnvelope(ctx, conn_, info.Uid);
  if (!stored) return Fail(trace::Trace(stored.error()));
  if (*stored) return **stored;
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(ErrEmptyMsgPath);
  auto built = addMsgEnvelopeFields(ctx, info.Uid, *p);
  if (!built) return Fail(trace::Trace(built.error()));
  return built;
}

Result<common::timeutil::Time> folder::GetMsgTime(const Context&, const common::message::ImapMsgInfo& info) {
  auto secs = info::TimeOfMid(info.Mid);
  if (!secs) return Fail(trace::Trace(secs.error()));
  return common::timeutil::Time::FromUnix(*secs, 0, common::timeutil::LocalOffsetAt(*secs));
}

// --- Message access --------------------------------------------------------------------------

Result<std::unique_ptr<fileReaderWriter>> folder::GetMsgReaderWriter(const Context& ctx,
                                                                     const common::message::ImapMsgInfo& info) {
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(trace::Trace(ErrEmptyMsgPath));
  auto names = getMsgFlagNames(ctx, info);
  if (!names) return Fail(trace::Trace(names.error()));
  // Never created: a message another folder object moved or removed is a failure, not an empty
  // file left in "cur".
  auto rw = openFileReaderWriter(ctx, *p, msgFileName(*p));
  if (!rw) return Fail(trace::Trace(rw.error()));
  (*rw)->SetFlags(std::move(*names));
  return rw;
}

Result<std::unique_ptr<rawRfc822message>> folder::GetSearchImapMessage(const Context& ctx,
                                                                       const common::message::ImapMsgInfo& info) {
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(trace::Trace(ErrEmptyMsgPath));
  auto rw = openFileReaderWriter(ctx, *p, msgFileName(*p));
  if (!rw) return Fail(trace::Trace(rw.error()));
  auto view = newRawRfc822message(std::make_shared<common::message::ImapMsgInfo>(info), std::move(*rw));
  if (!view) return Fail(trace::Trace(view.error()));
  return view;
}

Result<searchHeader> folder::GetSearchImapHeader(const Context& ctx, const common::message::ImapMsgInfo& info) {
  const std::string* p = msgPath(info);
  if (p == nullptr) return Fail(trace::Trace(ErrEmptyMsgPath));
  auto rw = openFileReaderWriter(ctx, *p, msgFileName(*p));
  if (!rw) return Fail(trace::Trace(rw.error()));
  // Read as the view reads it (a 4096-byte buffered reader up to the empty line), and no further.
  auto header = common::rawmessage::ReadHeader(*common::rawmessage::Buffered(common::rawmessage::MessageReader(**rw)));
  Status closed = (*rw)->Close();
  if (!header) return Fail(trace::Trace(header.error()));
  return searchHeader{std::move(*header), std::move(closed)};
}

std::unique_ptr<rawRfc822message> folder::GetFetchImapMessage(const Context& ctx, const common::message::ImapMsgInfo& info) {
  if (msgPath(info) == nullptr) return nullptr;
  auto view = GetSearchImapMessage(ctx, info);
  if (!view) {
    journal::Debug(trace::Trace(view.error()));
    return nullptr;
  }
  return std::move(*view);
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
