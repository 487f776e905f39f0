/*
 * Builds a session record in memory from the caller's values, a random refresh token and an expiry
 * counted from `now`; storing it is left to the caller.
 */
#include "internal/plugins/settingsdb/auth_sessions.hpp"

#include "internal/common/helpers/random_uuid.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::settingsdb {

namespace trace = common::trace;

Result<types::AuthSession> NewAuthSession(std::string_view email, std::string_view fingerprint,
                                          std::string_view passwordCrypted, bool isAdmin, std::string_view ip,
                                          const common::timeutil::Time& now) {
  auto token = common::helpers::NewRandomUUID();
  if (!token) return Fail(trace::Trace(token.error()));
  // The string views are copied into owned strings, so the record outlives the caller's buffers.
  // With `now` at 1 March 10:00 local, ExpiresIn is 8 March 10:00.
  return types::AuthSession{
      .ID = 0,
      .Email = std::string(email),
      .RefreshToken = std::move(*token),
      .Fingerprint = std::string(fingerprint),
      .ExpiresIn = common::timeutil::AddLocalDays(now, authSessionDays),
      .CreatedAt = now,
      .PasswordCrypted = std::string(passwordCrypted),
      .IsAdmin = isAdmin,
      .IP = std::string(ip),
  };
}

}  // namespace vesk::plugins::settingsdb
