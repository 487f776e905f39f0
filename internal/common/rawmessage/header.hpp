// The header of a message or MIME part: ordered fields that keep the bytes they were read as,
// their reading and writing, and iterators over them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/encoded_word.hpp"
#include "internal/common/rawmessage/stream.hpp"
#include "internal/common/message/imap_message.hpp"

namespace vesk::common::rawmessage {

// `key` with its first letter and every letter after a hyphen upper-cased and every other
// letter lower-cased ("MIME-Version" -> "Mime-Version").
std::string CanonicalKey(std::string_view key);

// Media-type parameters by lower-cased name.
using Params = std::map<std::string, std::string>;

class HeaderFields;

// The ordered fields of one entity. A field read from a message keeps its physical lines (each
// ended by CRLF) and is written back byte for byte; a field added later is formatted when
// written. Added fields go on top: they are the first written and the first iterated, and Get,
// Raw and Text use the top-most field of a key. Keys may be given in any case. Copyable (a copy
// has fields of its own); not thread-safe.
class Header {
public:
  struct Field {
    std::string key;    // canonical
    std::string value;  // unfolded
    std::string raw;    // the lines as read, CRLF-ended; empty for an added field
    // A line of the header that is no field (an mbox "From " line, a line without a colon or
    // with a blank in its name) with its continuation lines: kept in `raw` so that the header is
    // written back and answered as read, but invisible to lookups and iterators.
    bool noField = false;
  };

  // Adds a field on top.
  void Add(std::string_view key, std::string_view value);
  // Adds a complete field line (key, colon, value, CRLF) on top; it is written back unchanged.
  // The line must contain a colon.
  void AddRaw(std::string_view line);
  // Removes every field of the key.
  void Del(std::string_view key);
  // The value of the top-most field of the key; "" when none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // The number of fields (lines that are no field not counted).
  size_t Len() const;
  // Every canonical key with its values, top to bottom.
  std::map<std::string, std::vector<std::string>> Map() const;
  // The raw bytes of the top-most field of the key (formatted for an added field, or the
  // formatting error); an empty string when absent.
  Result<std::string> Raw(std::string_view key) const;
  // Del, then Add.
  void Set(std::string_view key, std::string_view value);
  // All values of the key, top to bottom.
  std::vector<std::string> Values(std::string_view key) const;
  Header Copy() const { return *this; }

  // The media type and parameters of Content-Type: "text/plain" and none when the field is
  // absent or empty; on a parse error the whole value as the type, no parameters, and the error.
  common::message::ParsedContentType ContentType() const;
  // Set of Content-Type to the formatted value (empty when the type cannot be formatted).
  void SetContentType(std::string_view mediaType, const Params& params);
  // The same parse of the top-most Content-Disposition, without a default: an absent field
  // gives "", no parameters and the parser's error.
  common::message::ParsedContentType ContentDisposition() const;
  void SetContentDisposition(std::string_view disposition, const Params& params);
  // Get; encoded words are not decoded and there is never an error.
  Result<std::string> Text(std::string_view key) const { return Get(key); }
  void SetText(std::string_view key, std::string_view value) { Set(key, value); }

  // Iterators over all fields and over the fields of one key; they must not outlive the header.
  HeaderFields Fields();
  HeaderFields FieldsByKey(std::string_view key);

  // The fields, top first, with the lines that are no field in their place: what the header
  // holds as read.
  const std::vector<Field>& List() const { return fields_; }
  // Whether ReadHeader met the empty line that ends a header (false for a header that ran to the
  // end of the data or into a delimiter line, and for a header built by hand).
  bool EndedByEmptyLine() const { return endedByEmptyLine_; }

private:
  friend class HeaderFields;
  friend Result<Header> ReadHeader(BufferedReader& r, std::string_view stopBefore);

  std::vector<Field> fields_;
  bool endedByEmptyLine_ = false;
};

// A cursor over the fields of a header (all, or those of one key), top down. It starts before
// the first field; Key, Value, Raw and Text may be called only after a Next that returned true.
class HeaderFields {
public:
  // Moves to the next field; false when none is left.
  bool Next();
  // The number of fields the cursor covers.
  size_t Len() const;
  const std::string& Key() const;
  const std::string& Value() const;
  // The field's raw bytes by the rules of Header::Raw.
  Result<std::string> Raw() const;
  // The value with RFC 2047 encoded words decoded (UTF-8, ISO-8859-1 and US-ASCII only); an
  // encoded word in another character set gives the undecoded value and an error.
  DecodedText Text() const;
  // Removes the current field from the header; the next Next moves to the field after it.
  void Del();

private:
  friend class Header;
  HeaderFields(Header& h, std::string key, bool byKey) : h_(&h), key_(std::move(key)), byKey_(byKey) {}
  bool matches(size_t i) const;

  Header* h_;
  std::string key_;
  bool byKey_;
  size_t next_ = 0;     // index of the field the next Next looks at first
  size_t cur_ = SIZE_MAX;
};

// Reads header lines up to and including the empty line that ends them. A first line that
// begins with a space or tab is refused with an error that quotes the line. A line without a
// colon, or whose field name (trimmed of spaces and tabs) holds a blank or a character outside
// printable ASCII, such as an mbox "From " line, is kept as a line that is no field (see
// Header::Field); an empty name is kept as a field. A stream that ends before the empty line
// gives the fields read so far.
// LF-only line ends are read as CRLF. A line beginning with `stopBefore` (when not empty) where
// a field may begin ends the header too and is left unread: a MIME part whose header runs
// straight into the next delimiter line has an empty body.
Result<Header> ReadHeader(BufferedReader& r, std::string_view stopBefore = {});

// The formatted form of an added field: "Key: value" CRLF, folded before a space or tab to keep
// lines within 76 characters, and broken inside a word past 998. A key that is empty or holds a
// character outside printable ASCII or a colon, or a value holding CR or LF, is an error.
Result<std::string> FormatField(std::string_view key, std::string_view value);

// Writes every field top down and then the empty line. An added field that cannot be formatted
// fails with an error naming its position (from 1) and key.
Status WriteHeader(Output& w, const Header& h);

}  // namespace vesk::common::rawmessage
