// The SMTP session's AUTH logins: the SASL mechanisms PLAIN and LOGIN and the login step they
// share, which records the result in the session and writes the session's log lines.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/net_reader.hpp"
#include "internal/engines/auth/auth.hpp"

namespace vesk::engines::mail::smtp::session {

// The results, compared with Is: "auth ok", "auth failed", "smtp client ip banned".
extern const Error ErrSmtpAuthOK;
extern const Error ErrSmtpAuthFailed;
extern const Error ErrSMTPBanned;

// What the login uses of one SMTP session; it belongs to the session's task.
struct Session {
  std::string Sid;       // names the session in log lines
  std::string SenderIP;  // the client's address
  bool Authenticated = false;
  std::string AuthID;      // the mailbox logged in to
  std::string MasterUser;  // the master user's name of a master-user login
  std::shared_ptr<common::helpers::NetReader> Reader;
  std::shared_ptr<common::helpers::BufferedWriter> Writer;
};

using authHelper = auth::authHelper;
using findUserHelper = auth::findUserHelper;

// One mechanism's exchange: (session, password check, mailbox resolution, initial response) →
// ErrSmtpAuthOK after "235 Authentication successful", or ErrSmtpAuthFailed after exactly one
// failure reply.
using authMech = Error (*)(const Context& ctx, Session& s, const authHelper& checkPassword,
                           const findUserHelper& findUser, std::string_view initial);

Error authPLAIN(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view initial);
Error authLOGIN(const Context& ctx, Session& s, const authHelper& checkPassword,
                const findUserHelper& findUser, std::string_view initial);

// "PLAIN" → authPLAIN, "LOGIN" → authLOGIN.
extern const std::map<std::string, authMech, std::less<>> authMechs;

// The login step: ErrSmtpAuthOK with the session logged in; ErrSmtpAuthFailed for a refused
// login (counted unless IP access or a mailbox rename refused it, each answered here);
// ErrSMTPBanned, after the banned reply, when the failure banned the client address; a store
// error while counting, traced.
Error doAuth(const Context& ctx, std::string_view login, std::string_view password,
             const authHelper& checkPassword, const findUserHelper& findUser, Session& s);

}  // namespace vesk::engines::mail::smtp::session
