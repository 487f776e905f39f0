// What the IMAP and SMTP sessions' SASL logins share: the PLAIN and LOGIN exchanges over the
// connection, told apart only by their prompts, replies and log prefix, and the first half of a
// login, which checks the credentials and counts a failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/helpers/net_reader.hpp"
#include "internal/engines/auth/auth.hpp"

namespace vesk::engines::mail::sasl {

// How one session speaks the exchanges.
struct Dialect {
  std::string plainPrompt;  // sent when PLAIN came without an initial response
  std::string userPrompt;   // LOGIN's two prompts
  std::string passPrompt;
  std::string failReply;    // the final reply of a failed exchange
  bool plainLogsClosed = false;  // PLAIN writes a closed connection as a DEBUG line too
  Error ok, failed;              // the session's success and failure results
  std::function<void(std::string_view)> warn;  // a warning with the session's prefix
};

// What the session's login step answered, and whether it has sent the final reply itself.
struct Outcome {
  Error result;
  bool replied = false;
};
using DoAuth = std::function<Outcome(std::string_view login, std::string_view password)>;

// The connection of one exchange and the client it serves.
struct Conn {
  common::helpers::NetReader& reader;
  common::helpers::BufferedWriter& writer;
  std::string_view senderIP;
};

// PLAIN (RFC 4616): the initial response, or the client's answer to the prompt, decoded and split
// at NUL bytes into authorisation identity, login name and password. Every failure of the exchange
// itself (unreadable or undecodable response, fewer than three parts) sends the failure reply and
// answers `failed` without logging in. Exactly one final reply is sent, none on success when the
// login step sent none.
Error Plain(const Dialect& d, Conn c, std::string_view initial, const DoAuth& doAuth);
// LOGIN: the login name and password asked for in turn; any initial response is ignored.
Error Login(const Dialect& d, Conn c, const DoAuth& doAuth);

// The credentials' verdict for a login step.
struct Attempt {
  bool ok = false;      // logged in: `login` holds the mailbox
  bool banned = false;  // refused, and the failure banned the client address
  auth::Login login;
};

// Checks the credentials with auth::AuthHelper and the mailbox's storage, writing their errors as
// DEBUG lines; a refusal is counted with auth::AuthFailed, whose errors are returned traced.
Result<Attempt> TryLogin(const Context& ctx, std::string_view login, std::string_view password,
                         const auth::authHelper& checkPassword,
                         const auth::findUserHelper& findUser, std::string_view senderIP);

}  // namespace vesk::engines::mail::sasl
