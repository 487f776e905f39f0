// IMAP message views over a raw entity: the header, header-field and part-reader views, and the
// entity operations that every message view answers alike. The Maildir storage's views and the
// queues' views add what differs (the file or source behind a view, its message information).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/message/imap_message.hpp"

namespace vesk::common::rawmessage::imapview {

// The header of an entity that outlives the view.
class HeaderView final : public common::message::ImapMessageHeader {
public:
  explicit HeaderView(Header& header) : header_(header) {}

  // "text/plain" without parameters when the field is absent.
  common::message::ParsedContentType ContentType() override { return header_.ContentType(); }
  // The fields of `key` (matched in canonical form), in message order.
  std::unique_ptr<common::message::ImapMessageHeaderFields> FieldsByKey(std::string_view key) override;
  // The first field of `key` in message order; "" when none.
  std::string Get(std::string_view key) override { return header_.Get(key); }
  std::unique_ptr<common::message::ImapMessageHeaderFields> GetFields() override;
  // As Get: not decoded, never an error.
  Result<std::string> Text(std::string_view key) override { return header_.Text(key); }

private:
  Header& header_;
};

// A cursor over header fields. Key, Raw, Text and Value only after a Next that returned true.
class HeaderFieldsView final : public common::message::ImapMessageHeaderFields {
public:
  explicit HeaderFieldsView(HeaderFields fields) : fields_(std::move(fields)) {}

  std::string Key() override { return fields_.Key(); }
  bool Next() override { return fields_.Next(); }
  // The field as read, every line ending in CRLF.
  Result<std::string> Raw() override { return fields_.Raw(); }
  // The value with RFC 2047 encoded words decoded; a word that cannot be decoded is the error.
  Result<std::string> Text() override;
  // The unfolded value.
  std::string Value() override { return fields_.Value(); }

private:
  HeaderFields fields_;
};

// Makes the view of a part that a part reader handed out.
using PartViewFn = std::function<std::unique_ptr<common::message::ImapMessage>(RawEntity)>;

// The parts of a multipart entity, each made a view by `makePart`.
class MultipartReaderView final : public common::message::ImapMessageMultipartReader {
public:
  MultipartReaderView(std::shared_ptr<rawmessage::MultipartReader> reader, PartViewFn makePart)
      : reader_(std::move(reader)), makePart_(std::move(makePart)) {}

  // The next part, or the part reader's error (common::message::ErrEOF after the last part).
  Result<std::unique_ptr<common::message::ImapMessage>> NextPart() override;

private:
  std::shared_ptr<rawmessage::MultipartReader> reader_;
  PartViewFn makePart_;
};

// The operations of a message view that depend only on its entity. The body is a stream read at
// most once: whichever operation reads it first consumes it. One caller at a time.
class EntityView : public common::message::ImapMessage {
public:
  // The entity as the raw writer writes it: Mime-Version on top, then the body. A write error
  // ends it; what was written until then is returned.
  std::string GetAsBytes() override;
  // The rest of the undecoded body.
  Result<std::string> GetBody() override;
  // For a "text/" media type: the body decoded by the last Content-Transfer-Encoding field
  // ("7bit" when none or empty) and the "charset" parameter ("us-ascii" when missing, an empty
  // one passed as it is) into UTF-8, with the codec's errors unchanged; otherwise "not a text".
  Result<std::string> GetDecodedText() override;
  std::unique_ptr<common::message::ImapMessageHeader> GetHeader() override;
  // Walks down one multipart level per number, taking that many parts (0 or less counts as 1);
  // null when a level is not multipart or runs out of parts. The empty list gives a view of this
  // entity. The result is made by sectionView.
  std::unique_ptr<common::message::ImapMessage> GetPartBySectionNum(std::span<const int64_t> section) override;
  bool IsMultipart() override;
  // Whether the entity's body is an embedded message (see RawEntity::IsMessage).
  bool IsEmbeddedMessage() const { return msg_.IsMessage(); }
  // Null when the entity is not multipart; the parts are made views by partMaker.
  std::unique_ptr<common::message::ImapMessageMultipartReader> MultipartReader() override;

protected:
  explicit EntityView(RawEntity msg) : msg_(std::move(msg)) {}

  // The view GetPartBySectionNum gives for the entity it reached.
  virtual std::unique_ptr<common::message::ImapMessage> sectionView(RawEntity entity) = 0;
  // How a part reader made now turns its parts into views.
  virtual PartViewFn partMaker() = 0;
  // GetDecodedText; with `wrapOpenFailure` a codec that cannot be opened is the untraced error
  // "read body text failed: %s" with the codec's text.
  Result<std::string> decodedText(bool wrapOpenFailure);

  RawEntity msg_;
};

// "not a text": GetDecodedText of an entity that holds no text (util::IsTextMediaType). Matched
// with Is.
extern const Error ErrNotAText;

}  // namespace vesk::common::rawmessage::imapview
