// The line-fed message buffer.

#include "internal/types/message.hpp"

#include <algorithm>
#include <memory>

#include "internal/common/message/message_reader_writer.hpp"
#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/text_parts.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::types {

namespace rm = common::rawmessage;
namespace trace = common::trace;

namespace {

Result<rm::Header> readHeader(std::string_view lines) {
  rm::BufferedReader r(rm::StringReader(std::string(lines)));
  auto h = rm::ReadHeader(r);
  if (!h) return h;
  // A line of LF alone ends the reader's header early; what follows it would be lost.
  if (!r.Buffered().empty()) {
    return Fail(trace::Error("malformed MIME header: a line of LF alone before the end of the header"));
  }
  return h;
}

// The fields before the line the header reader refused: the longest run of whole lines of `buf`
// that it accepts. A run is accepted exactly when it stops before the first bad line, so the
// length is found by bisection (a long hostile header costs n log n, not n squared).
rm::Header fieldsBeforeBadLine(std::string_view buf) {
  std::vector<size_t> ends = {0};  // offsets after 0, 1, 2 ... lines
  for (size_t at = buf.find('\n'); at != std::string_view::npos; at = buf.find('\n', at + 1)) {
    ends.push_back(at + 1);
  }
  auto parse = [&](size_t lines) { return readHeader(std::string(buf.substr(0, ends[lines])) + "\r\n"); };
  size_t good = 0, bad = ends.size();  // parse(good) succeeds; parse(bad) fails or is past the end
  while (bad - good > 1) {
    const size_t mid = good + (bad - good) / 2;
    (parse(mid) ? good : bad) = mid;
  }
  auto h = parse(good);
  return h ? *h : rm::Header();
}

std::string lastValue(const rm::Header& h, std::string_view key) {
  auto values = h.Values(key);
  return values.empty() ? std::string() : values.back();
}

bool selected(const rm::RawEntity& part) {
  return common::util::IsInlineTextPart(part.MediaType(), lastValue(part.header, "Content-Disposition"));
}

Result<std::string> decodeText(const rm::RawEntity& e) {
  auto cs = e.MediaParams().find("charset");
  const std::string charset = cs == e.MediaParams().end() ? "us-ascii" : cs->second;
  std::string encoding = lastValue(e.header, "Content-Transfer-Encoding");
  if (encoding.empty()) encoding = "7bit";
  auto tr = rm::TextBodyReader(encoding, charset, e.Body);
  if (tr.err) return Fail(tr.err);
  auto text = rm::ReadAll(*tr.reader);
  if (!text) return Fail(text.error());
  return common::util::CleanUtf8(*text);
}

Status encodeText(const rm::Header& h, std::string_view text, rm::Output& out) {
  const auto ct = h.ContentType();
  auto cs = ct.Params.find("charset");
  const std::string charset = cs == ct.Params.end() ? "UTF-8" : cs->second;
  std::string encoding = lastValue(h, "Content-Transfer-Encoding");
  if (encoding.empty()) encoding = "8bit";
  auto w = rm::TextBodyWriter(encoding, charset, out);
  if (!w) return Fail(w.error());
  if (auto r = (*w)->Write(text); !r) return Fail(r.error());
  return (*w)->Finish();
}

// A parameter value as it stands when it is an RFC 2045 token, else as a quoted string.
std::string paramValue(std::string_view v) {
  static constexpr std::string_view tspecials = "()<>@,;:\\\"/[]?=";
  bool token = !v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c >= 0x7F || tspecials.find(static_cast<char>(c)) != std::string_view::npos) {
      token = false;
      break;
    }
  }
  if (token) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Error tooFewTexts(size_t given) {
  return trace::Errorf("fewer texts ({}) than text parts", given);
}

}  // namespace

void modifyHeadersforTextEncode(rm::Header& h, std::string_view text) {
  const std::string cte = lastValue(h, "Content-Transfer-Encoding");
  if (cte.empty() || cte == "7bit") h.Set("Content-Transfer-Encoding", "8bit");
  auto ct = h.ContentType();
  if (auto cs = ct.Params.find("charset"); cs != ct.Params.end()) {
    cs->second = "UTF-8";
  } else if (std::any_of(text.begin(), text.end(), [](char c) { return c & 0x80; })) {
    // Without a charset a reader takes the text for US-ASCII, which UTF-8 beyond ASCII is not.
    ct.Params["charset"] = "UTF-8";
  }
  std::string value = ct.MediaType;
  if (!ct.Params.empty()) {
    value += ';';
    for (const auto& [name, v] : ct.Params) value += " " + name + "=" + paramValue(v) + ";";
  }
  h.Set("Content-Type", value);
}

Status Payload::WriteLine(std::string_view line) {
  if (headersReaded) {
    body.append(line);
    return {};
  }
  buf.append(line);
  if (line != lineDelimiter) return {};
  headersReaded = true;
  auto h = readHeader(buf);
  if (!h) {
    headers = fieldsBeforeBadLine(buf);
    return Fail(h.error());
  }
  headers = std::move(*h);
  buf.clear();
  return {};
}

Status Payload::WriteAll(std::string_view data) {
  // A refused header does not stop the collection: the lines after it are still the body, and
  // stopping would lose them.
  Status first;
  for (;;) {
    const size_t at = data.find(lineDelimiter);
    if (at == std::string_view::npos) break;
    if (auto r = WriteLine(data.substr(0, at + lineDelimiter.size())); !r && first) first = r;
    data.remove_prefix(at + lineDelimiter.size());
  }
  if (auto r = WriteLine(data); !r && first) first = r;
  return first;
}

Result<Payload::DecodedText> Payload::GetDecodedText() {
  DecodedText out;
  auto add = [&](const rm::RawEntity& e) -> Status {
    if (!e.MediaType().starts_with("text/")) return {};
    auto text = decodeText(e);
    if (!text) return Fail(text.error());
    out.Texts.push_back(std::move(*text));
    out.MediaTypes.push_back(e.MediaType());
    return {};
  };
  const rm::RawEntity e = rm::RawNew(headers, rm::StringReader(body));
  if (auto mr = e.MultipartReader()) {
    // Any error of the part reader ends the parts, a malformed body included.
    for (auto part = mr->NextPart(); part; part = mr->NextPart()) {
      if (!selected(*part)) continue;
      if (auto r = add(*part); !r) return Fail(trace::Trace(r.error()));
    }
  } else if (auto r = add(e); !r) {
    return Fail(trace::Trace(r.error()));
  }
  return out;
}

Status Payload::SetEncodedText(const std::vector<std::string>& texts, rm::Header& header) {
  std::string output;
  rm::StringOutput w(output);
  size_t used = 0;
  const rm::RawEntity e = rm::RawNew(header, rm::StringReader(body));
  if (auto mr = e.MultipartReader()) {
    const std::string boundary = mr->GetBoundary();
    bool first = true;
    auto part = mr->NextPart();
    for (; part; part = mr->NextPart()) {
      output += first ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
      first = false;
      if (!selected(*part)) {
        // Other parts go back as they came, header and body.
        if (auto r = rm::WriteHeader(w, part->header); !r) return Fail(trace::Trace(r.error()));
        if (auto r = rm::Copy(w, *part->Body); !r) return Fail(trace::Trace(r.error()));
        continue;
      }
      if (used >= texts.size()) return Fail(tooFewTexts(texts.size()));
      rm::Header h = part->header;
      modifyHeadersforTextEncode(h, texts[used]);
      if (auto r = rm::WriteHeader(w, h); !r) return Fail(trace::Trace(r.error()));
      if (auto r = encodeText(h, texts[used++], w); !r) return Fail(trace::Trace(r.error()));
    }
    // A malformed body would lose what follows the last readable part: keep it as it is.
    if (!Is(part.error(), common::message::ErrEOF)) return Fail(trace::Trace(part.error()));
    output += "\r\n--" + boundary + "--\r\n";
    body = std::move(output);
    return {};
  }
  // A message that is neither multipart nor text has no text to write: it stays as it is.
  if (!e.MediaType().starts_with("text/")) return {};
  if (texts.empty()) return Fail(tooFewTexts(0));
  rm::Header h = header;
  modifyHeadersforTextEncode(h, texts.front());
  if (auto r = encodeText(h, texts.front(), w); !r) return Fail(trace::Trace(r.error()));
  header = std::move(h);
  body = std::move(output);
  return {};
}

Result<std::string_view> Payload::GetFullPayload() {
  full.clear();
  full.reserve(buf.size() + body.size() + 4096);
  if (!headersReaded || !buf.empty()) {
    // No parsed header stands for these lines: they go back as they came.
    full += buf;
  } else {
    rm::StringOutput w(full);
    if (auto r = rm::WriteHeader(w, headers); !r) return Fail(trace::Trace(r.error()));
  }
  full += body;
  return std::string_view(full);
}

void Payload::Destroy() {
  buf.clear();
  buf.shrink_to_fit();
  headers = {};
  body.clear();
  body.shrink_to_fit();
  full.clear();
  full.shrink_to_fit();
}

}  // namespace vesk::types
