/*
 * Carries out AUTHENTICATE for an IMAP session. Each mechanism hands the shared sasl code a
 * dialect with the IMAP reply texts and a callback that runs the login step on the received
 * credentials. That step checks the password, then address access, then a running mailbox rename,
 * and opens the mailbox view last. The session's login fields are written only after all of these
 * succeed, so a failed attempt leaves them as they were.
 */
#include "internal/engines/mail/imap/session/session.hpp"

#include <fmt/format.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.hpp"
#include "internal/engines/mail/sasl/sasl.hpp"
#include "internal/plugins/settingsdb/cluster_status.hpp"

namespace vesk::engines::mail::imap::session {

namespace journal = common::journal;
namespace trace = common::trace;

const Error ErrAuthOK = NewError("auth ok");
const Error ErrAuthFailed = NewError("auth failed");
const Error ErrBanned = NewError("imap client ip banned");

// std::less<> allows lookup with a string_view, without building a std::string.
const std::map<std::string, saslMech, std::less<>> authMechs = {{"PLAIN", &saslPlain},
                                                                {"LOGIN", &saslLogin}};

namespace {

void Warn(const Session& s, std::string_view msg) { journal::IMAPSessionWarn(s.Sid, msg); }

sasl::Outcome Login(const Context& ctx, std::string_view login, std::string_view password,
                    const authHelper& checkPassword, const findUserHelper& findUser, Session& s,
                    std::string_view tag) {
  journal::IMAPSessionInfo(
      s.Sid, fmt::format("Trying to auth: Client IP: {}. Username: {}", s.SenderIP, login));
  auto a = sasl::TryLogin(ctx, login, password, checkPassword, findUser, s.SenderIP);
  // An error means that the check itself could not be completed, which is kept apart from a
  // refused login: it is passed on traced and not turned into ErrAuthFailed.
  if (!a) return {trace::Trace(a.error())};
  if (!a->ok) {
    if (a->banned) {
      (void)common::helpers::SendMsg(
          *s.Writer, fmt::format("{} NO Authentication failed. You have banned.", tag));
      Warn(s, fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}",
                          s.SenderIP, login));
      // This is the one outcome whose reply is written in this function, and the one that sets the
      // second member. The other outcomes send nothing here.
      return {ErrBanned, true};
    }
    Warn(s, fmt::format("Incorrect authentication data. Username: {}", login));
    return {ErrAuthFailed};
  }
  const auth::Login& l = a->login;
  // Runs after the password check because it needs the resolved mailbox and master user. The
  // result is the same ErrAuthFailed as for a wrong password; the actual reason goes only to the
  // log.
  if (auto c = extensions::cidr_access::Check(ctx, l.Mailbox, l.MasterUser, s.SenderIP); !c) {
    Warn(s, fmt::format("Blocked by CIDR access. Username: {}. Error: {}", login,
                        trace::UnTrace(c.error()).Message()));
    return {ErrAuthFailed};
  }
  if (plugins::settingsdb::IsMailboxRenaming(l.Mailbox)) {
    Warn(s, fmt::format("Mailbox rename in process. Username: {}", login));
    return {ErrAuthFailed};
  }
  auto view = mbox::NewMBox(ctx, l.Mailbox);
  if (!view) {
    journal::Debug(view.error().Message());
    return {trace::Trace(view.error())};
  }
  // The view is open by now, so authenticated is never set here without a mailbox behind it.
  // authID takes the resolved mailbox, which need not be the login name the client sent.
  s.authenticated = true;
  s.authID = l.Mailbox;
  s.masterUser = l.MasterUser;
  s.Mbox = std::move(*view);
  return {ErrAuthOK};
}

// The failure reply is formatted now because it must carry the command's tag. The warn callback
// copies the session id and so does not refer to the session.
sasl::Dialect Imap(const Session& s, std::string_view tag) {
  return {.plainPrompt = "+",
          .userPrompt = "+ VXNlcm5hbWU6",
          .passPrompt = "+ UGFzc3dvcmQ6",
          .failReply = fmt::format("{} NO Authentication failed.", tag),
          .plainLogsClosed = false,
          .ok = ErrAuthOK,
          .failed = ErrAuthFailed,
          .warn = [sid = s.Sid](std::string_view msg) { journal::IMAPSessionWarn(sid, msg); }};
}

sasl::DoAuth Step(const Context& ctx, Session& s, const authHelper& checkPassword,
                  const findUserHelper& findUser, std::string_view tag) {
  // The tag is captured by value because it is this function's own parameter and ends with it. The
  // rest are references to the caller's objects, so the callback must be used before the mechanism
  // returns.
  return [&, tag](std::string_view login, std::string_view password) {
    return Login(ctx, login, password, checkPassword, findUser, s, tag);
  };
}

}  // namespace

Error doAuth(const Context& ctx, std::string_view login, std::string_view password,
             const authHelper& checkPassword, const findUserHelper& findUser, Session& s,
             std::string_view tag) {
  // Only the error is handed on; the second member of the outcome is dropped.
  return Login(ctx, login, password, checkPassword, findUser, s, tag).result;
}

Error saslPlain(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view initial, std::string_view tag) {
  return sasl::Plain(Imap(s, tag), {*s.Reader, *s.Writer, s.SenderIP}, initial,
                     Step(ctx, s, checkPassword, findUser, tag));
}

// The initial response is left unnamed and unused; the parameter stays so that the function fits
// saslMech and the table.
Error saslLogin(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view, std::string_view tag) {
  return sasl::Login(Imap(s, tag), {*s.Reader, *s.Writer, s.SenderIP},
                     Step(ctx, s, checkPassword, findUser, tag));
}

}  // namespace vesk::engines::mail::imap::session
