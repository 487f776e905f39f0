// A message or MIME part with its header and an undecoded body read on demand, and the part
// iterator of multipart entities.
#pragma once

#include <memory>
#include <string>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/stream.hpp"

namespace vesk::common::rawmessage {

class MultipartReader;

// One message or part. The body is read once from a stream that the entity shares with its
// enclosing entity and its parts: a part is valid only while it is the current part. The media
// type and parameters are taken from the header when the entity is made and never change.
struct RawEntity {
  Header header;
  std::shared_ptr<Reader> Body;

  // The cached media type (lower-cased by the parser, or the raw value after a parse error).
  const std::string& MediaType() const { return mediaType; }
  const Params& MediaParams() const { return mediaParams; }
  // For a "multipart/" media type: the body itself when it is a multipart body made of parts,
  // otherwise a part reader over Body with the "boundary" parameter (empty when absent). Null for
  // any other type. Nothing is read yet.
  std::shared_ptr<rawmessage::MultipartReader> MultipartReader() const;
  // Whether the body is an embedded message: a message/rfc822 media type in any letter case,
  // with or without parameters, or a part of a multipart/digest without Content-Type.
  bool IsMessage() const;
  // Writes the entity as CreateWriter(out, header) does, then its body (the stored parts of a
  // multipart body one by one, any other body copied unchanged), then closes the writer. The
  // first error is returned.
  Status WriteTo(Output& out) const;

  std::string mediaType;
  Params mediaParams;
  int depth = 0;  // multipart nesting level of a part (0 for a message)
};

// Reads a header from `r` (through a 4096-byte buffered reader, or `r` itself when it already is
// one that large) and returns the entity whose body is the rest of the stream, bytes buffered
// past the header included. A refused header is an error quoting the line (see ReadHeader); a
// stream that ends without the empty line gives the fields read so far and an empty body.
Result<RawEntity> Read(std::shared_ptr<Reader> r);

// An entity of `header` and `body` with the media type cached from header.ContentType() (a parse
// error ignored). Never fails.
RawEntity RawNew(Header header, std::shared_ptr<Reader> body);

// The part iterator of a multipart entity. Not thread-safe.
class MultipartReader {
public:
  virtual ~MultipartReader() = default;
  virtual Status Close() = 0;
  virtual std::string GetBoundary() const = 0;
  // The next part: its header read (a header that runs straight into the next delimiter line
  // gives an empty body) and its body the part's content up to the line end before the next
  // delimiter line, or to the end of the body when the close delimiter is missing; never
  // transfer-decoded. Delimiter lines are whole lines: "--" boundary, an optional "--", optional
  // blanks. Text before the first delimiter is skipped; what the caller left unread of the
  // current part is discarded. In a multipart/digest a part without Content-Type has the media
  // type message/rfc822. common::message::ErrEOF after the closing delimiter or after a last part that ends
  // the body; an error when no delimiter occurs at all, when the boundary is empty, when a line
  // other than a delimiter stands where a part must start, when a part header is refused, or
  // when parts nest deeper than kMaxNesting levels.
  virtual Result<RawEntity> NextPart() = 0;
};

// Multipart levels a part iterator goes down before it refuses (hostile nesting is bounded).
inline constexpr int kMaxNesting = 100;

}  // namespace vesk::common::rawmessage
