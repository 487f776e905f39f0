// COPY: messages of a set copied, with their flags and internal dates, into another folder under
// the user's quota.
#include <unistd.h>

#include <cerrno>

#include "internal/common/errors/errors.hpp"
#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/dir_list.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
using common::errors::ErrImapMailboxOsError;
using common::errors::ErrImapUserQuotaExceeded;

namespace {

// Copies what is left of `src` from its start into `dst`.
Status copyContent(common::message::MessageReaderWriter& src, common::message::MessageReaderWriter& dst) {
  // The reader may already have been moved, so it is rewound before copying; a copy from the
  // middle would lose the start of the message.
  if (auto pos = src.Seek(0, common::message::SeekStart); !pos) return Fail(trace::Trace(pos.error()));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      // End of file is the normal way out of the loop, and any other read error fails the copy.
      if (Is(n.error(), common::message::ErrEOF)) return {};
      return Fail(trace::Trace(n.error()));
    }
    // Writes just the bytes this read returned; the rest of the buffer may still hold data from an
    // earlier round.
    if (auto w = dst.Write(std::string_view(buf.data(), *n)); !w) return Fail(trace::Trace(w.error()));
  }
}

}  // namespace

// Undoes deliveries by message id, since the names of the files are not known to the caller.
// Failures are journalled and not returned, because the caller already has an error to report.
void folder::removeDelivered(const Context& ctx, const std::set<std::string>& mids) {
  if (mids.empty()) return;
  const std::string cur = curDir();
  auto entries = listDir(cur);
  if (!entries) {
    journal::Debug(trace::Trace(entries.error()));
    return;
  }
  for (const auto& e : *entries) {
    const std::string mid = getMidFlagsFromFName(e.Name).Mid;
    if (e.IsDir || !mids.contains(mid)) continue;
    const std::string p = common::fsutil::JoinPath(cur, e.Name);
    // A file that is already gone counts as removed, so its row is still deleted. The file goes
    // before the row, which keeps the two together when the unlink fails.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      journal::Debug(trace::Trace(common::fsutil::OsError("remove", p, errno)));
      continue;  // the file stays, and so does its row
    }
    if (auto st = info::DelInfo(ctx, conn_, mid); !st) journal::Debug(trace::Trace(st.error()));
  }
}

// Copies one message at a time: open the source, fill a new file in the destination, then deliver
// it. The first failure ends the run, and deliveries already made are taken back.
Status folder::CopyTo(const Context& ctx, std::string_view msgSet, int64_t uQuota, int64_t usage, int64_t trashQuota,
                      ImapFolder& dstMbox, bool uid) {
  auto special = GetIMAPDefaultFolders(ctx);
  if (!special) return Fail(trace::Trace(special.error()));
  // Encoded because it is compared with the destination's folder name, which is in modified UTF-7.
  const std::string trash = common::helpers::ToImap4Utf7((*special)["Trash"]);
  // Sees the running usage by reference. A quota of 0 or less means no limit. With a quota of 1000
  // and a trash allowance of 100, a usage of 1050 is refused except for the trash folder, which
  // accepts until usage reaches 1100.
  const auto quotaAllows = [&] {
    if (uQuota <= 0 || usage < uQuota) return true;
    return dstMbox.GetName(ctx) == trash && usage < uQuota + trashQuota;
  };
  if (!quotaAllows()) return Fail(ErrImapUserQuotaExceeded);
  auto it = newInfoIterator(ctx, msgSet, *this, uid);
  if (!it) return Fail(trace::Trace(it.error()));

  // A COPY that fails part-way leaves the destination as it was: the copies made so far go again.
  std::set<std::string> copied;
  Error failed;
  // The real cause goes to the journal and the caller gets the general mailbox error. Returning
  // false lets the callback report and stop in one statement.
  const auto osError = [&](const Error& cause) {
    journal::Debug(trace::Trace(cause));
    failed = ErrImapMailboxOsError;
    return false;
  };
  it->Run([&](common::message::ImapMsgInfo& info, const Error& err) -> bool {
    if (err) {
      failed = trace::Trace(err);
      return false;
    }
    if (!quotaAllows()) {
      failed = ErrImapUserQuotaExceeded;
      return false;
    }
    auto date = GetMsgTime(ctx, info);
    if (!date) {
      failed = trace::Trace(date.error());
      return false;
    }
    Result<std::unique_ptr<fileReaderWriter>> src;
    // The result has two layers: an empty outer one means the message is gone and is skipped,
    // while a failed inner one means the file could not be opened.
    const auto opened = it->WithFile(info, [&](common::message::ImapMsgInfo& i) -> Status {
      src = GetMsgReaderWriter(ctx, i);
      if (!src) return Fail(src.error());
      return {};
    });
    if (!opened) return true;  // expunged by another connection meanwhile
    if (!*opened) {
      failed = trace::Trace(opened->error());
      return false;
    }
    auto dst = dstMbox.GetReaderWriterForNewMessage(ctx);
    if (!dst) return osError(dst.error());
    (*dst)->SetFlags((*src)->GetFlags());
    if (auto st = copyContent(**src, **dst); !st) {
      (void)(*dst)->Destroy();
      return osError(st.error());
    }
    // Closed before delivery, so that a failure here can still discard the unfinished copy.
    if (auto st = (*src)->Close(); !st) {
      (void)(*dst)->Destroy();
      failed = trace::Trace(st.error());
      return false;
    }
    auto mid = dstMbox.AddMsg(ctx, **dst, *date);
    if (!mid) {
      (void)(*dst)->Destroy();
      return osError(mid.error());
    }
    (void)(*dst)->Close();
    copied.insert(std::move(*mid));
    // Usage is counted in units of 1024 bytes, rounded down for each message: 2500 bytes add 2.
    // The next message is checked against the new total.
    usage += info.Size / 1024;
    return true;
  });
  if (!failed) return {};
  // Taking copies back is an operation of this folder class and not of the general interface, so
  // for another kind of destination the copies stay and are only journalled.
  if (auto* dst = dynamic_cast<folder*>(&dstMbox)) {
    dst->removeDelivered(ctx, copied);
  } else if (!copied.empty()) {
    journal::Debug(trace::Errorf("{} copies stay in {}: not a Maildir folder", copied.size(), dstMbox.GetName(ctx)));
  }
  return Fail(failed);
}

}  // namespace vesk::plugins::mailstorage::maildir::mbox
