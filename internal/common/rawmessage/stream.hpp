// The byte streams the raw message package reads and writes: input and output interfaces, a
// buffered reader, and adapters over byte strings and message reader-writers.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"
#include "internal/common/message/message_reader_writer.hpp"

namespace vesk::common::rawmessage {

// An input stream. Not thread-safe.
class Reader {
public:
  virtual ~Reader() = default;
  // Copies at least one and at most dst.size() bytes into `dst` (dst must not be empty); the
  // end of data is common::message::ErrEOF, any other failure its own error. After an error the stream
  // gives that error again.
  virtual Result<size_t> Read(std::span<char> dst) = 0;
};

// A reader that hands out what `produce` appends to its buffer, until `produce` fails; the base
// of the decoding readers.
class PullReader : public Reader {
public:
  Result<size_t> Read(std::span<char> dst) override;

protected:
  // Appends the next decoded bytes (possibly none); fails with ErrEOF at the end. Bytes it
  // appended before failing are still handed out.
  virtual Status produce(std::string& out) = 0;

private:
  std::string out_;
  size_t pos_ = 0;
  Error err_;
};

// An output stream. Not thread-safe.
class Output {
public:
  virtual ~Output() = default;
  // Writes all of `src` or fails; returns src.size() on success.
  virtual Result<size_t> Write(std::string_view src) = 0;
};

// An output stream that holds data back until it is finished (a codec's last quantum or line,
// a converter's closing escape). Finishing does not close the stream it writes to.
class FinishingOutput : public Output {
public:
  virtual Status Finish() = 0;
};

// The buffered reader that reads headers: lines are taken out of a fixed buffer, and what is
// buffered past them stays readable through Read.
class BufferedReader final : public Reader {
public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedReader(std::shared_ptr<Reader> src, size_t size = kDefaultSize);

  Result<size_t> Read(std::span<char> dst) override;
  // The next line up to and including its LF; the last line of the stream may lack the LF.
  // An empty string (no error) at the end of data. A line longer than the buffer is returned
  // whole (it grows a string of its own).
  Result<std::string> ReadLine();
  // The next byte without taking it; ErrEOF at the end.
  Result<char> Peek();
  size_t Size() const { return buf_.size(); }

  // The bytes buffered and not yet taken.
  std::string_view Buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  // Reads more into the buffer (growing it when it is full); the source's error, ErrEOF
  // included, once it has none.
  Status Fill();
  // Takes `n` buffered bytes (n <= Buffered().size()).
  void Discard(size_t n) { begin_ += n; }

private:
  Status fill();

  std::shared_ptr<Reader> src_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  Error err_;
};

// `src` itself when it already is a BufferedReader with a buffer of at least `size` bytes,
// otherwise a new one over it.
std::shared_ptr<BufferedReader> Buffered(std::shared_ptr<Reader> src,
                                         size_t size = BufferedReader::kDefaultSize);

// A reader over a byte string (taken over, not copied).
std::shared_ptr<Reader> StringReader(std::string data);

// An output that appends to a string the caller owns and keeps alive.
class StringOutput final : public Output {
public:
  explicit StringOutput(std::string& dst) : dst_(dst) {}
  Result<size_t> Write(std::string_view src) override;

private:
  std::string& dst_;
};

// A reader and an output over a message reader-writer that the caller keeps alive; they read
// and write at its current position.
std::shared_ptr<Reader> MessageReader(common::message::MessageReaderWriter& rw);
std::unique_ptr<Output> MessageOutput(common::message::MessageReaderWriter& rw);

// Copies `src` into `dst` until the end of data; the first error of either side is returned.
// Returns the number of bytes copied.
Result<size_t> Copy(Output& dst, Reader& src);
// The rest of `src`.
Result<std::string> ReadAll(Reader& src);

}  // namespace vesk::common::rawmessage
