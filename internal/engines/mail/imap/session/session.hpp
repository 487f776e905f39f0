// The IMAP session's AUTHENTICATE logins: the SASL mechanisms PLAIN and LOGIN and the login step
// they share, which records the result in the session and writes the session's log lines.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/net_reader.hpp"
#include "internal/engines/auth/auth.hpp"
#include "internal/engines/mail/mbox/mbox.hpp"

namespace vesk::engines::mail::imap::session {

// The results, compared with Is: "auth ok", "auth failed", "imap client ip banned".
extern const Error ErrAuthOK;
extern const Error ErrAuthFailed;
extern const Error ErrBanned;

// What the login uses of one IMAP session; it belongs to the session's task.
struct Session {
  std::string Sid;       // names the session in log lines
  std::string SenderIP;  // the client's address
  bool authenticated = false;
  std::string authID;      // the mailbox logged in to
  std::string masterUser;  // the master user's name of a master-user login
  std::unique_ptr<mbox::MBox> Mbox;
  std::shared_ptr<common::helpers::NetReader> Reader;
  std::shared_ptr<common::helpers::BufferedWriter> Writer;
};

using authHelper = auth::authHelper;
using findUserHelper = auth::findUserHelper;

// One mechanism's exchange: (session, password check, mailbox resolution, initial response,
// command tag) → ErrAuthOK, or ErrAuthFailed after exactly one failure reply. On success nothing
// is sent: completing the command is the caller's business.
using saslMech = Error (*)(const Context& ctx, Session& s, const authHelper& checkPassword,
                           const findUserHelper& findUser, std::string_view initial,
                           std::string_view tag);

Error saslPlain(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view initial, std::string_view tag);
Error saslLogin(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view initial, std::string_view tag);

// "PLAIN" → saslPlain, "LOGIN" → saslLogin.
extern const std::map<std::string, saslMech, std::less<>> authMechs;

// The login step: ErrAuthOK with the session logged in and its mailbox view open; ErrAuthFailed
// for a refused login (counted unless IP access or a mailbox rename refused it); ErrBanned, after
// the banned reply, when the failure banned the client address; a store error while counting, or
// a mailbox view that cannot be opened, traced.
Error doAuth(const Context& ctx, std::string_view login, std::string_view password,
             const authHelper& checkPassword, const findUserHelper& findUser, Session& s,
             std::string_view tag);

}  // namespace vesk::engines::mail::imap::session
