// Per-domain IP access of logins: in a domain that switches it on ("CIDRAccess|<domain>|Enabled"
// on a storage with groupware features), a user logs in only from an address inside a prefix
// pool granted to one of his groups.
#pragma once

#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"

namespace vesk::engines::mail::extensions::cidr_access {

// Whether the login of `mailbox` (by `masterUser` when not empty, whose rules then apply) from
// `clientIP` may proceed. Refused with "access not found" (untraced) when no prefix of the user's
// groups holds the address; a failed read of the domain's switch, and failures of the group,
// storage and pool lookups and of parsing the address, refuse it with their error, traced. A
// domain without a storage, or whose storage has no groupware features, is not restricted.
Status Check(const Context& ctx, std::string_view mailbox, std::string_view masterUser,
             std::string_view clientIP);

// Whether IP access is switched on for the domain; false, with a DEBUG line, when the domain has
// no storage or its switch cannot be read.
bool GetEnabledForDom(const Context& ctx, std::string_view domain);

}  // namespace vesk::engines::mail::extensions::cidr_access
