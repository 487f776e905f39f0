/*
 * Presents rawmessage entities, headers and multipart readers through the common::message
 * interfaces, wrapping results in new view objects and leaving the parsing to rawmessage. Parts
 * read through a MultipartReaderView pass through its makePart_ callback, which EntityView
 * supplies from partMaker. GetBody and GetDecodedText both read from the same msg_.Body.
 */
#include "internal/common/rawmessage/imapview/imapview.hpp"

#include <algorithm>

#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/media_type.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/util/text_parts.hpp"

namespace vesk::common::rawmessage::imapview {

const Error ErrNotAText = NewError("not a text");

std::unique_ptr<common::message::ImapMessageHeaderFields> HeaderView::FieldsByKey(std::string_view key) {
  return std::make_unique<HeaderFieldsView>(header_.FieldsByKey(key));
}

std::unique_ptr<common::message::ImapMessageHeaderFields> HeaderView::GetFields() {
  return std::make_unique<HeaderFieldsView>(header_.Fields());
}

Result<std::string> HeaderFieldsView::Text() {
  auto decoded = fields_.Text();
  if (decoded.Err) return Fail(decoded.Err);
  return std::move(decoded.Text);
}

Result<std::unique_ptr<common::message::ImapMessage>> MultipartReaderView::NextPart() {
  auto part = reader_->NextPart();
  if (!part) return Fail(part.error());
  return makePart_(std::move(*part));
}

std::string EntityView::GetAsBytes() {
  std::string out;
  StringOutput w(out);
  (void)msg_.WriteTo(w);  // a failed write keeps what was written before it
  return out;
}

Result<std::string> EntityView::GetBody() { return ReadAll(*msg_.Body); }

Result<std::string> EntityView::GetDecodedText() { return decodedText(false); }

Result<std::string> EntityView::decodedText(bool wrapOpenFailure) {
  const auto type = msg_.header.ContentType();
  if (!util::IsTextMediaType(type.MediaType)) return Fail(ErrNotAText);
  const auto encodings = msg_.header.Values("Content-Transfer-Encoding");
  // With repeated fields the lowest one counts, unlike Header::Get, which takes the top-most.
  std::string encoding = encodings.empty() ? "" : FieldToken(encodings.back());
  if (encoding.empty()) encoding = "7bit";
  const auto charset = type.Params.find("charset");
  auto text = TextBodyReader(encoding, charset == type.Params.end() ? "us-ascii" : charset->second, msg_.Body);
  if (text.err) {
    // The flag changes only the message of a failure to open the text; ErrNotAText and read errors
    // are the same either way.
    if (wrapOpenFailure) return Fail(NewError("read body text failed: " + text.err.Message()));
    return Fail(text.err);
  }
  return ReadAll(*text.reader);
}

std::unique_ptr<common::message::ImapMessageHeader> EntityView::GetHeader() { return std::make_unique<HeaderView>(msg_.header); }

std::unique_ptr<common::message::ImapMessage> EntityView::GetPartBySectionNum(std::span<const int64_t> section) {
  // The walk replaces cur with each part it enters, so it works on a copy and msg_ stays the root.
  // An empty section yields a view of the entity itself.
  RawEntity cur = msg_;
  for (const int64_t n : section) {
    auto reader = cur.MultipartReader();
    if (!reader) return nullptr;
    // Parts can only be read in sequence, so part n takes n reads, and a number below 1 counts as
    // 1. Section {2, 1} reads two parts, then the first part inside the second.
    for (int64_t i = 0; i < std::max<int64_t>(n, 1); ++i) {
      auto part = reader->NextPart();
      if (!part) return nullptr;
      cur = std::move(*part);
    }
  }
  return sectionView(std::move(cur));
}

bool EntityView::IsMultipart() { return msg_.MediaType().starts_with("multipart/"); }

std::unique_ptr<common::message::ImapMessageMultipartReader> EntityView::MultipartReader() {
  auto reader = msg_.MultipartReader();
  if (!reader) return nullptr;
  return std::make_unique<MultipartReaderView>(std::move(reader), partMaker());
}

}  // namespace vesk::common::rawmessage::imapview
