// The STORE command's operation and flag list as both mail storages read them, before any
// message is read or changed.
#pragma once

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

// Reads the operation `op` ("", "+" or "-"; anything else fails with "invalid op: <op>") and the
// flag names of `flagsS`, separated by blanks. Empty names (the empty text, doubled or outer
// blanks) are dropped, so "" gives no name and FLAGS () clears the flags.
Result<StoreFlags> ReadStoreFlags(std::string_view op, std::string_view flagsS);

}  // namespace vesk::plugins::mailstorage::imap
