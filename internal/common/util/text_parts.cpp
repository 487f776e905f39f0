// Collection of a message's decoded text parts.

#include "internal/common/util/text_parts.hpp"

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::util {

namespace {

void AddText(common::message::ImapMessage& x, std::vector<std::string>& out) {
  auto text = x.GetDecodedText();
  if (!text) {
    journal::Debug(trace::Errorf("GetDecodedText failed: {}", text.error().Message()));
    return;
  }
  out.push_back(CleanUtf8(*text));
}

// The value of the last Content-Disposition field; empty when there is none.
std::string LastDisposition(common::message::ImapMessageHeader& header) {
  std::string last;
  auto fields = header.FieldsByKey("Content-Disposition");
  while (fields && fields->Next()) last = fields->Value();
  return last;
}

}  // namespace

std::vector<std::string> MsgDecodedTextParts(const Context& /*ctx*/, common::message::ImapMessage& m) {
  std::vector<std::string> out;
  auto reader = m.MultipartReader();
  if (!reader) {
    AddText(m, out);
    return out;
  }
  while (true) {
    // Any error ends the walk, the end of the parts included.
    auto part = reader->NextPart();
    if (!part || !*part) break;
    auto header = (*part)->GetHeader();
    if (!header) continue;
    // A Content-Type that does not parse still gives what it could read of the media type.
    const std::string mediaType = header->ContentType().MediaType;
    if (!IsTextMediaType(mediaType) || LastDisposition(*header).find("attachment") != std::string::npos) continue;
    AddText(**part, out);
  }
  return out;
}

bool IsTextMediaType(std::string_view mediaType) {
  return mediaType.starts_with("text/") || mediaType == "message/delivery-status" ||
         mediaType == "message/disposition-notification" || mediaType == "message/partial";
}

bool IsInlineTextPart(std::string_view mediaType, std::string_view lastDisposition) {
  return mediaType.starts_with("text/") &&
         lastDisposition.find("attachment") == std::string_view::npos;
}

}  // namespace vesk::common::util
