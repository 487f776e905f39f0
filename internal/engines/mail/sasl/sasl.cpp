/*
 * Runs the PLAIN and LOGIN dialogues and passes the decoded name and password to the session's
 * login step. Every way out of a dialogue goes through Refuse, when no login was tried, or Finish,
 * which judges the login step's outcome; between them they keep to one final failure reply.
 * TryLogin is the part that a session's login step calls back into for the credentials and the
 * failure count.
 */
#include "internal/engines/mail/sasl/sasl.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/base64.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/email.hpp"
#include "internal/plugins/mailstorage/lookups.hpp"

namespace vesk::engines::mail::sasl {

namespace journal = common::journal;
namespace helpers = common::helpers;
namespace trace = common::trace;

namespace {

// Reply errors are ignored: the exchange goes on as if the reply had been sent.
void Send(Conn c, std::string_view msg) { (void)helpers::SendMsg(c.writer, msg); }

// One response line, trimmed; none when the read fails or the line is too long.
std::optional<std::string> ReadResponse(Conn c, bool logClosed) {
  auto line = c.reader.ReadLine();
  if (!line) {
    // A client that hangs up is logged only on request; other read errors are always logged.
    if (logClosed || !Is(line.error(), helpers::ErrEOF)) journal::Debug(line.error());
    return std::nullopt;
  }
  if (line->tooLong) return std::nullopt;
  return std::string(common::helpers::unicode::TrimSpace(line->line));
}

// The response decoded; a decoding error (which names no input) is a DEBUG line.
std::optional<std::string> Decode(std::string_view text) {
  // A cancelling "*" has no branch of its own: it is not Base64, so it fails here like any bad
  // response.
  auto bytes = common::rawmessage::Base64DecodeStrict(text);
  if (!bytes) {
    journal::Debug(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::optional<std::string> ReadDecoded(Conn c, bool logClosed) {
  auto text = ReadResponse(c, logClosed);
  if (!text) return std::nullopt;
  return Decode(*text);
}

Error Refuse(const Dialect& d, Conn c) {
  Send(c, d.failReply);
  return d.failed;
}

Error Finish(const Dialect& d, Conn c, std::string_view login, const Outcome& o) {
  if (Is(o.result, d.ok)) return o.result;
  // Only the plain failure result gets this warning; a ban or a store error passes by it.
  if (Is(o.result, d.failed)) {
    d.warn(fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", c.senderIP,
                       login));
  }
  // The login step may have answered already, and a second final reply would put the client out of
  // step.
  if (!o.replied) Send(c, d.failReply);
  return d.failed;
}

// The parts are views into `s`, which must outlive them. "x\0ann\0pw" gives "x", "ann" and "pw";
// text without NUL gives one part, and empty text one empty part.
std::vector<std::string_view> SplitNul(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t at; (at = s.find('\0')) != std::string_view::npos; s.remove_prefix(at + 1)) {
    parts.push_back(s.substr(0, at));
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

Error Plain(const Dialect& d, Conn c, std::string_view initial, const DoAuth& doAuth) {
  std::optional<std::string> bytes;
  // An initial response of spaces alone counts as absent and leads to the prompt.
  if (const auto given = common::helpers::unicode::TrimSpace(initial); !given.empty()) {
    bytes = Decode(given);
  } else {
    Send(c, d.plainPrompt);
    bytes = ReadDecoded(c, d.plainLogsClosed);
  }
  if (!bytes) return Refuse(d, c);
  const auto parts = SplitNul(*bytes);
  if (parts.size() < 3) return Refuse(d, c);
  return Finish(d, c, parts[1], doAuth(parts[1], parts[2]));
}

Error Login(const Dialect& d, Conn c, const DoAuth& doAuth) {
  Send(c, d.userPrompt);
  const auto login = ReadDecoded(c, false);
  // The password is not asked for once the name has failed to decode.
  if (!login) return Refuse(d, c);
  Send(c, d.passPrompt);
  const auto password = ReadDecoded(c, false);
  if (!password) return Refuse(d, c);
  return Finish(d, c, *login, doAuth(*login, *password));
}

Result<Attempt> TryLogin(const Context& ctx, std::string_view login, std::string_view password,
                         const auth::authHelper& checkPassword,
                         const auth::findUserHelper& findUser, std::string_view senderIP) {
  Attempt a;
  auto l = auth::AuthHelper(ctx, login, password, checkPassword, findUser);
  if (!l) {
    journal::Debug(l.error());
  } else if (auto p = plugins::mailstorage::GetPlugin(
                 ctx, common::util::SplitEmail(l->Mailbox).domain);
             !p) {
    journal::Debug(p.error().Message());
  } else {
    a.ok = true;
    a.login = std::move(*l);
    return a;
  }
  // Reached both by refused credentials and by a mailbox whose domain has no storage, so both
  // count against the client address.
  auto banned = auth::AuthFailed(ctx, senderIP);
  if (!banned) return Fail(trace::Trace(banned.error()));
  a.banned = *banned;
  return a;
}

}  // namespace vesk::engines::mail::sasl
