/*
 * Decides which mailbox a login opens, and bans client addresses that fail too often. AuthHelper
 * splits the login name, has one session callback check the password and the other resolve the
 * mailbox, then asks the mail storage about archiving and sharing; the first refusal or failure
 * ends it. AuthFailed is a separate step for the caller to take after a failed login: it consults
 * the whitelist through IPinCIDRlist, then keeps its counters and bans in the settings database.
 */
#include "internal/engines/auth/auth.hpp"

#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/cidr.hpp"
#include "internal/common/util/email.hpp"
#include "internal/common/util/idna.hpp"
#include "internal/plugins/mailstorage/lookups.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/plugins/userdb/lookups.hpp"
#include "internal/settings/base/handles.hpp"
#include "internal/settings/settings.hpp"

namespace vesk::engines::auth {

namespace trace = common::trace;
namespace journal = common::journal;
namespace unicode = common::helpers::unicode;
namespace util = common::util;
namespace settingsdb = plugins::settingsdb;

namespace {

// The address a login part names: lower-cased, its domain in Unicode form.
Result<std::string> LoginAddress(std::string_view part) {
  auto a = util::IdnaAddressDomainToUnicode(unicode::ToLower(part));
  if (!a) return Fail(trace::Trace(a.error()));
  return a;
}

// The parts are views into s, whose text must outlive them. "a*b*c" split at "*" gives three
// parts, and "a*" gives "a" and an empty one. sep must not be empty: it would be found at 0 each
// time, nothing would be removed and the loop would not end.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + sep.size())) {
    parts.push_back(s.substr(0, at));
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

Result<Login> AuthHelper(const Context& ctx, std::string_view login, std::string_view password,
                         const authHelper& checkPassword, const findUserHelper& findUser) {
  auto sep = settings::Auth.MasterUserSep.Get(ctx);
  if (!sep) return Fail(trace::Trace(sep.error()));
  // An empty separator would be found in every login name: master-user logins are off then.
  const bool masterLogin = !sep->empty() && login.find(*sep) != std::string_view::npos;

  Login out;
  std::string checked;  // the address whose password is checked
  if (!masterLogin) {
    auto a = LoginAddress(login);
    if (!a) return Fail(trace::Trace(a.error()));
    checked = std::move(*a);
  } else {
    const auto parts = SplitAll(login, *sep);
    const std::string_view box = parts.size() >= 2 ? unicode::TrimSpace(parts[0]) : "";
    const std::string_view master = parts.size() >= 2 ? unicode::TrimSpace(parts[1]) : "";
    if (box.empty() || master.empty()) return Fail(NewError("invalid master user login format"));
    auto b = LoginAddress(box);
    if (!b) return Fail(trace::Trace(b.error()));
    auto m = LoginAddress(master);
    if (!m) return Fail(trace::Trace(m.error()));
    out.Mailbox = std::move(*b);
    checked = std::move(*m);
    out.MasterUser = std::string(master);

    auto cross = settings::Auth.AllowCrossDomainSharedAccess.Get(ctx);
    if (!cross) return Fail(trace::Trace(cross.error()));
    // Both addresses went through LoginAddress, so case or IDNA spelling makes no difference here.
    // The domain compared is that of the mailbox as typed, before findUser resolves it.
    if (!*cross && util::SplitEmail(checked).domain != util::SplitEmail(out.Mailbox).domain) {
      return Fail(NewError("invalid master user domain"));
    }
  }

  // In a master-user login this is the master user's password; the mailbox's own password does not
  // help.
  auto pc = checkPassword(ctx, checked, password, masterLogin);
  if (!pc) return Fail(trace::Trace(pc.error()));
  if (!pc->Accepted) return Fail(NewError("auth failed"));

  auto mailbox = findUser(ctx, masterLogin ? out.Mailbox : checked);
  if (!mailbox) return Fail(trace::Trace(mailbox.error()));
  // An ordinary login whose address resolves to no mailbox ends here too, despite the wording.
  if (mailbox->empty()) return Fail(trace::Error("user mailbox for master-user not found"));
  // From here on the storage is asked about the resolved mailbox, which may differ from the typed
  // address.
  out.Mailbox = std::move(*mailbox);

  // Placed after the password check, so a refused login does not reach the storage.
  if (auto s = plugins::mailstorage::PrepareInbox(ctx, out.Mailbox); !s) {
    return Fail(trace::Trace(s.error()));
  }
  // A directory master user may open an archived mailbox; its own user and users with shared
  // access may not.
  if (!pc->MasterUser) {
    auto archived = plugins::mailstorage::CheckMailboxArchived(ctx, out.Mailbox);
    if (!archived) return Fail(trace::Trace(archived.error()));
    if (*archived) return Fail(NewError("user is archived"));
  }
  if (masterLogin && !pc->MasterUser) {
    auto groups = plugins::userdb::GetUserGroups(ctx, checked);
    if (!groups) return Fail(trace::Trace(groups.error()));
    std::vector<std::string> grantees = *groups;
    // The user's own address joins his groups, so a grant to either lets him in.
    grantees.push_back(checked);
    auto shared = plugins::mailstorage::CheckMailboxSharedAccess(ctx, out.Mailbox, grantees);
    if (!shared) {
      journal::Debug(fmt::format(
          "CheckMailboxSharedAccess failed. returnUser: '{}', user: '{}', groupsCount: {}",
          out.Mailbox, checked, groups->size()));
      return Fail(trace::Trace(shared.error()));
    }
    if (!*shared) return Fail(trace::Error("shared access for master-user not found"));
  }
  return out;
}

Result<bool> AuthFailed(const Context& ctx, std::string_view clientIP) {
  const auto& security = settings::Auth.Security;
  auto enabled = security.Enable.Get(ctx);
  if (!enabled) return Fail(trace::Trace(enabled.error()));
  // Read before the switch is looked at, so an unreadable whitelist is an error even while
  // counting is off.
  auto whitelisted = IPinCIDRlist(ctx, security.FailedAuthWhitelist.Name, clientIP);
  if (!whitelisted) return Fail(trace::Trace(whitelisted.error()));
  if (!*enabled || *whitelisted) return false;

  auto minutes = security.FailedAuthLookupMinutes.Get(ctx);
  if (!minutes) return Fail(trace::Trace(minutes.error()));
  const auto store = settingsdb::Settings.Get();
  if (!store) return Fail(trace::Trace(settingsdb::ErrNoSettingsDB));
  const auto failed = store->GetFailedAuthList(ctx);
  // Expired counts go before the new failure is added; otherwise failures from outside the window
  // would count towards the ban. A setting of 10 minutes is passed as 600.
  if (auto s = failed->CleanExpired(ctx, *minutes * 60); !s) return Fail(trace::Trace(s.error()));
  auto count = failed->IncreaseCount(ctx, clientIP);
  if (!count) return Fail(trace::Trace(count.error()));
  auto max = security.MaxFailedAuthAttempts.Get(ctx);
  if (!max) return Fail(trace::Trace(max.error()));
  // With a maximum of 3, the counts 1 and 2 return here and 3 goes on to the ban. A maximum of 0
  // or 1 bans at the first failure.
  if (*count < *max) return false;

  // Removing the counter makes the next failure count as 1 again. If the removal fails, no ban is
  // written.
  if (auto s = failed->Remove(ctx, clientIP); !s) return Fail(trace::Trace(s.error()));
  if (auto s = store->GetBanList(ctx)->BanOrUpdateBanTime(ctx, clientIP); !s) {
    return Fail(trace::Trace(s.error()));
  }
  journal::SecurityWarn(fmt::format("Client IP {} banned.", clientIP));
  return true;
}

Result<bool> IPinCIDRlist(const Context& ctx, std::string_view key, std::string_view clientIP) {
  auto list = settings::base::StringList{std::string(key)}.Get(ctx);
  if (!list) return Fail(trace::Trace(list.error()));
  for (const auto& entry : *list) {
    auto prefix = util::GetCIDRPrefix(entry);
    if (!prefix) {
      journal::Debug(fmt::format("{}: bad entry {}: {}", key, entry, prefix.error().Message()));
      continue;
    }
    // Parsed once for each readable entry, so a bad client address gives as many DEBUG lines, and
    // none for an empty list.
    auto ip = util::ParseAddr(clientIP);
    if (!ip) {
      journal::Debug(fmt::format("{}: bad client address: {}", key, ip.error().Message()));
      continue;
    }
    if (prefix->Contains(*ip)) return true;
  }
  return false;
}

}  // namespace vesk::engines::auth
