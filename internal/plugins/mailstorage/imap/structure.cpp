#include "internal/plugins/mailstorage/imap/structure.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/common/helpers/rfc2047.hpp"
#include "internal/common/helpers/strings.hpp"
#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/common/rawmessage/address.hpp"
#include "internal/common/rawmessage/media_type.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/charset.hpp"
#include "internal/common/util/utf8_text.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::plugins::mailstorage::imap {

namespace rm = common::rawmessage;
namespace helpers = common::helpers;
namespace journal = common::journal;

namespace {

// Subjects up to this many bytes are quoted strings; longer ones literals.
constexpr size_t kMaxQuotedSubject = 100;

// How deep the builders descend through multipart parts and embedded messages together. Each
// embedded message is parsed afresh (its own multipart levels start again at 0), so without a
// bound of their own a message nesting message/rfc822 parts would recurse without limit.
constexpr int kMaxDepth = rm::kMaxNesting;

// The text with each NUL octet, which no IMAP string may carry (RFC 3501 4.3), made U+FFFD.
std::string withoutNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += c == '\0' ? std::string_view("\xEF\xBF\xBD") : std::string_view(&c, 1);
  return out;
}

std::string Literal(std::string_view text) {
  const std::string value = withoutNul(text);
  return fmt::format("{{{}}}\r\n{}", value.size(), value);
}

bool needsConversion(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return c == '\0' || static_cast<unsigned char>(c) > 0x7f; });
}

// How the values of one header are brought to UTF-8 under toUtf8. A single value is too short
// for a detector (a few Latin-1 letters read as Big5), so the character set is detected over the
// header's 8-bit values together and each value is converted with it on its own. The detection
// runs once, when the first value that is not UTF-8 asks for it (most headers have none).
struct Conv {
  bool toUtf8 = false;
  const rm::Header* header = nullptr;
  mutable std::optional<std::string> charset;  // "" when detection failed: values are kept as they are
};

Conv headerConv(const rm::Header& header, const StructureOptions& options) {
  return Conv{options.toUtf8, &header, std::nullopt};
}

const std::string& detectedCharset(const Conv& conv) {
  if (conv.charset) return *conv.charset;
  conv.charset.emplace();
  std::string sample;
  for (const auto& field : conv.header->List()) {
    if (!needsConversion(field.value)) continue;
    sample += field.value;
    sample += ' ';
  }
  if (sample.empty()) return *conv.charset;
  auto c = common::util::ToUtf8(sample, common::util::Recognisers::NoWideForms);
  if (c.Err) {
    journal::Debug(common::trace::Errorf("get encoding: {}. Detected charset: {}", c.Err.Message(), c.Charset));
    return *conv.charset;
  }
  *conv.charset = c.Charset;
  return *conv.charset;
}

// Under toUtf8, `value` in UTF-8: 7-bit text without NUL is already UTF-8 and stays as it is;
// valid UTF-8 is kept without its NULs; anything else is decoded from the header's character
// set, and kept as it is when that failed. Converting each value before it is quoted keeps every
// literal's length equal to the bytes that follow it.
std::string utf8Value(std::string_view value, const Conv& conv) {
  if (!conv.toUtf8 || !needsConversion(value)) return std::string(value);
  if (common::util::IsValidUtf8(value)) return common::util::CleanUtf8(value);
  const std::string& charset = detectedCharset(conv);
  if (charset.empty()) return std::string(value);
  if (common::util::AsciiLower(charset) == "utf-8") return common::util::CleanUtf8(value);
  auto d = common::util::DecodeWithLabel(charset, value);
  if (!d) {
    journal::Debug(common::trace::Errorf("get encoding: {}. Detected charset: {}", d.error().Message(), charset));
    return std::string(value);
  }
  return common::util::CleanUtf8(*d);
}

// The value converted (under toUtf8) and quoted, or NIL when empty.
std::string quoted(std::string_view value, const Conv& conv) { return QuotedString(utf8Value(value, conv)); }
std::string nilOrQuoted(std::string_view value, const Conv& conv) { return NilOrQuoted(utf8Value(value, conv)); }

// The media type as written: the Content-Type value without comments (text/plain when empty or
// without "/", message/rfc822 for a digest's part without the field) cut before its first ";"
// and split at "/", each side trimmed of blanks. Case is kept.
std::pair<std::string, std::string> writtenMediaType(const rm::RawEntity& entity) {
  std::string value = rm::WithoutComments(entity.header.Get("Content-Type"));
  if (value.find('/') == std::string::npos) value = entity.IsMessage() ? "message/rfc822" : "text/plain";
  std::string_view mt(value);
  mt = mt.substr(0, mt.find(';'));
  size_t slash = mt.find('/');
  std::string type = rm::FieldToken(mt.substr(0, slash));
  std::string subtype;
  if (slash != std::string_view::npos) {
    std::string_view rest = mt.substr(slash + 1);
    subtype = rm::FieldToken(rest.substr(0, rest.find('/')));
  }
  return {type, subtype};
}

// The name-value pairs of `params` whose value is not empty, or NIL.
std::string paramList(const rm::Params& params, const Conv& options) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    out += out.empty() ? "(" : " ";
    out += quoted(name, options);
    out += ' ';
    out += quoted(value, options);
  }
  return out.empty() ? "NIL" : out + ")";
}

// One ENVELOPE address: name, source route, mailbox and host.
struct envelopeAddress {
  std::string name, route, mailbox, host;
};

// The address as the strict parser gives it: the text before the first "@" is the mailbox, the
// rest up to a further "@" the host; without "@" the host is MISSING_DOMAIN, the mark RFC 3501
// clients know for a mailbox without a domain (NIL would make it a group marker).
envelopeAddress splitAddress(std::string name, std::string_view addr) {
  envelopeAddress out{std::move(name), "", "", ""};
  addr = helpers::unicode::TrimSpace(addr);
  // An obsolete source route ("@a,@b:local@host", RFC 5322 4.4).
  if (addr.starts_with('@')) {
    if (size_t colon = addr.find(':'); colon != std::string_view::npos) {
      out.route = std::string(addr.substr(0, colon));
      addr = helpers::unicode::TrimSpace(addr.substr(colon + 1));
    }
  }
  size_t at = addr.rfind('@');
  if (at == std::string_view::npos) {
    out.mailbox = std::string(addr);
    out.host = "MISSING_DOMAIN";
  } else {
    out.mailbox = std::string(helpers::unicode::TrimSpace(addr.substr(0, at)));
    out.host = std::string(helpers::unicode::TrimSpace(addr.substr(at + 1)));
    if (out.host.empty()) out.host = "MISSING_DOMAIN";
  }
  return out;
}

// The entries of an address list: split at commas outside quoted strings, comments and angle
// brackets, each without its comments, a group's "name:" and ";" taken off, empty ones dropped.
std::vector<std::string> addressEntries(std::string_view list) {
  const std::string text = rm::WithoutComments(list);
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  const auto finish = [&] {
    std::string_view e = helpers::unicode::TrimSpace(cur);
    // A group's display name: a colon outside quotes before any "<" or "@".
    size_t colon = std::string_view::npos;
    bool q = false;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '"') q = !q;
      if (q) continue;
      if (e[i] == '<' || e[i] == '@') break;
      if (e[i] == ':') {
        colon = i;
        break;
      }
    }
    if (colon != std::string_view::npos) e = helpers::unicode::TrimSpace(e.substr(colon + 1));
    while (e.ends_with(';')) e = helpers::unicode::TrimSpace(e.substr(0, e.size() - 1));
    if (!e.empty()) out.emplace_back(e);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && quoted && i + 1 < text.size()) {
      cur += c;
      cur += text[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    if (!quoted && c == '>' && angle > 0) --angle;
    if (!quoted && angle == 0 && c == ',') {
      finish();
      continue;
    }
    cur += c;
  }
  finish();
  return out;
}

// One entry that the grammar refuses, read leniently: the address in angle brackets with the
// text before them as the name (unquoted), or the whole entry as the address.
envelopeAddress lenientAddress(std::string_view entry) {
  const size_t first = entry.find('<');
  if (first == std::string_view::npos) return splitAddress("", entry);
  const size_t open = entry.rfind('<');
  const size_t close = entry.find('>', open);
  std::string_view addr = entry.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  std::string_view name = helpers::unicode::TrimSpace(entry.substr(0, first));
  std::string unquoted;
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '\\' && i + 1 < name.size()) ++i;
      unquoted += name[i];
    }
  } else {
    unquoted = common::helpers::DecodeWords(name);
  }
  return splitAddress(std::move(unquoted), addr);
}

std::string addressList(const rm::Header& header, std::string_view key, const Conv& options) {
  std::string value = header.Get(key);
  if (value.empty()) return "NIL";
  std::string normalized = rm::NormalizeAddressList(value);
  auto list = rm::ParseAddressList(normalized);
  // Normalising rewrites each comma-separated entry on its own, which breaks a group holding a
  // named address ("team: A <a@x>, b@y;"); a list the grammar accepts as written is then read
  // as written rather than lost.
  if (!list) {
    if (auto asWritten = rm::ParseAddressList(value)) list = std::move(asWritten);
  }
  std::vector<envelopeAddress> addresses;
  if (list) {
    for (const auto& a : *list) {
      // The parser's address holds one "@" at most before the host's own text.
      std::string_view addr = a.Address;
      size_t at = addr.find('@');
      envelopeAddress e = splitAddress(a.Name, addr.substr(0, at == std::string_view::npos ? at : addr.find('@', at + 1)));
      addresses.push_back(std::move(e));
    }
  } else {
    // One malformed address must not cost its neighbours: each entry is read on its own, and
    // one the grammar refuses is read leniently.
    journal::Debug(common::trace::Errorf("parse Address list: {}, Original address list: [{}]",
                                         list.error().Message(), normalized));
    for (const auto& entry : addressEntries(value)) {
      auto one = rm::ParseAddressList(entry);
      if (one && one->size() == 1) {
        const std::string_view addr = (*one)[0].Address;
        const size_t at = addr.find('@');
        addresses.push_back(splitAddress((*one)[0].Name, addr.substr(0, at == std::string_view::npos ? at : addr.find('@', at + 1))));
      } else {
        addresses.push_back(lenientAddress(entry));
      }
    }
  }
  std::string out;
  for (const auto& a : addresses) {
    out += fmt::format("({} {} {} {})", nilOrQuoted(a.name, options), nilOrQuoted(a.route, options),
                       quoted(a.mailbox, options), quoted(a.host, options));
  }
  return out.empty() ? "NIL" : "(" + out + ")";
}

// The extension members shared by single-part and multipart entities after their own ones:
// disposition, language and location.
std::string bdisp(const rm::Header& header, const Conv& conv);
std::string blang(const rm::Header& header, const Conv& conv);
std::string bparams(const rm::Header& header, const Conv& conv);

std::string dispLangLoc(const rm::Header& header, const Conv& options) {
  return fmt::format("{} {} {}", bdisp(header, options), blang(header, options),
                     nilOrQuoted(header.Get("Content-Location"), options));
}

bool isEndOfParts(const Error& err) {
  if (Is(err, common::message::ErrEOF)) return true;
  return common::trace::UnTrace(err).Message().find("EOF") != std::string::npos;
}

// The rest of the entity's body; a read error ends it and what was read until then counts.
std::string readKeepingWhatWasRead(rm::RawEntity& entity) {
  std::string out;
  if (!entity.Body) return out;
  char buf[16384];
  for (;;) {
    auto n = entity.Body->Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

// The size and line count of the rest of the entity's body in its CRLF form (BytesCrlfs), read
// in pieces and not kept; a read error ends it and what was read until then counts.
struct CrlfSize {
  size_t bytes = 0;
  size_t lines = 0;
};

CrlfSize countCrlfForm(rm::RawEntity& entity) {
  CrlfSize out;
  if (!entity.Body) return out;
  char buf[16384];
  bool afterCr = false;
  for (;;) {
    auto n = entity.Body->Read(buf);
    if (!n) break;
    if (*n == 0) continue;
    const char* end = buf + *n;
    out.bytes += *n;
    for (const char* lf = buf; (lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<size_t>(end - lf))));
         ++lf) {
      ++out.lines;
      if (!(lf == buf ? afterCr : lf[-1] == '\r')) ++out.bytes;
    }
    afterCr = end[-1] == '\r';
  }
  return out;
}

struct Texts {
  std::string body;
  std::string bodystructure;
};

Texts structureOf(rm::RawEntity& entity, int depth, const StructureOptions& options);

Texts multipartStructure(rm::RawEntity& entity, rm::MultipartReader& reader, int depth,
                         const StructureOptions& options) {
  Texts out{"(", "("};
  bool anyPart = false;
  if (depth < kMaxDepth) {
    for (;;) {
      auto part = reader.NextPart();
      if (!part) {
        if (!isEndOfParts(part.error())) journal::Debug(part.error());
        break;
      }
      Texts p = structureOf(*part, depth + 1, options);
      out.body += p.body;
      out.bodystructure += p.bodystructure;
      anyPart = true;
    }
  }
  if (!anyPart) {
    // A multipart needs at least one body to be valid IMAP: one with no part at all is described
    // as holding one empty text part.
    out.body += R"(("text" "plain" NIL NIL NIL "7bit" 0 0))";
    out.bodystructure += R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))";
  }
  const Conv conv = headerConv(entity.header, options);
  std::string subtype = quoted(writtenMediaType(entity).second, conv);
  out.body += " " + subtype + ")";
  out.bodystructure += fmt::format(" {} {} {})", subtype, bparams(entity.header, conv),
                                   dispLangLoc(entity.header, conv));
  return out;
}

Texts singlePartStructure(rm::RawEntity& entity, int depth, const StructureOptions& options) {
  // Only an enclosed message is parsed from its body; any other body is measured as it streams.
  std::string body;
  CrlfSize size;
  if (entity.IsMessage()) {
    body = helpers::BytesCrlfs(readKeepingWhatWasRead(entity));
    size = {body.size(), static_cast<size_t>(std::count(body.begin(), body.end(), '\n'))};
  } else {
    size = countCrlfForm(entity);
  }
  const size_t lines = size.lines;
  const rm::Header& h = entity.header;
  auto [type, subtype] = writtenMediaType(entity);
  std::string cte = rm::FieldToken(h.Get("Content-Transfer-Encoding"));
  const Conv conv = headerConv(h, options);
  std::string basic = fmt::format("{} {} {} {} {} {} {}", quoted(type, conv), quoted(subtype, conv),
                                  bparams(h, conv), nilOrQuoted(h.Get("Content-Id"), conv),
                                  nilOrQuoted(h.Get("Content-Description"), conv),
                                  quoted(cte.empty() ? "7bit" : cte, conv), size.bytes);
  Texts out{basic, basic};
  if (entity.IsMessage()) {
    rm::RawEntity inner = rm::RawNew(rm::Header(), rm::StringReader(""));
    if (depth < kMaxDepth) {
      auto parsed = rm::Read(rm::StringReader(std::move(body)));
      if (parsed) {
        inner = std::move(*parsed);
      } else {
        journal::Debug(parsed.error());
      }
    }
    std::string envelope = EnvelopeFields(inner.header, options);
    Texts nested = structureOf(inner, depth + 1, options);
    out.body += fmt::format(" {} {} {}", envelope, nested.body, lines);
    out.bodystructure += fmt::format(" {} {} {}", envelope, nested.bodystructure, lines);
  } else if (common::util::AsciiLower(type) == "text") {
    out.body += fmt::format(" {}", lines);
    out.bodystructure += fmt::format(" {}", lines);
  }
  // The enclosed message's texts were converted value by value when they were built: they go in
  // as they are.
  out.body = "(" + out.body + ")";
  out.bodystructure = fmt::format("({} NIL {})", out.bodystructure, dispLangLoc(h, conv));
  return out;
}

Texts structureOf(rm::RawEntity& entity, int depth, const StructureOptions& options) {
  if (auto reader = entity.MultipartReader()) return multipartStructure(entity, *reader, depth, options);
  return singlePartStructure(entity, depth, options);
}

}  // namespace

std::string QuotedString(std::string_view text) {
  // No string may carry NUL: it becomes U+FFFD, which then needs a literal.
  const std::string value = withoutNul(text);
  // A quoted string carries 7-bit text only; CR, LF and 8-bit octets go in a literal.
  for (char c : value) {
    if (c == '\r' || c == '\n' || static_cast<unsigned char>(c) > 0x7f) return Literal(value);
  }
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string NilOrQuoted(std::string_view value) {
  return value.empty() ? std::string("NIL") : QuotedString(value);
}

std::string EnvelopeFields(const rm::Header& header, const StructureOptions& opts) {
  const Conv options = headerConv(header, opts);
  std::string subject = header.Get("Subject");
  std::string subjectText;
  if (subject.empty()) {
    subjectText = "NIL";
  } else if (subject.size() <= kMaxQuotedSubject) {
    subjectText = quoted(subject, options);
  } else {
    subjectText = Literal(helpers::StringCrlf(utf8Value(subject, options)));
  }
  std::string from = addressList(header, "From", options);
  std::string sender = header.Get("Sender").empty() ? from : addressList(header, "Sender", options);
  std::string replyTo = header.Get("Reply-To").empty() ? from : addressList(header, "Reply-To", options);
  return fmt::format("({} {} {} {} {} {} {} {} {} {})", nilOrQuoted(header.Get("Date"), options), subjectText,
                     from, sender, replyTo, addressList(header, "To", options), addressList(header, "Cc", options),
                     addressList(header, "Bcc", options), nilOrQuoted(header.Get("In-Reply-To"), options),
                     nilOrQuoted(header.Get("Message-Id"), options));
}

std::string ToolBodyStruct(rm::RawEntity& entity, bool extended, const StructureOptions& options) {
  Texts t = structureOf(entity, 0, options);
  return extended ? std::move(t.bodystructure) : std::move(t.body);
}

std::pair<std::string, std::string> BodyAndBodystructure(rm::RawEntity& entity,
                                                         const StructureOptions& options) {
  Texts t = structureOf(entity, 0, options);
  return {std::move(t.body), std::move(t.bodystructure)};
}

Result<MessageStructure> BuildStructure(std::string_view message, const StructureOptions& options) {
  auto entity = rm::Read(rm::StringReader(std::string(message)));
  if (!entity) return Fail(entity.error());
  MessageStructure out;
  out.Envelope = EnvelopeFields(entity->header, options);
  auto [body, bodystructure] = BodyAndBodystructure(*entity, options);
  out.Body = std::move(body);
  out.Bodystructure = std::move(bodystructure);
  return out;
}

namespace {

// The field parsed as a media type; nothing when it is absent or cannot be parsed (written as a
// DEBUG line).
std::optional<common::message::ParsedContentType> parsedField(const rm::Header& header, std::string_view key) {
  std::string value = header.Get(key);
  if (value.empty()) return std::nullopt;
  auto parsed = rm::ParseMediaType(value);
  if (parsed.Err) {
    journal::Debug(parsed.Err);
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::string toolBparams(const rm::Header& header, const StructureOptions& options) {
  return bparams(header, headerConv(header, options));
}

std::string toolBdisp(const rm::Header& header, const StructureOptions& options) {
  return bdisp(header, headerConv(header, options));
}

std::string toolBlang(const rm::Header& header, const StructureOptions& options) {
  return blang(header, headerConv(header, options));
}

namespace {

std::string bparams(const rm::Header& header, const Conv& options) {
  auto parsed = parsedField(header, "Content-Type");
  return parsed ? paramList(parsed->Params, options) : "NIL";
}

std::string bdisp(const rm::Header& header, const Conv& options) {
  auto parsed = parsedField(header, "Content-Disposition");
  if (!parsed) return "NIL";
  return fmt::format("({} {})", quoted(parsed->MediaType, options), paramList(parsed->Params, options));
}

std::string blang(const rm::Header& header, const Conv& options) {
  static constexpr std::string_view kSuffix = "-language";
  std::string out;
  for (const auto& field : header.List()) {
    if (field.key.size() < kSuffix.size() ||
        common::util::AsciiLower(std::string_view(field.key).substr(field.key.size() - kSuffix.size())) !=
            kSuffix) {
      continue;
    }
    const std::string value = rm::WithoutComments(field.value);
    std::string_view rest = value;
    for (;;) {
      size_t cut = rest.find_first_of(",|;");
      std::string tag = rm::FieldToken(rest.substr(0, cut));
      if (!tag.empty()) {
        out += out.empty() ? "(" : " ";
        out += quoted(tag, options);
      }
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 1);
    }
  }
  return out.empty() ? "NIL" : out + ")";
}

}  // namespace

}  // namespace vesk::plugins::mailstorage::imap
