// Opening a mailbox of the PostgreSQL storage: the defaults a mailbox gets on its first opening
// (registry row, tables, flags, default folders) and the new-mailbox hooks that give it its
// personal calendar and address book.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {

// The name of the calendar and of the address book every mailbox is given.
inline constexpr std::string_view kDefaultCalendarName = "Персональный";
inline constexpr std::string_view kDefaultBookName = "Персональная";

// The mailbox a new-mailbox hook works for: its domain, its address as registered (lower-cased)
// and its table prefix, with the storage registry of the domain.
struct mailboxRef {
  pool::Pool& pools;
  std::string_view domain;
  std::string_view address;
  std::string_view prefix;
};

// A new-mailbox hook: makes something every mailbox has, unless it exists.
using inboxHook = Status (*)(const Context& ctx, const mailboxRef& mb);

// The hooks with their names, in the order they run: addDefaultCalendar, addDefaultBook.
const std::vector<std::pair<std::string_view, inboxHook>>& GetInboxHooks();

// The calendar "Персональный" (no week window, free/busy allowed, no colour, no notification)
// with the owner grant {domain, address, owner, "all"}, unless the address holds the owner grant
// of a calendar of that name. Parallel calls for one mailbox, in any process, make one: the test
// is repeated, and the calendar made, in one transaction holding an advisory lock of the mailbox
// and the hook.
Status addDefaultCalendar(const Context& ctx, const mailboxRef& mb);
// The same for the address book "Персональная".
Status addDefaultBook(const Context& ctx, const mailboxRef& mb);

// Opens the INBOX of the mailbox `address` (lower-cased; table prefix `prefix`) of `domain`,
// marked as the mailbox's inbox. Unless `dontCreateDefaults`, first makes whatever the mailbox
// lacks of its registry row (placed by the domain's distribution patterns when new), tables,
// default flags and default folders (the names of the domain's settings in modified UTF-7, the
// recovery folder hidden), and after the INBOX runs the hooks of GetInboxHooks in order. The INBOX
// is made when missing on every call. The first failure ends it, with the steps before it done.
Result<std::unique_ptr<Folder>> GetInbox(const Context& ctx, pool::Pool& pools, std::string_view sdbPluginRoot,
                                         std::string_view domain, std::string_view address, std::string_view prefix,
                                         bool dontCreateDefaults);

}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
