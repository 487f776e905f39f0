/*
 * Turns message bytes into the header items an append stores. GetRawImapMessage rewinds the reader
 * and hands it to a view; GetPartsHeaders walks that view recursively through visit, which lists
 * each entity's fields with GetPartHeaderItems before it descends into the parts. The view is a
 * one-way stream, so the walk needs one whose body is still unread.
 */
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "internal/common/helpers/rfc2047.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/imapview/raw_rfc822_message.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/charset.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::plugins::mailstorage::pgsql2::imap_tools {

namespace msg = common::message;
namespace trace = common::trace;

namespace {

// The fields whose items carry a decoded value; SEARCH matches them as text.
constexpr std::array<std::string_view, 5> textHeaders = {"subject", "from", "to", "cc", "bcc"};

// The decoded value of a text field: encoded words decoded with line breaks as blanks, in UTF-8.
// Decoded text that is valid UTF-8 is kept as it is (a detector reads short UTF-8 as another
// set); otherwise its character set is detected.
std::string decodedValue(const std::string& raw) {
  std::string oneLine;
  oneLine.reserve(raw.size());
  // The CR of a CRLF is dropped and its LF becomes the blank, so a line break yields one blank,
  // not two; a lone CR or LF also yields one. The blank that starts a continuation line stays:
  // "a\r\n b" becomes "a", two blanks, "b".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    oneLine += (raw[i] == '\n' || raw[i] == '\r') ? ' ' : raw[i];
  }
  std::string decoded = common::helpers::DecodeWords(oneLine);
  if (common::util::IsValidUtf8(decoded)) return common::util::CleanUtf8(decoded);
  auto c = common::util::ToUtf8(decoded, common::util::Recognisers::NoWideForms);
  // Only the decoded text is given up here; the caller has already filled RawValue.
  if (c.Err) {
    common::journal::Debug(trace::Errorf("get encoding: {}. Detected charset: {}, text: {}", c.Err.Message(),
                                         c.Charset, decoded));
    return "";
  }
  return std::move(c.Text);
}

// `path` is one vector shared by the whole recursion: each level pushes its part number and pops
// it again, so it is unchanged on return and `out` takes a copy.
void visit(const Context& ctx, msg::ImapMessage& entity, SectionPath& path, std::vector<PartHeaders>& out) {
  auto header = entity.GetHeader();
  auto fields = header->GetFields();
  out.push_back(PartHeaders{path, GetPartHeaderItems(ctx, *fields)});
  auto reader = entity.MultipartReader();
  if (!reader) return;
  // The counter is an int because an int16_t could never exceed the limit and so could not end the
  // loop.
  for (int n = 1; n <= std::numeric_limits<int16_t>::max(); ++n) {
    auto part = reader->NextPart();
    if (!part) return;
    path.push_back(static_cast<int16_t>(n));
    visit(ctx, **part, path, out);
    path.pop_back();
  }
}

}  // namespace

Result<std::unique_ptr<msg::ImapMessage>> GetRawImapMessage(const Context&, std::unique_ptr<msg::MessageReaderWriter> rw) {
  if (auto pos = rw->Seek(0, msg::SeekStart); !pos) {
    (void)rw->Close();
    return Fail(trace::Trace(pos.error()));
  }
  // Ownership of `rw` passes to the view here, so the error return below has nothing left to
  // close.
  auto view = common::rawmessage::imapview::newRawRfc822message(nullptr, std::move(rw));
  if (!view) return Fail(trace::Trace(view.error()));
  return std::unique_ptr<msg::ImapMessage>(std::move(*view));
}

std::vector<PartHeaders> GetPartsHeaders(const Context& ctx, msg::ImapMessage& m) {
  std::vector<PartHeaders> out;
  SectionPath path;
  visit(ctx, m, path, out);
  return out;
}

std::vector<HeaderItem> GetPartHeaderItems(const Context&, msg::ImapMessageHeaderFields& fields) {
  std::vector<HeaderItem> out;
  while (fields.Next()) {
    auto raw = fields.Raw();
    if (!raw) continue;
    const std::string_view text = *raw;
    // The first colon splits the field, so "Subject: Re: x" gives the name "Subject" and the value
    // "Re: x".
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    HeaderItem item;
    item.Name = std::string(common::helpers::unicode::TrimSpace(text.substr(0, colon)));
    item.RawValue = common::helpers::StringCrlf(common::helpers::unicode::TrimSpace(text.substr(colon + 1)));
    // Lower case serves the comparison alone; Name keeps its spelling.
    const std::string lower = common::util::AsciiLower(item.Name);
    const bool isText = std::find(textHeaders.begin(), textHeaders.end(), lower) != textHeaders.end();
    item.DecodedValue = isText ? decodedValue(item.RawValue) : item.RawValue;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::imap_tools
