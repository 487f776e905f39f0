// The decoded texts of a stored message's text parts, for search and previews.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/message/imap_message.hpp"

namespace vesk::common::util {

// For a single-part message, its decoded text; for a multipart message, the decoded texts of its
// top-level parts of a text type (IsTextMediaType) whose last Content-Disposition does
// not contain "attachment", in order. Nested multiparts are not entered. Each text is cleaned of
// NUL bytes and invalid UTF-8; a part whose text cannot be decoded is left out with a DEBUG line.
// Never fails.
std::vector<std::string> MsgDecodedTextParts(const Context& ctx, common::message::ImapMessage& m);

// Whether an entity of this (lower-cased) media type holds text, decoded and searched as such:
// "text/*", and the message types whose content is text (delivery and disposition reports, and
// the fragments of message/partial).
bool IsTextMediaType(std::string_view mediaType);

// Whether a top-level part of a multipart message is one of its texts: a media type beginning
// with "text/" and a last Content-Disposition value ("" when none) without "attachment".
bool IsInlineTextPart(std::string_view mediaType, std::string_view lastDisposition);

}  // namespace vesk::common::util
