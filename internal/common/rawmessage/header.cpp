// Header fields: reading with raw bytes kept, the order rules, iterators and writing with folding.

#include "internal/common/rawmessage/header.hpp"

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/rawmessage/encoded_word.hpp"
#include "internal/common/rawmessage/media_type.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::rawmessage {

namespace {

// Both limits count characters without the CRLF. This one is a target: a word is put on a new line
// rather than past it, yet a single long word may exceed it. kMaxLineLength is the hard limit, at
// which even a word is cut.
constexpr size_t kFoldLength = 76;
constexpr size_t kMaxLineLength = 998;

bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceTab(s.back())) s.remove_suffix(1);
  return s;
}

// A physical line without its line end and surrounding spaces and tabs.
std::string_view linePiece(std::string_view line) {
  // LF has to go first, since the CR of a CRLF is last only once the LF is gone. A bare LF ending
  // loses just the LF.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return trimSpaceTab(line);
}

// What a key may hold: printable ASCII without space and colon (RFC 5322 ftext). A line whose
// name holds anything else (an mbox "From " line among them) is read as no field.
bool validKeyChar(char c) { return c > ' ' && c < 0x7f && c != ':'; }

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!validKeyChar(c)) return false;
  }
  return true;
}

// A field of one or more physical lines (each with its line end, LF-only allowed).
Header::Field parseField(std::string_view raw) {
  Header::Field f;
  // Relies on a colon being present: ReadHeader checks for one before it calls, and AddRaw leaves
  // that to its caller. The first colon splits, so later ones stay in the value.
  size_t colon = raw.find(':');
  f.key = CanonicalKey(trimSpaceTab(raw.substr(0, colon)));
  std::string_view rest = raw.substr(colon + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    std::string_view piece = linePiece(line);
    // Blank pieces are skipped and the others joined by one space, so "Subject:\r\n a\r\n\tb\r\n"
    // gives "a b", with no leading space from the empty first line.
    if (piece.empty()) continue;
    if (!f.value.empty()) f.value += ' ';
    f.value.append(piece);
  }
  return f;
}

Error malformed(std::string_view what, std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return trace::Errorf("malformed MIME header {}: {}", what, format::Quote(line));
}

// The line with its line end made CRLF.
void appendCrlfLine(std::string& raw, std::string_view line) {
  // A last line that has no line end at all gets a CRLF too, so what ReadHeader stores in raw is
  // CRLF-ended throughout.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  raw.append(line);
  raw.append("\r\n");
}

}  // namespace

// Stored keys and looked-up keys both pass through here, which is what lets the lookups compare
// with a plain ==. Only ASCII letters change, whatever the locale.
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) {
  // The empty raw is the mark that makes Raw and WriteHeader format the field from key and value.
  // Nothing is validated here: a bad key or a line break in the value comes to light only when the
  // field is formatted.
  fields_.insert(fields_.begin(), Field{CanonicalKey(key), std::string(value), {}});
}

void Header::AddRaw(std::string_view line) {
  Field f = parseField(line);
  // Kept exactly as given, without the CRLF conversion ReadHeader applies, because WriteHeader
  // emits raw unaltered.
  f.raw = std::string(line);
  fields_.insert(fields_.begin(), std::move(f));
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalKey(key);
  // A line that is no field has an empty key, and so does a field read with an empty name, such as
  // ": x". The noField test keeps them apart, so removing "" leaves the kept lines in place.
  std::erase_if(fields_, [&](const Field& f) { return !f.noField && f.key == k; });
}

std::string Header::Get(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (const auto& f : fields_) {
    if (!f.noField && f.key == k) return f.value;
  }
  // An absent field and one with an empty value look the same here; Has tells them apart.
  return "";
}

bool Header::Has(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (const auto& f : fields_) {
    if (!f.noField && f.key == k) return true;
  }
  return false;
}

size_t Header::Len() const {
  size_t n = 0;
  for (const auto& f : fields_) n += f.noField ? 0 : 1;
  return n;
}

std::map<std::string, std::vector<std::string>> Header::Map() const {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& f : fields_) {
    if (!f.noField) m[f.key].push_back(f.value);
  }
  return m;
}

Result<std::string> Header::Raw(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (const auto& f : fields_) {
    if (f.noField || f.key != k) continue;
    if (!f.raw.empty()) return f.raw;
    return FormatField(f.key, f.value);
  }
  return std::string();
}

// The new field does not take the old one's place: every duplicate goes, and the replacement lands
// on top.
void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::string k = CanonicalKey(key);
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (!f.noField && f.key == k) out.push_back(f.value);
  }
  return out;
}

namespace {

// The media-type parse of a field's value; on an error the raw value is the type.
common::message::ParsedContentType parseHeaderWithParams(const std::string& value) {
  auto parsed = ParseMediaType(value);
  if (parsed.Err) return {value, {}, parsed.Err};
  return parsed;
}

}  // namespace

common::message::ParsedContentType Header::ContentType() const {
  std::string v = Get("Content-Type");
  if (v.empty()) return {"text/plain", {}, Error()};
  return parseHeaderWithParams(v);
}

void Header::SetContentType(std::string_view mediaType, const Params& params) {
  Set("Content-Type", FormatMediaType(mediaType, params));
}

common::message::ParsedContentType Header::ContentDisposition() const {
  return parseHeaderWithParams(Get("Content-Disposition"));
}

void Header::SetContentDisposition(std::string_view disposition, const Params& params) {
  Set("Content-Disposition", FormatMediaType(disposition, params));
}

HeaderFields Header::Fields() { return HeaderFields(*this, "", false); }

HeaderFields Header::FieldsByKey(std::string_view key) {
  return HeaderFields(*this, CanonicalKey(key), true);
}

// byKey_ is a flag of its own because an empty key can name real fields, so "" could not stand for
// all of them.
bool HeaderFields::matches(size_t i) const {
  const auto& f = h_->fields_[i];
  return !f.noField && (!byKey_ || f.key == key_);
}

// The cursor holds indices, so a field added on top of the header during a walk shifts what they
// refer to. At the end cur_ becomes SIZE_MAX, and the at() calls in Key, Value and Raw then throw
// instead of reading a stale field.
bool HeaderFields::Next() {
  for (size_t i = next_; i < h_->fields_.size(); ++i) {
    if (matches(i)) {
      cur_ = i;
      next_ = i + 1;
      return true;
    }
  }
  next_ = h_->fields_.size();
  cur_ = SIZE_MAX;
  return false;
}

size_t HeaderFields::Len() const {
  size_t n = 0;
  for (size_t i = 0; i < h_->fields_.size(); ++i) n += matches(i) ? 1 : 0;
  return n;
}

const std::string& HeaderFields::Key() const { return h_->fields_.at(cur_).key; }

const std::string& HeaderFields::Value() const { return h_->fields_.at(cur_).value; }

Result<std::string> HeaderFields::Raw() const {
  const auto& f = h_->fields_.at(cur_);
  if (!f.raw.empty()) return f.raw;
  return FormatField(f.key, f.value);
}

DecodedText HeaderFields::Text() const { return DecodeHeader(Value()); }

void HeaderFields::Del() {
  if (cur_ >= h_->fields_.size()) return;
  h_->fields_.erase(h_->fields_.begin() + static_cast<ptrdiff_t>(cur_));
  // The field after the erased one slides into its index: deleting at 2 moves the old 3 to 2,
  // where the next search must begin. Clearing cur_ makes a second Del without a Next do nothing.
  next_ = cur_;
  cur_ = SIZE_MAX;
}

namespace {

// Whether the unread data begins with `prefix`, filling the buffer as far as needed.
bool nextBytesAre(BufferedReader& r, std::string_view prefix) {
  while (r.Buffered().size() < prefix.size()) {
    // Gives up at the first mismatch, so more input is requested only while the buffered bytes
    // could still become the prefix. Nothing is consumed, which leaves the line whole for
    // ReadLine.
    if (!prefix.starts_with(r.Buffered())) return false;
    if (!r.Fill()) return false;
  }
  return r.Buffered().starts_with(prefix);
}

}  // namespace

Result<Header> ReadHeader(BufferedReader& r, std::string_view stopBefore) {
  Header h;
  std::string raw;  // the field being read
  bool noField = false;
  // Stores the lines gathered in raw as one entry. It reads noField as set for those lines, so it
  // must run before noField is worked out for the next line.
  auto finish = [&] {
    if (raw.empty()) return;
    Header::Field f;
    if (!noField) f = parseField(raw);
    f.noField = noField;
    f.raw = std::move(raw);
    h.fields_.push_back(std::move(f));
    // A moved-from string has unspecified content, and the next field must start from an empty
    // one.
    raw.clear();
  };
  bool first = true;
  for (;;) {
    if (!stopBefore.empty() && nextBytesAre(r, stopBefore)) break;
    auto line = r.ReadLine();
    if (!line) return Fail(trace::Trace(line.error()));
    if (line->empty()) break;  // the stream ended before the empty line
    std::string_view l = *line;
    if (l == "\n" || l == "\r\n") {
      h.endedByEmptyLine_ = true;
      break;
    }
    // A line of only blanks lands here too: it continues the field and does not end the header.
    // Continuations of a line that is no field are gathered the same way.
    if (isSpaceTab(l.front())) {
      if (first) return Fail(malformed("initial line", l));
      appendCrlfLine(raw, l);
      continue;
    }
    first = false;
    finish();
    const size_t colon = l.find(':');
    noField = colon == std::string_view::npos;
    if (!noField) {
      // Blanks around the name are allowed, so "Subject : x" is a field, while "From joe Mon
      // 10:20" has a colon but blanks inside the name and is not. An empty name runs no iteration
      // and stays a field.
      for (char c : trimSpaceTab(l.substr(0, colon))) noField = noField || !validKeyChar(c);
    }
    appendCrlfLine(raw, l);
  }
  // The last field has no following line to trigger its storing.
  finish();
  return h;
}

Result<std::string> FormatField(std::string_view key, std::string_view value) {
  if (!validKey(key)) return Fail(NewError("invalid key " + format::Quote(key)));
  // A CR or LF would end the line early and let the rest pass as a header line of its own. Folding
  // below adds the only breaks.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return Fail(NewError("line break in the value"));
  std::string out(key);
  out += ": ";
  size_t lineLen = out.size();
  // Words start at a space or tab (the first one at the value's start); a line is folded
  // before the word that would take it past kFoldLength.
  size_t pos = 0;
  // Stays false until the first word is out, so the line is never folded right after "Key: ", even
  // when the value starts with a blank.
  bool lineHasWord = false;
  while (pos < value.size()) {
    // Starting one past pos keeps a leading blank as part of its word, so the words joined
    // together give back the value exactly.
    size_t end = pos + 1;
    while (end < value.size() && !isSpaceTab(value[end])) ++end;
    std::string_view word = value.substr(pos, end - pos);
    pos = end;
    // With "Subject: " (9) and a first word of 60 the line is at 69. A next word of 7, its blank
    // included, reaches 76 and stays; one of 8 would make 77 and is folded.
    if (lineHasWord && isSpaceTab(word.front()) && lineLen + word.size() > kFoldLength) {
      out += "\r\n";
      lineLen = 0;
    }
    // A word too long for one line is broken past kMaxLineLength.
    while (lineLen + word.size() > kMaxLineLength) {
      // From a line at 9 this takes 989 characters. The next line begins with the space that marks
      // a continuation, counted as 1, so it has room for 997.
      size_t take = kMaxLineLength - lineLen;
      out.append(word.substr(0, take));
      out += "\r\n ";
      lineLen = 1;
      word.remove_prefix(take);
    }
    out.append(word);
    lineLen += word.size();
    lineHasWord = true;
  }
  out += "\r\n";
  return out;
}

Status WriteHeader(Output& w, const Header& h) {
  // The whole header is gathered before the single write, so a field that cannot be formatted
  // fails before any byte reaches the output.
  std::string buf;
  size_t pos = 0;
  for (const auto& f : h.List()) {
    // Counts lines that are no field as well, so the number in the error is the place in List().
    ++pos;
    if (!f.raw.empty()) {
      buf += f.raw;
      continue;
    }
    auto line = FormatField(f.key, f.value);
    if (!line) {
      return Fail(trace::Errorf("cannot write header field {} ({}): {}", pos, format::Quote(f.key),
                                line.error().Message()));
    }
    buf += *line;
  }
  buf += "\r\n";
  if (auto n = w.Write(buf); !n) return Fail(trace::Trace(n.error()));
  return {};
}

}  // namespace vesk::common::rawmessage
