/*
 * Moves an LDAP source's settings between the record and its single keys, driven by one table that
 * pairs each field's name with its member pointer. Reading, writing and deleting are loops over
 * that table; std::visit recovers the field's type, and HandleOf picks the setting handle for it.
 * Reading first requires the source to be listed under SourceIDs and corrects some values after
 * the walk. Writing and deleting neither consult nor change that list, so keeping it in step is up
 * to the caller.
 */
#include "internal/plugins/userdb/ldap/tools/tools.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/plugin_errors/plugin_errors.hpp"
#include "internal/settings/base/handles.hpp"

namespace vesk::plugins::userdb::ldap::tools {

namespace trace = common::trace;
using P = structs::LdapConnectionParams;

namespace {

// The setting handle that stores a field of type T.
template <typename T>
struct HandleOf;
template <>
struct HandleOf<int64_t> {
  using type = settings::base::Int64;
};
template <>
struct HandleOf<std::string> {
  using type = settings::base::String;
};
template <>
struct HandleOf<bool> {
  using type = settings::base::Bool;
};
template <>
struct HandleOf<std::vector<std::string>> {
  using type = settings::base::StringList;
};

// One field of the record: its name, which is also its key suffix, and its member.
struct Field {
  std::string_view name;
  // The alternative held decides which handle type reads and writes the key; a field of a new type
  // needs an alternative here and a HandleOf specialisation.
  std::variant<int64_t P::*, std::string P::*, bool P::*, std::vector<std::string> P::*> member;
};

// Name and member come from the same token and cannot drift apart. Renaming a member therefore
// also renames its key, and values stored under the old key are no longer found.
#define VESK_FIELD(name) \
  Field { #name, &P::name }

// The order in which GetSettings reads the keys.
constexpr std::array kReadOrder = {
    VESK_FIELD(CacheTTL),
    VESK_FIELD(UserAddSearchFilter),
    VESK_FIELD(UserQuotaAttr),
    VESK_FIELD(UserRDNAttr),
    VESK_FIELD(AliasObjectclass),
    VESK_FIELD(AliasMailAttr),
    VESK_FIELD(AliasRedirectAttr),
    VESK_FIELD(AlternateMailAttr),
    VESK_FIELD(MemberofAttr),
    VESK_FIELD(UserMailAttr),
    VESK_FIELD(UserObjectclass),
    VESK_FIELD(GroupAddSearchFilter),
    VESK_FIELD(GroupObjectclass),
    VESK_FIELD(GroupMemberAttr),
    VESK_FIELD(GroupMemberDn),
    VESK_FIELD(GroupNameAttr),
    VESK_FIELD(GroupMailAttr),
    VESK_FIELD(MasterUserGroup),
    VESK_FIELD(MasterUserGroupNameAttr),
    VESK_FIELD(ConnectURIs),
    VESK_FIELD(ConnectBindDN),
    VESK_FIELD(ConnectPassword),
    VESK_FIELD(ConnectBaseDN),
    VESK_FIELD(ConnectTLSMinVer),
    VESK_FIELD(EmailAlternate),
    VESK_FIELD(EmailRedirect),
    VESK_FIELD(EmailGroups),
    VESK_FIELD(GALCacheTTL),
    VESK_FIELD(GALObjectsFilter),
    VESK_FIELD(GALUserNameAttr),
    VESK_FIELD(GALUserEmailAttr),
    VESK_FIELD(GALUserAltEmailAttr),
    VESK_FIELD(GALUserPhoneAttr),
    VESK_FIELD(GALUserPhotoAttr),
    VESK_FIELD(GALUserBirthdayAttr),
    VESK_FIELD(GALUserAddressAttr),
    VESK_FIELD(GALUserOrganizationAttr),
    VESK_FIELD(GALUserRoleAttr),
    VESK_FIELD(GALGroupNameAttr),
    VESK_FIELD(GALGroupEmailAttr),
    VESK_FIELD(GALAliasNameAttr),
    VESK_FIELD(GALAliasEmailAttr),
};

#undef VESK_FIELD

// A field added to the struct must be added to the table and counted here as well, otherwise it is
// neither read, written nor deleted.
static_assert(kReadOrder.size() == 42);

// Writes go in the read order, except that GroupAddSearchFilter follows GroupMailAttr.
constexpr auto kWriteOrder = [] {
  auto order = kReadOrder;
  const auto at = [&](std::string_view name) {
    return std::find_if(order.begin(), order.end(), [&](const Field& f) { return f.name == name; });
  };
  // Rotates positions 11 to 16 left by one: GroupAddSearchFilter goes from 11 to 16, and
  // GroupObjectclass up to GroupMailAttr each move one place forward. The two assertions below pin
  // both ends of that range.
  std::rotate(at("GroupAddSearchFilter"), at("GroupAddSearchFilter") + 1, at("GroupMailAttr") + 1);
  return order;
}();

static_assert(kWriteOrder[11].name == "GroupObjectclass");
static_assert(kWriteOrder[16].name == "GroupAddSearchFilter");

settings::base::StringList SourceIDs(std::string_view root) {
  return {fmt::format("{}|SourceIDs", root)};
}

std::string Key(std::string_view root, std::string_view sourceId, const Field& f) {
  return fmt::format("{}|{}|{}", root, sourceId, f.name);
}

}  // namespace

Result<P> GetSettings(const Context& ctx, std::string_view root, std::string_view sourceId) {
  // This must come first: unset keys read as empty values, so an unlisted id would otherwise yield
  // a plausible default record.
  if (!SourceIDs(root).Contains(ctx, sourceId)) {
    return Fail(trace::Trace(plugin_errors::ErrNoSuchID));
  }
  P p;
  for (const Field& f : kReadOrder) {
    const Status s = std::visit(
        [&]<typename T>(T P::*member) -> Status {
          // T is deduced from the member pointer, so a bool field is read through the Bool handle
          // and its value fits the member without conversion.
          auto v = typename HandleOf<T>::type{Key(root, sourceId, f)}.Get(ctx);
          if (!v) return Fail(v.error());
          p.*member = std::move(*v);
          return {};
        },
        f.member);
    // The partly filled record is dropped, so callers get a complete record or an error.
    if (!s) return Fail(trace::Trace(s.error()));
  }
  // The corrections touch the returned copy and not the store: a stored 5 is read as 10, while 600
  // stays. Writing a record back after reading it stores the corrected values.
  p.CacheTTL = std::max(p.CacheTTL, kMinCacheTTL);
  if (p.ConnectTLSMinVer.empty()) p.ConnectTLSMinVer = kDefaultTLSMinVer;
  // Unlike CacheTTL, this is replaced and not raised to its minimum: 0 becomes 1440, but 1 stays
  // 1.
  if (p.GALCacheTTL < 1) p.GALCacheTTL = kDefaultGALCacheTTL;
  return p;
}

// Values are stored without the corrections made on reading, so a CacheTTL of 0 is handed on as 0.
Status WriteSettings(const Context& ctx, std::string_view root, std::string_view sourceId,
                     const P& params) {
  for (const Field& f : kWriteOrder) {
    const Status s = std::visit(
        [&]<typename T>(T P::*member) {
          return typename HandleOf<T>::type{Key(root, sourceId, f)}.Set(ctx, params.*member);
        },
        f.member);
    if (!s) return Fail(trace::Trace(s.error()));
  }
  return {};
}

Status DeleteSettings(const Context& ctx, std::string_view root, std::string_view sourceId) {
  // Follows the write order, so a failure leaves the fields before it deleted and those after it
  // in place.
  for (const Field& f : kWriteOrder) {
    // Del removes a key whatever its type.
    if (auto s = settings::base::String{Key(root, sourceId, f)}.Del(ctx); !s) {
      return Fail(trace::Trace(s.error()));
    }
  }
  return {};
}

}  // namespace vesk::plugins::userdb::ldap::tools
