// What the PostgreSQL storage computes from a message's bytes: the message view it reads them
// through, and the header items of every entity that the append stores (header_items.hpp).
// The ENVELOPE, BODY and BODYSTRUCTURE texts are imap::EnvelopeFields and
// imap::BodyAndBodystructure with StructureOptions{.toUtf8 = true}.
#pragma once

#include <memory>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_message.hpp"
#include "internal/common/message/message_reader_writer.hpp"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/header_items.hpp"

namespace vesk::plugins::mailstorage::pgsql2::imap_tools {

// A view of the message in `rw`, read from its start whatever its position; the view owns `rw`
// (Close closes it). A failed seek or a header that cannot be read is the traced error, and `rw`
// is closed. The view reads the message once, front to back: make one view per purpose.
Result<std::unique_ptr<common::message::ImapMessage>> GetRawImapMessage(
    const Context& ctx, std::unique_ptr<common::message::MessageReaderWriter> rw);

// The header items of `m` and of every multipart part below it, depth first, an entity before
// its parts: paths {}, {1}, {2}, {2, 1}, ... An enclosed message (message/rfc822) is not entered.
// Reads `m` to its end. Stops silently at the first part that cannot be read, and after part
// 32767 of any level. Never fails.
std::vector<PartHeaders> GetPartsHeaders(const Context& ctx, common::message::ImapMessage& m);

// The items of the fields that `fields` walks, in field order (see HeaderItem). A field without
// ":" is skipped. A decoded value whose character set cannot be converted is "" (a DEBUG line).
std::vector<HeaderItem> GetPartHeaderItems(const Context& ctx, common::message::ImapMessageHeaderFields& fields);

}  // namespace vesk::plugins::mailstorage::pgsql2::imap_tools
