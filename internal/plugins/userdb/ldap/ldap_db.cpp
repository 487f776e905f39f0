// The cached directory lookups of the LDAP directory: authentication, main addresses, aliases,
// quotas, the group lists and the global address list.

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/ldap_lookup.hpp"

namespace vesk::plugins::userdb::ldap {

namespace trace = common::trace;
using types::GALObjectInfo;

namespace {

// The key of the AuthCache digests: drawn once per process, never written anywhere.
const std::array<unsigned char, 32>& authKeySecret() {
  // A function-local static is initialised once even when several threads arrive together, so
  // concurrent first logins share the same bytes. With two different secrets, one password would
  // give two keys and cached answers would be missed.
  static const std::array<unsigned char, 32> secret = [] {
    std::array<unsigned char, 32> k{};
    // RAND_bytes reports success only by returning 1; on any other result the whole array is
    // filled from the fallback, so the zeroed start value never serves as the key.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      std::random_device rd;  // the kernel's random source on Linux
      // Each call of rd() yields an unsigned int, of which the cast keeps the low eight bits.
      for (auto& b : k) b = static_cast<unsigned char>(rd());
    }
    return k;
  }();
  return secret;
}

}  // namespace

std::string ldapUserDB::authCacheKey(std::string_view sourceId, std::string_view user,
                                     std::string_view password) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& secret = authKeySecret();
  // The password is passed with its length because a string_view need not end in a null byte. HMAC
  // sets len to the bytes written, 32 for SHA-256; EVP_MAX_MD_SIZE leaves room for any digest.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac, &len);
  std::string hex;
  hex.reserve(2 * len);
  // The zero padding keeps two digits per byte, so 0x0a becomes "0a" and the digest part has a
  // fixed length.
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", mac[i]);
  return fmt::format("{}|{}|{}", sourceId, user, hex);
}

std::string ldapUserDB::ubeCacheKey(std::string_view sourceId, std::string_view address) {
  return fmt::format("{}|{}", sourceId, address);
}
std::string ldapUserDB::eaCacheKey(std::string_view sourceId, std::string_view alias) {
  return fmt::format("{}|{}", sourceId, alias);
}
std::string ldapUserDB::neCacheKey(std::string_view sourceId, std::string_view address) {
  return fmt::format("{}|{}", sourceId, address);
}
std::string ldapUserDB::uqCacheKey(std::string_view sourceId, std::string_view address) {
  return fmt::format("{}|{}", sourceId, address);
}
// Both group lists live in GroupListCache, so the second part is all that separates them:
// "corp|name_list" and "corp|email_list".
std::string ldapUserDB::groupListCacheKey(std::string_view sourceId, std::string_view list) {
  return fmt::format("{}|{}", sourceId, list);
}
// An empty address gives "corp|", the key under which GetGALAllObjectsInfos keeps the whole list.
std::string ldapUserDB::galCacheKey(std::string_view sourceId, std::string_view address) {
  return fmt::format("{}|{}", sourceId, address);
}

// Does not go through cachedLookup: whether a hit may be used depends on checkMaster, and whether
// an answer may be stored depends on the binds as well as on the searches.
Result<AuthResult> ldapUserDB::Auth(const Context& ctx, std::string_view sourceId,
                                    std::string_view address, std::string_view password,
                                    bool checkMaster) {
  // The shared pointer keeps this set of caches alive for the whole call, even if another thread
  // runs Init and replaces it meanwhile.
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  // Must come before any bind: LDAP treats a simple bind with a name and an empty password as
  // unauthenticated, and a server may answer it with success.
  if (password.empty()) return AuthResult{};
  auto& authCache = (*h)->AuthCache;
  const std::string key = authCacheKey(sourceId, address, password);
  // An entry made without the master check cannot serve a call that asks for it. That call goes to
  // the server, and its answer replaces the entry under the same key. An entry made with the check
  // serves both kinds of call.
  if (const auto hit = authCache.GetValue(key); hit && (!checkMaster || hit->MasterChecked)) {
    return AuthResult{hit->Res, hit->IsMaster};
  }
  auto conn = udb::OpenConnection(ctx, sdbPluginRoot, sourceId);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto result = conn->CheckAuth(ctx, address, password, checkMaster);
  if (!result) return Fail(trace::Trace(result.error()));
  // "Not authenticated" because the user could not be looked up, or because a server gave no
  // verdict on the password, is no answer to keep.
  if (conn->FailedSearches == 0 && (result->Ok || conn->UnansweredBinds == 0)) {
    // A success is stored even if some bind went unanswered; a failure only if none did. The cache
    // time is read here, so an answer that is not kept costs no settings read for it.
    authCache.Set(key, cache::AuthData{result->Ok, result->IsMaster, checkMaster},
                  getCacheTTL(ctx, sourceId));
  }
  return *result;
}

Result<std::string> ldapUserDB::UserByEmail(const Context& ctx, std::string_view sourceId,
                                            std::string_view address) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  // The lambdas may capture by reference because cachedLookup runs them before it returns. The
  // first is called only when an answer is stored, the second only on a miss.
  auto r = cachedLookup<std::string>(
      ctx, sourceId, (*h)->UbeCache, ubeCacheKey(sourceId, address),
      [&] { return getCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) { return conn.UserByEmail(ctx, address); });
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::string> ldapUserDB::NormalEmail(const Context& ctx, std::string_view sourceId,
                                            std::string_view address) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  // The entry is filled by the connection's NormalizeEmail and kept apart from the answers of
  // UserByEmail, which uses the same key text in another cache.
  auto r = cachedLookup<std::string>(
      ctx, sourceId, (*h)->NeCache, neCacheKey(sourceId, address),
      [&] { return getCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) { return conn.NormalizeEmail(ctx, address); });
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<int64_t> ldapUserDB::UserQuotaMB(const Context& ctx, std::string_view sourceId,
                                        std::string_view address) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  // A quota of -1 that came from a failed search reaches the caller but is not stored, so the next
  // call asks the directory again.
  auto r = cachedLookup<int64_t>(
      ctx, sourceId, (*h)->UqCache, uqCacheKey(sourceId, address),
      [&] { return getCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) { return conn.UserQuotaMB(ctx, address); });
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<std::string>> ldapUserDB::ExpandAlias(const Context& ctx,
                                                         std::string_view sourceId,
                                                         std::string_view address) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  auto r = cachedLookup<std::vector<std::string>>(
      ctx, sourceId, (*h)->EaCache, eaCacheKey(sourceId, address),
      [&] { return getCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) { return conn.ExpandAlias(ctx, address); });
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<std::string>> ldapUserDB::GetGroupNameList(const Context& ctx,
                                                              std::string_view sourceId) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  // A miss on the name list fills only the name list; the e-mail list has its own entry and its
  // own search.
  auto r = cachedLookup<std::vector<std::string>>(
      ctx, sourceId, (*h)->GroupListCache, groupListCacheKey(sourceId, "name_list"),
      [&] { return getCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) { return conn.GroupList(ctx); });
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<std::string>> ldapUserDB::GetGroupEmailList(const Context& ctx,
                                                               std::string_view sourceId) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  auto r = cachedLookup<std::vector<std::string>>(
      ctx, sourceId, (*h)->GroupListCache, groupListCacheKey(sourceId, "email_list"),
      [&] { return getCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) { return conn.GroupEmailList(ctx); });
  if (!r) return Fail(trace::Trace(r.error()));
  return r;
}

Result<std::vector<GALObjectInfo>> ldapUserDB::GetGALAllObjectsInfos(const Context& ctx,
                                                                     std::string_view sourceId) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  using Cached = std::vector<std::optional<GALObjectInfo>>;
  // GALCache holds lists of optional records because single-address answers share it, and those
  // must be able to say "no such record". The whole list is therefore wrapped on the way in and
  // unwrapped below.
  auto r = cachedLookup<Cached>(
      ctx, sourceId, (*h)->GALCache, galCacheKey(sourceId, ""),
      [&] { return getGALCacheTTL(ctx, sourceId); },
      [&](udb::activeConn& conn) -> Result<Cached> {
        auto all = conn.GetGALAllUsersInfos(ctx);
        if (!all) return Fail(trace::Trace(all.error()));
        // The move iterators take the records out of `all`, which is local and not used again, and
        // wrap each one in an optional.
        return Cached(std::make_move_iterator(all->begin()), std::make_move_iterator(all->end()));
      });
  if (!r) return Fail(trace::Trace(r.error()));
  std::vector<GALObjectInfo> list;
  list.reserve(r->size());
  for (auto& record : *r) {
    // The check guards the dereference; an empty optional is skipped, so the caller gets plain
    // records only.
    if (record) list.push_back(std::move(*record));
  }
  return list;
}

Result<std::optional<GALObjectInfo>> ldapUserDB::GetGALObjectInfo(const Context& ctx,
                                                                  std::string_view sourceId,
                                                                  std::string_view address) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  using Cached = std::vector<std::optional<GALObjectInfo>>;
  auto search = [&](udb::activeConn& conn) -> Result<Cached> {
    auto one = conn.GetGALObjectInfo(ctx, address);
    if (!one) return Fail(trace::Trace(one.error()));
    // An address without a record becomes a list holding one empty optional, so its absence is
    // cached like any other answer.
    return Cached{std::move(*one)};
  };
  // The empty address's key is the whole list's: such a call neither reads nor writes it.
  auto r = address.empty()
               ? uncachedLookup<Cached>(ctx, sourceId, search)
               : cachedLookup<Cached>(ctx, sourceId, (*h)->GALCache, galCacheKey(sourceId, address),
                                      [&] { return getGALCacheTTL(ctx, sourceId); }, search);
  if (!r) return Fail(trace::Trace(r.error()));
  // front() is undefined on an empty vector, so an empty list is turned into "no record" first.
  return r->empty() ? std::nullopt : std::move(r->front());
}

}  // namespace vesk::plugins::userdb::ldap
