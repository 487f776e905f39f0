// The ENVELOPE, BODY and BODYSTRUCTURE texts of IMAP FETCH, built from a parsed message. Both
// mail storages compute them once per message and answer FETCH with the stored texts.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/header.hpp"

namespace vesk::plugins::mailstorage::imap {

// The three texts of one message.
struct MessageStructure {
  std::string Envelope;       // ENVELOPE
  std::string Body;           // BODY: the structure without extension data
  std::string Bodystructure;  // BODYSTRUCTURE: the structure with extension data

  friend bool operator==(const MessageStructure&, const MessageStructure&) = default;
};

// Where the storages differ in the texts they keep.
struct StructureOptions {
  // Every value converted to UTF-8 once, before it is quoted: 7-bit values without NUL as they
  // are, valid UTF-8 without its NULs, others from the character set detected in the value (a
  // conversion that fails keeps the value and writes a DEBUG line). A value that becomes 8-bit
  // is a literal whose {n} counts its converted bytes; an enclosed message's texts go in as built.
  bool toUtf8 = false;
};

// Parses `message` (the bytes of a stored message) and builds its three texts, reading it once.
// Fails only when the message's header cannot be read (the reader's error, untraced).
Result<MessageStructure> BuildStructure(std::string_view message, const StructureOptions& options = {});

// The ENVELOPE text of a message header. Never fails: an address list that the grammar refuses
// is written as a DEBUG line and read entry by entry, each entry it still refuses read leniently
// (a mailbox without domain has the host MISSING_DOMAIN, a source route goes into the route
// field, comments are dropped).
std::string EnvelopeFields(const common::rawmessage::Header& header, const StructureOptions& options = {});

// The BODY (extended false) or BODYSTRUCTURE (extended true) text of `entity`, whose body has
// not been read yet; the body is read to its end, so an entity serves one call. Never fails:
// what cannot be read or parsed is written as a DEBUG line and described as far as it was read.
std::string ToolBodyStruct(common::rawmessage::RawEntity& entity, bool extended,
                           const StructureOptions& options = {});

// Both structure texts of `entity` in one reading of its body: {BODY, BODYSTRUCTURE}.
std::pair<std::string, std::string> BodyAndBodystructure(common::rawmessage::RawEntity& entity,
                                                         const StructureOptions& options = {});

// The members of an entity's extension data: the Content-Type parameters as name-value pairs
// (in name order, empty values left out; NIL when none), the disposition with its parameters,
// and the languages of every "*-Language" field, split at ",", "|" and ";", each a tag without
// comments or blanks (empty ones left out).
std::string toolBparams(const common::rawmessage::Header& header, const StructureOptions& options = {});
std::string toolBdisp(const common::rawmessage::Header& header, const StructureOptions& options = {});
std::string toolBlang(const common::rawmessage::Header& header, const StructureOptions& options = {});

// `value` as an IMAP quoted string (backslash and double quote escaped), or as a literal
// "{n}\r\n..." (n in octets) when it holds a CR, LF or an octet above 0x7F, which a quoted string
// cannot carry. A NUL octet, which no IMAP string may carry, is answered as U+FFFD.
std::string QuotedString(std::string_view value);
// NIL for the empty text, otherwise QuotedString.
std::string NilOrQuoted(std::string_view value);

}  // namespace vesk::plugins::mailstorage::imap
