// The ENVELOPE, BODY and BODYSTRUCTURE response texts that a folder computes from a message file
// and keeps in its index. These calls are the one place where the folder reaches the builders.
#pragma once

#include <optional>
#include <string>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/entity.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// The BODY text (extended false) or BODYSTRUCTURE text (true) of the parsed message; reading it
// consumes the body. None while no builder is linked: nothing is then stored, and the text is
// computed on its first request instead.
Result<std::optional<std::string>> buildBodyStruct(common::rawmessage::RawEntity& msg, bool extended);

// The ENVELOPE text of the parsed message's header; none as above.
Result<std::optional<std::string>> buildEnvelope(const common::rawmessage::RawEntity& msg);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
