/*
 * Opens a mailbox step by step, each step using what the one before it gave: address parts,
 * storage plugin, INBOX, subscriptions, separator.
 */
#include "internal/engines/mail/mbox/mbox.hpp"

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/email.hpp"
#include "internal/plugins/mailstorage/lookups.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::engines::mail::mbox {

namespace trace = common::trace;

Result<std::unique_ptr<MBox>> NewMBox(const Context& ctx, std::string_view address) {
  auto m = std::make_unique<MBox>();
  m->email = std::string(address);
  // The parts are normalised for the storage lookups, while `email` keeps the address untouched.
  auto parts = common::util::SplitEmail(address);
  m->Lp = std::move(parts.local);
  m->Dom = std::move(parts.domain);
  auto plugin = plugins::mailstorage::GetPlugin(ctx, m->Dom);
  if (!plugin) return Fail(trace::Trace(plugin.error()));
  auto inbox = (*plugin)->GetInbox(ctx, m->Dom, m->Lp);
  if (!inbox) return Fail(trace::Trace(inbox.error()));
  m->Inbox = std::move(*inbox);
  auto sub = m->Inbox->GetSubscription(ctx);
  // From here on a failure must close what is already open before the view is dropped.
  if (!sub) {
    (void)m->Inbox->Close(ctx);
    return Fail(trace::Trace(sub.error()));
  }
  m->subscription = std::move(*sub);
  auto sep = settings::IMAP.PathSep.Get(ctx);
  // Closes in reverse order of opening; errors of closing are dropped so that the caller sees the
  // original one.
  if (!sep) {
    (void)m->subscription->Close(ctx);
    (void)m->Inbox->Close(ctx);
    return Fail(trace::Trace(sep.error()));
  }
  m->pathSep = std::move(*sep);
  return m;
}

}  // namespace vesk::engines::mail::mbox
