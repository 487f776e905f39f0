// A stored or queued message, or one part of it, seen part by part through the raw message
// reader: the message view with its header, header-field cursor and multipart reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "internal/common/errors/error.hpp"
#include "internal/common/message/imap_msg_info.hpp"

namespace vesk::common::message {

class ImapMessageHeader;
class ImapMessageHeaderFields;
class ImapMessageMultipartReader;

// The parsed Content-Type field. A parameter that cannot be read sets Err but may leave the media
// type filled, and callers that only need the type use it as given.
struct ParsedContentType {
  std::string MediaType;
  std::map<std::string, std::string> Params;
  Error Err;
};

// Views returned by a message (header, cursors, parts, readers) read from the message's data and
// must not outlive it. A part shares the message's ImapMsgInfo.
class ImapMessage {
public:
  virtual ~ImapMessage() = default;

  // Ends the use of the view; a view may close the file or reader-writer it reads from.
  virtual Status Close() = 0;
  // The whole entity, header and body, as the raw writer writes it.
  virtual std::string GetAsBytes() = 0;
  // The body as stored, not decoded.
  virtual Result<std::string> GetBody() = 0;
  // For a "text/" entity, the body decoded by its last Content-Transfer-Encoding ("7bit" when
  // absent) and its "charset" ("us-ascii" when absent) into UTF-8; otherwise "not a text"; a
  // decoding failure gives "read body text failed: %s".
  virtual Result<std::string> GetDecodedText() = 0;
  virtual std::unique_ptr<ImapMessageHeader> GetHeader() = 0;
  // The information attached by SetInfo; null if none.
  virtual std::shared_ptr<ImapMsgInfo> GetInfo() const = 0;
  // The part at an IMAP section path: each number selects the n-th part (from 1; below 1 counts
  // as 1) of the current multipart entity. Null when a level is not multipart or has no such
  // part; an empty path gives the entity itself.
  virtual std::unique_ptr<ImapMessage> GetPartBySectionNum(std::span<const int64_t> section) = 0;
  virtual bool IsMultipart() = 0;
  // A reader of the parts; null when the entity is not multipart.
  virtual std::unique_ptr<ImapMessageMultipartReader> MultipartReader() = 0;
  // Moves the position of the reader-writer the view reads from, as MessageReaderWriter::Seek.
  virtual Result<int64_t> SeekBody(int64_t offset, int whence) = 0;
  virtual void SetInfo(std::shared_ptr<ImapMsgInfo> info) = 0;
};

class ImapMessageHeader {
public:
  virtual ~ImapMessageHeader() = default;

  // The parsed Content-Type field; "text/plain" when the field is absent.
  virtual ParsedContentType ContentType() = 0;
  // A cursor over the fields of that name, in order; the name is matched in canonical form.
  virtual std::unique_ptr<ImapMessageHeaderFields> FieldsByKey(std::string_view key) = 0;
  // The value of the first field of that name; empty when absent.
  virtual std::string Get(std::string_view key) = 0;
  // A cursor over all fields, in order.
  virtual std::unique_ptr<ImapMessageHeaderFields> GetFields() = 0;
  // The value of the first field of that name, as Get gives it.
  virtual Result<std::string> Text(std::string_view key) = 0;
};

// A cursor over header fields; it starts before the first field.
class ImapMessageHeaderFields {
public:
  virtual ~ImapMessageHeaderFields() = default;

  // The current field's name in canonical form (first letter and each letter after "-" upper
  // case, the others lower case).
  virtual std::string Key() = 0;
  // Moves to the next field; false when there is none.
  virtual bool Next() = 0;
  // The current field as it stands in the message, name and value.
  virtual Result<std::string> Raw() = 0;
  // The current field's value with MIME encoded words (RFC 2047) decoded.
  virtual Result<std::string> Text() = 0;
  // The current field's value, undecoded.
  virtual std::string Value() = 0;
};

class ImapMessageMultipartReader {
public:
  virtual ~ImapMessageMultipartReader() = default;

  // The next part; after the last one ErrEOF, possibly traced.
  virtual Result<std::unique_ptr<ImapMessage>> NextPart() = 0;
};

}  // namespace vesk::common::message
