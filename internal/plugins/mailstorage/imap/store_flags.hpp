// The STORE command's operation and flag list as both mail storages read them, before any
// message is read or changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"

namespace vesk::plugins::mailstorage::imap {

enum class StoreOp {
  Set,  // "": the given flags replace the message's flags
  Add,  // "+": they are added
  Del,  // "-": they are removed
};

struct StoreFlags {
  StoreOp op = StoreOp::Set;
  // The flag names in the order given, repeats kept, none empty.
  std::vector<std::string> names;
};

// "invalid flag": a name that a client may not store on a message.
extern const Error ErrInvalidFlag;

// Whether `name` is a flag a client may store (RFC 3501 2.3.2): a system flag other than \Recent
// (\Seen, \Answered, \Flagged, \Deleted, \Draft, in any letter case) or a keyword that is an
// atom (printable ASCII without "(", ")", "{", "%", "*", "\"", "\\", "]" and blanks). Anything else
// could not be answered inside a FETCH flag list; it fails with ErrInvalidFlag naming it.
Status CheckFlagName(std::string_view name);
// CheckFlagName of every name, the first refusal returned.
Status CheckFlagNames(std::span<const std::string> names);

// Reads the operation `op` ("", "+" or "-"; anything else fails with "invalid op: <op>") and the
// flag names of `flagsS`, separated by blanks. Empty names (the empty text, doubled or outer
// blanks) are dropped, so "" gives no name and FLAGS () clears the flags. A name that
// CheckFlagName refuses fails the whole request.
Result<StoreFlags> ReadStoreFlags(std::string_view op, std::string_view flagsS);

}  // namespace vesk::plugins::mailstorage::imap
