/*
 * Keeps the connection record of each source as separate keys in the active settings store, next
 * to a list of source ids that decides whether a source exists. Reading, writing and deleting all
 * ask that list first and then walk one field table, where std::visit picks the Read or Write
 * overload that fits the member's type. Saving and deleting change the list before the keys, and
 * nothing is rolled back when a later step fails.
 */
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/trace/trace.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::userdb::pgsql::tools {

namespace trace = common::trace;

namespace {

// One field of the record: its key suffix and its member, a string or an integer setting.
struct Field {
  std::string_view name;
  // The pointer's type selects the overload: Port is an int64_t member and goes through
  // settings::base::Int64. A third type would need its own alternative here and its own Read and
  // Write.
  std::variant<std::string ConnParams::*, int64_t ConnParams::*> member;
};

// Read, written and deleted in this order.
constexpr Field kFields[] = {
    {"Host", &ConnParams::Host},
    {"Port", &ConnParams::Port},
    {"Db", &ConnParams::Db},
    {"User", &ConnParams::User},
    {"Pass", &ConnParams::Pass},
    {"MaxConn", &ConnParams::MaxConn},
    {"MasterUsersGroup", &ConnParams::MasterUsersGroup},
};

// A pool needs room for a connection of its own beside the ones its callers hold.
constexpr int64_t kMinMaxConn = 3;

settings::base::StringList SourceIDs(std::string_view root) {
  return {fmt::format("{}|SourceIDs", root)};
}

// The id goes in exactly as given, so a record is found again only under the same spelling, even
// where the list treats two spellings as one.
std::string Key(std::string_view root, std::string_view sourceId, const Field& f) {
  return fmt::format("{}|{}|{}", root, sourceId, f.name);
}

// The member is assigned only after a successful read.
Status Read(const Context& ctx, const std::string& key, std::string ConnParams::*m, ConnParams& p) {
  auto v = settings::base::String{key}.Get(ctx);
  if (!v) return Fail(v.error());
  p.*m = std::move(*v);
  return {};
}

Status Read(const Context& ctx, const std::string& key, int64_t ConnParams::*m, ConnParams& p) {
  auto v = settings::base::Int64{key}.Get(ctx);
  if (!v) return Fail(v.error());
  p.*m = *v;
  return {};
}

Status Write(const Context& ctx, const std::string& key, std::string ConnParams::*m,
             const ConnParams& p) {
  return settings::base::String{key}.Set(ctx, p.*m);
}

Status Write(const Context& ctx, const std::string& key, int64_t ConnParams::*m,
             const ConnParams& p) {
  return settings::base::Int64{key}.Set(ctx, p.*m);
}

}  // namespace

Result<ConnParams> GetSettings(const Context& ctx, std::string_view root,
                               std::string_view sourceId) {
  // Unset keys read as empty, so without this test an unknown source would pass for one with an
  // empty record.
  if (!SourceIDs(root).Contains(ctx, sourceId)) {
    return Fail(trace::Error("no settings for this source id"));
  }
  ConnParams p;
  for (const Field& f : kFields) {
    const auto s =
        std::visit([&](auto m) { return Read(ctx, Key(root, sourceId, f), m, p); }, f.member);
    if (!s) return Fail(trace::Trace(s.error()));
  }
  return p;
}

Status SetSettings(const Context& ctx, std::string_view root, std::string_view sourceId,
                   const ConnParams& params) {
  // Asking first keeps a repeated save from appending the id again.
  if (!SourceIDs(root).Contains(ctx, sourceId)) {
    if (auto s = SourceIDs(root).Append(ctx, sourceId); !s) return Fail(trace::Trace(s.error()));
  }
  // The limit is applied to a copy: a MaxConn of 2 is stored as 3 while the caller's record keeps
  // 2.
  ConnParams p = params;
  p.MaxConn = std::max(p.MaxConn, kMinMaxConn);
  for (const Field& f : kFields) {
    const auto s =
        std::visit([&](auto m) { return Write(ctx, Key(root, sourceId, f), m, p); }, f.member);
    if (!s) return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status DelSettings(const Context& ctx, std::string_view root, std::string_view sourceId) {
  if (!SourceIDs(root).Contains(ctx, sourceId)) return Fail(NewError("no such sourceID"));
  // Once the id is off the list, GetSettings refuses the source, even if a Del below fails and
  // leaves keys behind.
  if (auto s = SourceIDs(root).Exclude(ctx, sourceId); !s) return Fail(trace::Trace(s.error()));
  for (const Field& f : kFields) {
    // Del removes a key whatever its type.
    if (auto s = settings::base::String{Key(root, sourceId, f)}.Del(ctx); !s) {
      return Fail(trace::Trace(s.error()));
    }
  }
  return {};
}

std::string PasswordHash(std::string_view password) {
  // The buffer fits the largest digest OpenSSL has; n receives the real length, 64 bytes for
  // SHA-512.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha512(), nullptr);
  // The width of two keeps leading zeros: byte 10 becomes "0a", so 64 bytes make 128 characters.
  return fmt::format("{:02x}", fmt::join(std::span(md, n), ""));
}

}  // namespace vesk::plugins::userdb::pgsql::tools
