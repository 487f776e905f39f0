// Byte streams: the buffered reader of headers and the string and message adapters.

#include "internal/common/rawmessage/stream.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::common::rawmessage {

using common::message::ErrEOF;

// Moves bytes from readers to outputs: Copy is the loop that joins the two, and ReadAll is Copy
// into a string. BufferedReader keeps its unread bytes in buf_ between begin_ and end_ and refills
// them through fill; a source error is remembered and comes out once the buffered bytes are gone.
// PullReader works the same way for decoders that produce chunks of their own size. The other
// classes adapt strings and message reader-writers to the two interfaces.
BufferedReader::BufferedReader(std::shared_ptr<Reader> src, size_t size)
    : src_(std::move(src)), buf_(std::max<size_t>(size, 16), '\0') {}

// Needs free room once the unread bytes are moved down, since a Reader must not be given an empty
// span: Fill grows a full buffer first, and the other callers come with nothing unread. The move
// invalidates views from Buffered(). In a 16-byte buffer with begin_ 10 and end_ 16, six bytes
// move to the front and ten become free.
Status BufferedReader::fill() {
  if (err_) return Fail(err_);
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = src_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    err_ = n.error();
    return Fail(err_);
  }
  end_ += *n;
  return {};
}

Status BufferedReader::Fill() {
  // Growth is needed only when no taken bytes can be reclaimed; with begin_ above 0, the move in
  // fill makes the room.
  if (begin_ == 0 && end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  return fill();
}

Result<size_t> BufferedReader::Read(std::span<char> dst) {
  if (dst.empty()) return 0;
  if (begin_ == end_) {
    // A large read bypasses the buffer.
    if (dst.size() >= buf_.size()) {
      if (err_) return Fail(err_);
      auto n = src_->Read(dst);
      if (!n) err_ = n.error();
      return n;
    }
    begin_ = end_ = 0;
    if (auto st = fill(); !st) return Fail(st.error());
  }
  size_t n = std::min(dst.size(), end_ - begin_);
  std::memcpy(dst.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::string> BufferedReader::ReadLine() {
  std::string line;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl != nullptr) {
      size_t n = static_cast<const char*>(nl) - start + 1;
      line.append(start, n);
      begin_ += n;
      return line;
    }
    line.append(start, end_ - begin_);
    // These bytes are in the line now; without the reset, fill would keep them and the next pass
    // would append them again. A 20-byte line in a 16-byte buffer is gathered as 16 bytes, then 4.
    begin_ = end_ = 0;
    if (auto st = fill(); !st) {
      if (Is(st.error(), ErrEOF)) return line;
      return Fail(st.error());
    }
  }
}

Result<char> BufferedReader::Peek() {
  if (begin_ == end_) {
    if (auto st = fill(); !st) return Fail(st.error());
  }
  return buf_[begin_];
}

Result<size_t> PullReader::Read(std::span<char> dst) {
  if (dst.empty()) return 0;
  while (pos_ == out_.size()) {
    if (err_) return Fail(err_);
    out_.clear();
    pos_ = 0;
    // The error is only stored here, because produce may have appended bytes before failing; those
    // are handed out first. A success that appended nothing runs produce again.
    if (auto st = produce(out_); !st) err_ = st.error();
  }
  size_t n = std::min(dst.size(), out_.size() - pos_);
  std::memcpy(dst.data(), out_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::shared_ptr<BufferedReader> Buffered(std::shared_ptr<Reader> src, size_t size) {
  if (auto b = std::dynamic_pointer_cast<BufferedReader>(src); b && b->Size() >= size) return b;
  return std::make_shared<BufferedReader>(std::move(src), size);
}

namespace {

class stringReader final : public Reader {
public:
  explicit stringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> dst) override {
    if (pos_ >= data_.size()) return Fail(ErrEOF);
    size_t n = std::min(dst.size(), data_.size() - pos_);
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

private:
  std::string data_;
  size_t pos_ = 0;
};

class messageReader final : public Reader {
public:
  explicit messageReader(common::message::MessageReaderWriter& rw) : rw_(rw) {}
  Result<size_t> Read(std::span<char> dst) override {
    if (err_) return Fail(err_);
    auto n = rw_.Read(dst);
    // A zero count is taken as the end of data; passed on as it is, it would keep Copy looping
    // forever.
    if (n && *n == 0) n = Fail(ErrEOF);
    if (!n) err_ = n.error();
    return n;
  }

private:
  common::message::MessageReaderWriter& rw_;
  Error err_;
};

class messageOutput final : public Output {
public:
  explicit messageOutput(common::message::MessageReaderWriter& rw) : rw_(rw) {}
  Result<size_t> Write(std::string_view src) override {
    size_t done = 0;
    while (done < src.size()) {
      auto n = rw_.Write(src.substr(done));
      if (!n) return n;
      // A zero count without an error would keep this loop from ever ending.
      if (*n == 0) return Fail(NewError("short write"));
      done += *n;
    }
    return done;
  }

private:
  common::message::MessageReaderWriter& rw_;
};

}  // namespace

std::shared_ptr<Reader> StringReader(std::string data) {
  return std::make_shared<stringReader>(std::move(data));
}

Result<size_t> StringOutput::Write(std::string_view src) {
  dst_.append(src);
  return src.size();
}

std::shared_ptr<Reader> MessageReader(common::message::MessageReaderWriter& rw) {
  return std::make_shared<messageReader>(rw);
}

std::unique_ptr<Output> MessageOutput(common::message::MessageReaderWriter& rw) {
  return std::make_unique<messageOutput>(rw);
}

Result<size_t> Copy(Output& dst, Reader& src) {
  char buf[32 * 1024];
  size_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return Fail(n.error());
    }
    if (auto w = dst.Write(std::string_view(buf, *n)); !w) return Fail(w.error());
    total += *n;
  }
}

Result<std::string> ReadAll(Reader& src) {
  std::string out;
  StringOutput w(out);
  if (auto n = Copy(w, src); !n) return Fail(n.error());
  return out;
}

}  // namespace vesk::common::rawmessage
