// The ENVELOPE, BODY and BODYSTRUCTURE response texts that a folder computes from a message file
// and keeps in its index. These calls are the one place where the folder reaches the builders.
#pragma once

#include <string>

#include "internal/common/rawmessage/entity.hpp"
#include "internal/types/imap_folder.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

// The BODY and BODYSTRUCTURE texts of the parsed message, built in one reading of its body, which
// is consumed.
types::MsgBodystructure buildBodyStructs(common::rawmessage::RawEntity& msg);

// The ENVELOPE text of the parsed message's header.
std::string buildEnvelope(const common::rawmessage::RawEntity& msg);

}  // namespace vesk::plugins::mailstorage::maildir::mbox
