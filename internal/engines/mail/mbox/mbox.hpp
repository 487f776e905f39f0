// The per-session mailbox view that an IMAP login opens: the mailbox's INBOX, its subscriptions
// and the IMAP hierarchy separator, with the folder the session has selected.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::engines::mail::mbox {

// One session's view; it belongs to the session's task.
class MBox {
public:
  std::unique_ptr<types::ImapFolder> Selected;  // null until the session selects a folder
  std::unique_ptr<types::ImapFolder> Inbox;
  std::string Lp;   // the local part, lower-cased
  std::string Dom;  // the domain, lower-cased

  const std::string& Email() const { return email; }  // the address as given at login
  types::ImapSubscription& Subscription() const { return *subscription; }
  const std::string& PathSep() const { return pathSep; }  // the setting "IMAPPathSep"

private:
  friend Result<std::unique_ptr<MBox>> NewMBox(const Context& ctx, std::string_view address);

  std::string email;
  std::unique_ptr<types::ImapSubscription> subscription;
  std::string pathSep;
};

// Opens the view of the mailbox `address`: its domain's storage, the INBOX (by local part), the
// subscriptions and the separator. The failures of those steps are returned traced, in that
// order; an address without "@" has no domain and so no storage.
Result<std::unique_ptr<MBox>> NewMBox(const Context& ctx, std::string_view address);

}  // namespace vesk::engines::mail::mbox
