// Writing entities: the header with Mime-Version on top, multipart framing with new parts, and
// multipart bodies held as parts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/errors/error.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/common/rawmessage/header.hpp"
#include "internal/common/rawmessage/stream.hpp"

namespace vesk::common::rawmessage {

class multipartWriter;

// Writes one entity's body: unchanged bytes, or, for a multipart entity, new parts. The output
// stream must outlive the writer. Not thread-safe.
class Writer final : public Output {
public:
  // Writes to the output unchanged; no transfer encoding is applied.
  Result<size_t> Write(std::string_view src) override;
  // Writes the closing delimiter when a part was created; otherwise does nothing.
  Status Close();
  // Starts the next part with a copy of `header` (a nested multipart part gets its boundary and
  // loses Content-Transfer-Encoding before it is written) and returns the part's writer, which
  // fails once the next part is created or this writer is closed. On a writer that is not
  // multipart: "cannot create a part in a non-multipart message".
  Result<std::unique_ptr<Writer>> CreatePart(const Header& header);

  // The header as prepared by createWriter (boundary added, Content-Transfer-Encoding dropped).
  const Header& PreparedHeader() const { return header_; }

private:
  friend Writer createWriter(Output& out, std::shared_ptr<Output> owned, Header& h);
  friend Status writeBodyTo(Writer& w, const RawEntity& e);

  Output* w_ = nullptr;
  std::shared_ptr<Output> owned_;  // the forwarding stream of a part
  std::function<Status()> c_;      // the closer, or none
  std::shared_ptr<multipartWriter> mw_;
  Header header_;
};

// Prepares a writer over `out` for an entity of header `h` (changed in place): a multipart type
// gets a multipart writer with the header's non-empty "boundary" parameter, or a new one of 60
// lower-case hexadecimal digits (30 random bytes) stored back into Content-Type, and every
// Content-Transfer-Encoding is removed; any other type writes unchanged and closes as a no-op.
// Writes nothing; never fails. `owned` is kept alive with the writer (may be null).
Writer createWriter(Output& out, std::shared_ptr<Output> owned, Header& h);

// Sets "MIME-Version" to "1.0" in a copy of `header`, prepares the writer, and writes the header
// and its empty line to `out`. A write error is returned and no writer.
Result<std::unique_ptr<Writer>> CreateWriter(Output& out, const Header& header);

// Writes `e`'s body through `w` (see RawEntity::WriteTo).
Status writeBodyTo(Writer& w, const RawEntity& e);

// A multipart body held as parts. Before the first Read, NextPart hands the parts out one by one;
// the first Read starts a task that writes every part under `header`'s framing (as WriteTo
// does, closing delimiter included) into a pipe that Read drains, and NextPart reports end of
// data from then on. Close, or dropping the body, closes the pipe and joins the task.
std::shared_ptr<Reader> MultipartBody(Header header, std::vector<RawEntity> parts);

}  // namespace vesk::common::rawmessage
