// The Maildir storage's message views: the shared view of a stored message, over the message file.
#pragma once

#include "internal/common/rawmessage/imapview/raw_rfc822_message.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

using common::rawmessage::imapview::ErrInvalidArgument;
using common::rawmessage::imapview::newRawRfc822message;
using common::rawmessage::imapview::rawRfc822message;

}  // namespace vesk::plugins::mailstorage::maildir::mbox
