/*
 * Logs SMTP clients in: authPLAIN and authLOGIN hand the shared exchanges a Dialect with the SMTP
 * replies and a Step that calls Login back with the decoded credentials. Login checks the
 * credentials, then IP access, then a running rename, and fills in the session only when all pass.
 * Its Outcome says whether the final reply has gone out, so that the exchange sends none twice.
 */
#include "internal/engines/mail/smtp/session/session.hpp"

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.hpp"
#include "internal/engines/mail/sasl/sasl.hpp"
#include "internal/plugins/settingsdb/cluster_status.hpp"

namespace vesk::engines::mail::smtp::session {

namespace journal = common::journal;
namespace trace = common::trace;

const Error ErrSmtpAuthOK = NewError("auth ok");
const Error ErrSmtpAuthFailed = NewError("auth failed");
const Error ErrSMTPBanned = NewError("smtp client ip banned");

// The transparent comparison lets a mechanism be looked up by string_view without building a
// string.
const std::map<std::string, authMech, std::less<>> authMechs = {{"PLAIN", &authPLAIN},
                                                                {"LOGIN", &authLOGIN}};

namespace {

void Warn(const Session& s, std::string_view msg) { journal::SMTPSessionWarn(s.Sid, msg); }
void Reply(const Session& s, std::string_view msg) {
  (void)common::helpers::SendMsg(*s.Writer, msg);
}

sasl::Outcome Login(const Context& ctx, std::string_view login, std::string_view password,
                    const authHelper& checkPassword, const findUserHelper& findUser,
                    Session& s) {
  journal::SMTPSessionInfo(
      s.Sid, fmt::format("Trying to auth. Client IP: {}. Username: {}", s.SenderIP, login));
  auto a = sasl::TryLogin(ctx, login, password, checkPassword, findUser, s.SenderIP);
  // The error is neither of the dialect's two results and nothing has been sent, so the exchange
  // sends the failure reply and answers with the failure result.
  if (!a) return {trace::Trace(a.error())};
  if (!a->ok) {
    if (a->banned) {
      Reply(s, "535 Incorrect authentication data. You have banned.");
      Warn(s, fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}",
                          s.SenderIP, login));
      // Within an exchange the ban result becomes the ordinary failure result; only direct callers
      // of doAuth see it.
      return {ErrSMTPBanned, true};
    }
    Warn(s, fmt::format("Incorrect authentication data. Username: {}", login));
    // No reply is sent here: the exchange adds its warning with the client IP and then sends the
    // 535 line.
    return {ErrSmtpAuthFailed};
  }
  const auth::Login& l = a->login;
  // From here on the password was right, so a refusal is not counted towards a ban.
  if (auto c = extensions::cidr_access::Check(ctx, l.Mailbox, l.MasterUser, s.SenderIP); !c) {
    Reply(s, "535 Incorrect authentication data. You was blocked by cidr.");
    Warn(s, fmt::format(
                "Incorrect authentication data (blocked by cidr). Client IP: {}. Username: {}. "
                "Error: {}",
                s.SenderIP, login, trace::UnTrace(c.error()).Message()));
    // Marked as replied, so the client gets just the text above, though the exchange still logs
    // its own warning.
    return {ErrSmtpAuthFailed, true};
  }
  if (plugins::settingsdb::IsMailboxRenaming(l.Mailbox)) {
    Reply(s, "500 Mailbox rename in process.");
    return {ErrSmtpAuthFailed, true};
  }
  // Set after the last check, so a refused login leaves these fields as they were.
  s.Authenticated = true;
  s.AuthID = l.Mailbox;
  s.MasterUser = l.MasterUser;
  Reply(s, "235 Authentication successful");
  return {ErrSmtpAuthOK, true};
}

// The warning keeps its own copy of the session id, so it does not depend on the session's
// lifetime.
sasl::Dialect Smtp(const Session& s) {
  return {.plainPrompt = "334",
          .userPrompt = "334 VXNlcm5hbWU6",
          .passPrompt = "334 UGFzc3dvcmQ6",
          .failReply = "535 Incorrect authentication data",
          .plainLogsClosed = true,
          .ok = ErrSmtpAuthOK,
          .failed = ErrSmtpAuthFailed,
          .warn = [sid = s.Sid](std::string_view msg) { journal::SMTPSessionWarn(sid, msg); }};
}

sasl::DoAuth Step(const Context& ctx, Session& s, const authHelper& checkPassword,
                  const findUserHelper& findUser) {
  // Captures by reference, so the result must not outlive the arguments; the callers below use it
  // within a single call.
  return [&](std::string_view login, std::string_view password) {
    return Login(ctx, login, password, checkPassword, findUser, s);
  };
}

}  // namespace

Error doAuth(const Context& ctx, std::string_view login, std::string_view password,
             const authHelper& checkPassword, const findUserHelper& findUser, Session& s) {
  // Drops the `replied` flag: a wrong password or a store error has sent the client nothing by
  // this point.
  return Login(ctx, login, password, checkPassword, findUser, s).result;
}

Error authPLAIN(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view initial) {
  return sasl::Plain(Smtp(s), {*s.Reader, *s.Writer, s.SenderIP}, initial,
                     Step(ctx, s, checkPassword, findUser));
}

// The initial response is left unnamed because LOGIN does not use it; the parameter keeps the
// signature that the table needs.
Error authLOGIN(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view) {
  return sasl::Login(Smtp(s), {*s.Reader, *s.Writer, s.SenderIP},
                     Step(ctx, s, checkPassword, findUser));
}

}  // namespace vesk::engines::mail::smtp::session
