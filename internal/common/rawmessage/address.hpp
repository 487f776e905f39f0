// Address-list header fields (From, Sender, Reply-To, To, Cc, Bcc): parsing into addresses, and
// the normalisation that lets loosely written lists pass the strict grammar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::common::rawmessage {

// One parsed address.
struct Address {
  std::string Name;     // display name, "" when none; encoded words of atoms decoded
  std::string Address;  // local part, "@" and domain; a quoted local part without its quotes

  friend bool operator==(const rawmessage::Address&, const rawmessage::Address&) = default;
};

// Parses an RFC 5322 address list (groups are flattened into their members, the group name
// dropped) in text order. The first error ends the parse ("mail: ..." texts); no partial list is
// returned. Empty entries are errors; domain literals are not accepted.
Result<std::vector<Address>> ParseAddressList(std::string_view text);

// The list split at commas outside double quotes, every entry put through NormalizeAddress,
// trimmed, empty ones dropped, and the rest joined with ", ". Never fails.
std::string NormalizeAddressList(std::string_view text);

// An entry with "<" rewritten as `"name" <address>` (or `<address>` without a name); an entry
// without "<" unchanged; "" when the part after the first "<" has no "@".
std::string NormalizeAddress(std::string_view entry);

}  // namespace vesk::common::rawmessage
