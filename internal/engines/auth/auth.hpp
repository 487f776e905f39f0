// The login helpers of the IMAP and SMTP sessions: the mailbox a login opens (master-user logins
// included), the counting and banning of failed logins, and address lists kept as settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::engines::auth {

// What the session's password check answers.
struct PasswordCheck {
  bool Accepted = false;    // the password fits the address
  bool MasterUser = false;  // asked for a master-user login only: the address is a master user
};

// The session's password check: (address, password, master-login flag).
using authHelper = std::function<Result<PasswordCheck>(
    const Context& ctx, std::string_view address, std::string_view password, bool masterLogin)>;
// The session's mailbox resolution: the mailbox an address resolves to, "" when none.
using findUserHelper =
    std::function<Result<std::string>(const Context& ctx, std::string_view address)>;

// The mailbox a login opens, and the master user's name as the client wrote it (trimmed; empty
// for an ordinary login).
struct Login {
  std::string Mailbox;
  std::string MasterUser;

  friend bool operator==(const Login&, const Login&) = default;
};

// Turns a login name and password into the mailbox to open. A login name holding the setting
// "MasterUserSep" is "<mailbox><sep><master user>", and the master user's password opens the
// mailbox when the directory counts him a master user or the mailbox grants him (or one of his
// groups) shared access; an empty separator turns master-user logins off. Refusals are plain
// errors: "invalid master user login format", "invalid master user domain", "auth failed",
// "user is archived"; "user mailbox for master-user not found" and "shared access for
// master-user not found" carry one trace line; failures of the calls made are passed on traced.
Result<Login> AuthHelper(const Context& ctx, std::string_view login, std::string_view password,
                         const authHelper& checkPassword, const findUserHelper& findUser);

// Counts one failed login of the client address and bans it at the setting
// "MaxFailedAuthAttempts" failures within "FailedAuthLookupMinutes" (then its counter is removed
// and "Client IP %s banned." is written to the security log). Nothing is counted while
// "AuthSecurity" is off or the address is in "FailedAuthWhitelist"; both are read every time and
// their failures returned. Answers whether the address is banned now; errors traced.
Result<bool> AuthFailed(const Context& ctx, std::string_view clientIP);

// Whether the address lies in one of the addresses and prefixes of the string-list setting `key`.
// Bad entries, and a client address that does not parse, are written as DEBUG lines and match
// nothing; only a failed read of the list is an error (traced).
Result<bool> IPinCIDRlist(const Context& ctx, std::string_view key, std::string_view clientIP);

}  // namespace vesk::engines::auth
