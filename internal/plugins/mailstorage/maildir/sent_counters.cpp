// The daily sent-message counters of the Maildir storage's mailboxes, kept beside each INBOX.

#include <utility>

#include "internal/common/fsutil/fsutil.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/tools/tools.hpp"
#include "internal/plugins/mailstorage/maildir/mailbox_paths.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/mailbox_dirs.hpp"

namespace vesk::plugins::mailstorage::maildir {

namespace trace = common::trace;

namespace {

// Runs `fn` on the INBOX at `inboxDir`, opened (and made, with the special folders, when
// missing) as GetInbox opens it, and closes it again; a failure to close is not reported.
template <typename Fn>
auto withInbox(const Context& ctx, std::string_view domain, const std::string& inboxDir, Fn&& fn)
    -> decltype(fn(std::declval<mbox::folder&>())) {
  // Opening can create the INBOX, so even a caller that only reads a counter may leave a new
  // mailbox on disk.
  auto inbox = mbox::GetInbox(ctx, sdbPluginRoot, inboxDir, domain);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  // The result is kept in a variable so that the folder is closed after `fn` whether it succeeded
  // or failed. `fn` must return a Status or Result, because the failure to open above is returned
  // through the same type.
  auto result = fn(**inbox);
  (void)(*inbox)->Close(ctx);
  return result;
}

// The same for the mailbox of `address` in `domain`.
template <typename Fn>
auto withMailboxInbox(const Context& ctx, std::string_view domain, std::string_view address, Fn&& fn)
    -> decltype(fn(std::declval<mbox::folder&>())) {
  auto dir = InboxDir(ctx, domain, common::util::tools::SplitEmail(address).local);
  if (!dir) return Fail(trace::Trace(dir.error()));
  return withInbox(ctx, domain, *dir, std::forward<Fn>(fn));
}

// Both public getters come through here and differ only in `counter`, so opening, closing and
// error tracing are the same for the two.
Result<int64_t> dailyCount(const Context& ctx, std::string_view domain, std::string_view address,
                           mbox::DailySentMsgCounter counter) {
  return withMailboxInbox(ctx, domain, address, [&](mbox::folder& inbox) -> Result<int64_t> {
    auto count = inbox.GetDailySentMsgCount(ctx, counter);
    if (!count) return Fail(trace::Trace(count.error()));
    return count;
  });
}

}  // namespace

Result<int64_t> maildirStorage::GetInternalDailySentMsgCount(const Context& ctx,
                                                             std::string_view domain,
                                                             std::string_view address) {
  return dailyCount(ctx, domain, address, mbox::DailySentMsgCounter::Internal);
}

Result<int64_t> maildirStorage::GetExternalDailySentMsgCount(const Context& ctx,
                                                             std::string_view domain,
                                                             std::string_view address) {
  return dailyCount(ctx, domain, address, mbox::DailySentMsgCounter::External);
}

Status maildirStorage::IncDailySentMsgCount(const Context& ctx, std::string_view domain,
                                            std::string_view address, int64_t internalCount,
                                            int64_t externalCount) {
  return withMailboxInbox(ctx, domain, address, [&](mbox::folder& inbox) -> Status {
    // Both amounts go to the folder in one call, with the INBOX opened once for the pair.
    if (auto st = inbox.IncDailySentMsgCount(ctx, internalCount, externalCount); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return {};
  });
}

Status maildirStorage::ResetDailySentMsgCount(const Context& ctx, std::string_view domain) {
  // The name is checked before it becomes part of a path below; keep this ahead of JoinPath.
  if (auto st = CheckNames({domain}); !st) return Fail(st.error());
  auto dirs = ReadDomainDirs(ctx, domain);
  if (!dirs) return Fail(trace::Trace(dirs.error()));
  // The mailboxes are found by listing the domain's directory on disk, so the loop works on
  // directory names, not addresses. That is why it uses withInbox directly, with the domain
  // directories read once for all of them.
  auto names = mbox::MailboxDirs(common::fsutil::JoinPath(dirs->mailDirRoot, domain));
  if (!names) return Fail(trace::Trace(names.error()));
  for (const auto& name : *names) {
    auto inboxDir = dirs->Inbox(domain, name);
    if (!inboxDir) return Fail(trace::Trace(inboxDir.error()));
    // Each INBOX is closed before the next is opened. The first failure ends the loop: with
    // mailboxes a, b and c and a failure at b, a stays reset and c is untouched. A repeated call
    // starts again from the first name.
    auto st = withInbox(ctx, domain, *inboxDir, [&](mbox::folder& inbox) -> Status {
      if (auto reset = inbox.ResetDailySentMsgCount(ctx); !reset) return Fail(trace::Trace(reset.error()));
      return {};
    });
    if (!st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace vesk::plugins::mailstorage::maildir
