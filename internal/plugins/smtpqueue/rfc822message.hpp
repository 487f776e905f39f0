// Read-only IMAP message views over queued raw messages, shared by both SMTP queue stores: the
// message (or part), its header, a header-field cursor and a multipart reader.
#pragma once

#include <memory>

#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_message.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::plugins::smtpqueue {

// "invalid argument": SeekBody of a part view, which has no byte source of its own.
extern const Error ErrInvalid;

// Reads the header of the message in `source` (from its current position) and returns a view of
// it that keeps `source` for SeekBody; a header that cannot be read is the traced error, and so
// is a null source ("no message source"). The view
// reads the message once, as one stream: to read it again, move the source back and make a new
// view. The view never closes `source`. Not thread-safe; the view carries no message information.
Result<std::unique_ptr<common::message::ImapMessage>> NewRfc822Message(
    std::shared_ptr<common::message::MessageReaderWriter> source);

}  // namespace vesk::plugins::smtpqueue
