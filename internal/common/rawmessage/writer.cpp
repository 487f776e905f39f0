// Writing entities: header preparation, multipart framing and streamed multipart bodies.

#include "internal/common/rawmessage/writer.hpp"

#include <openssl/rand.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/common/rawmessage/media_type.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::common::rawmessage {

using common::message::ErrEOF;

namespace {

// Writes an entity as a header followed by a body, and frames multipart bodies with boundary
// delimiters. CreateWriter prepares the header through createWriter and sends it out; the caller
// then writes raw bytes or calls CreatePart for one part after another, and ends with Close. Parts
// share one output, so starting a part shuts the stream of the one before. A multipartBody holds
// its parts as entities: writeBodyTo writes them directly, while reading the body as bytes runs
// the same writing code on a thread that feeds a pipe.
constexpr size_t kBoundaryBytes = 30;

// Gives two digits a byte, high half first (0xa7 becomes "a7"). The 60 characters stay under the
// 70 that MIME allows for a boundary, and none of them needs quoting in a parameter.
std::string randomBoundary() {
  unsigned char raw[kBoundaryBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The process-wide generator is seeded by the system; this does not happen in practice, and
    // a boundary needs uniqueness, not secrecy.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The stream into one part; it refuses writes once the next part was started or the multipart
// writer closed, and remembers its first write error for the next CreatePart.
class partStream final : public Output {
public:
  explicit partStream(Output* w) : w_(w) {}
  Result<size_t> Write(std::string_view src) override {
    if (closed_) return Fail(trace::Error("multipart: can't write to finished part"));
    auto n = w_->Write(src);
    // Kept because the part's caller may drop the error; Finish then makes the next CreatePart or
    // Close fail instead of framing a truncated part.
    if (!n && !err_) err_ = n.error();
    return n;
  }
  Error Finish() {
    closed_ = true;
    return err_;
  }

private:
  Output* w_;
  bool closed_ = false;
  Error err_;
};

// Forwards to the part stream it is pointed at once the part header has been written.
class forwardingOutput final : public Output {
public:
  Result<size_t> Write(std::string_view src) override {
    if (!target_) return Fail(trace::Error("multipart: part not started"));
    return target_->Write(src);
  }
  std::shared_ptr<Output> target_;
};

}  // namespace

// Writes the delimiters and part headers of one multipart body.
class multipartWriter {
public:
  multipartWriter(Output* w, std::string boundary) : w_(w), boundary_(std::move(boundary)) {}

  // Finishes the previous part before any byte goes out, since both parts write to the same
  // output. The CRLF in front of a later delimiter belongs to the delimiter, not to the part's
  // content; the first delimiter has none because it follows the empty line that ends the header.
  Result<std::shared_ptr<Output>> CreatePart(const Header& h) {
    std::string delimiter;
    if (last_) {
      if (Error err = last_->Finish()) return Fail(trace::Trace(err));
      delimiter = "\r\n--" + boundary_ + "\r\n";
    } else {
      delimiter = "--" + boundary_ + "\r\n";
    }
    if (auto n = w_->Write(delimiter); !n) return Fail(trace::Trace(n.error()));
    if (auto st = WriteHeader(*w_, h); !st) return Fail(trace::Trace(st.error()));
    last_ = std::make_shared<partStream>(w_);
    return last_;
  }

  Status Close() {
    if (last_) {
      if (Error err = last_->Finish()) return Fail(trace::Trace(err));
    }
    if (auto n = w_->Write("\r\n--" + boundary_ + "--\r\n"); !n) return Fail(trace::Trace(n.error()));
    return {};
  }

private:
  Output* w_;
  std::string boundary_;
  std::shared_ptr<partStream> last_;
};

Writer createWriter(Output& out, std::shared_ptr<Output> owned, Header& h) {
  Writer wr;
  wr.w_ = &out;
  wr.owned_ = std::move(owned);
  auto ct = h.ContentType();
  if (ct.MediaType.starts_with("multipart/")) {
    std::string boundary;
    if (auto it = ct.Params.find("boundary"); it != ct.Params.end() && !it->second.empty()) {
      // Taken as it stands, even where RFC 2046 would refuse it: a body copied unchanged uses
      // exactly these delimiters.
      boundary = it->second;
    } else {
      boundary = randomBoundary();
      ct.Params["boundary"] = boundary;
      // A type that cannot be formatted again keeps its field rather than lose it.
      if (std::string v = FormatMediaType(ct.MediaType, ct.Params); !v.empty()) {
        h.Set("Content-Type", v);
      }
    }
    // c_ stays empty until a part is created, so closing a multipart body that was copied as raw
    // bytes adds no second closing delimiter.
    wr.mw_ = std::make_shared<multipartWriter>(&out, boundary);
    h.Del("Content-Transfer-Encoding");
  } else {
    wr.c_ = [] { return Status(); };
  }
  wr.header_ = h;
  return wr;
}

Result<size_t> Writer::Write(std::string_view src) { return w_->Write(src); }

Status Writer::Close() {
  if (!c_) return {};
  return c_();
}

Result<std::unique_ptr<Writer>> Writer::CreatePart(const Header& header) {
  if (!mw_) return Fail(trace::Error("cannot create a part in a non-multipart message"));
  if (!c_) {
    // The closer holds the multipart writer rather than this Writer, so it stays valid if the
    // Writer is moved.
    auto mw = mw_;
    c_ = [mw] { return mw->Close(); };
  }
  Header h = header.Copy();
  auto fwd = std::make_shared<forwardingOutput>();
  // The order is fixed: createWriter may put a boundary into h, mw_->CreatePart writes h, and only
  // then does the part's stream exist. Until then fwd takes its place. The part owns fwd, which
  // keeps the pointers to it valid, both the part's w_ and the one in a nested multipart writer.
  auto part = std::make_unique<Writer>(createWriter(*fwd, fwd, h));
  auto stream = mw_->CreatePart(h);
  if (!stream) return Fail(trace::Trace(stream.error()));
  fwd->target_ = *stream;
  return part;
}

Result<std::unique_ptr<Writer>> CreateWriter(Output& out, const Header& header) {
  Header h = header.Copy();
  h.Set("MIME-Version", "1.0");
  auto wr = std::make_unique<Writer>(createWriter(out, nullptr, h));
  if (auto st = WriteHeader(out, h); !st) return Fail(trace::Trace(st.error()));
  return wr;
}

namespace {

// One end-to-end synchronous pipe: each write waits until the reader has taken all of it.
class pipe {
public:
  // Lends the caller's bytes to the reader through pending_ without copying them, which works
  // because this call does not return while the view is set. When 100 bytes are read 40 at a time,
  // pending_ shrinks to 60, 20 and 0, and only the last read wakes the writer.
  Result<size_t> Write(std::string_view src) {
    std::unique_lock lock(m_);
    size_t total = src.size();
    while (!src.empty()) {
      if (readClosed_) return Fail(trace::Error("io: read/write on closed pipe"));
      pending_ = src;
      cv_.notify_all();
      cv_.wait(lock, [&] { return pending_.empty() || readClosed_; });
      src.remove_prefix(src.size() - pending_.size());
      if (readClosed_ && !pending_.empty()) {
        pending_ = {};
        return Fail(trace::Error("io: read/write on closed pipe"));
      }
    }
    return total;
  }

  Result<size_t> Read(std::span<char> dst) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !pending_.empty() || writeErr_ || readClosed_; });
    if (readClosed_) return Fail(trace::Error("io: read/write on closed pipe"));
    if (pending_.empty()) return Fail(writeErr_);
    size_t n = std::min(dst.size(), pending_.size());
    std::memcpy(dst.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }

  void CloseWrite(Error err) {
    std::lock_guard lock(m_);
    // A null error means the writer finished normally; Read needs a non-null value here, both to
    // stop waiting and to report the end.
    writeErr_ = err ? err : ErrEOF;
    cv_.notify_all();
  }

  void CloseRead() {
    std::lock_guard lock(m_);
    readClosed_ = true;
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string_view pending_;
  Error writeErr_;
  bool readClosed_ = false;
};

class pipeOutput final : public Output {
public:
  explicit pipeOutput(pipe& p) : p_(p) {}
  Result<size_t> Write(std::string_view src) override { return p_.Write(src); }

private:
  pipe& p_;
};

class multipartBody final : public Reader, public MultipartReader {
public:
  multipartBody(Header header, std::vector<RawEntity> parts)
      : header_(std::move(header)), parts_(std::move(parts)) {}

  ~multipartBody() override {
    // The task ends at its next write once the read end is closed; the thread joins below.
    (void)Close();
    // The read end has to be closed before this: a task blocked in a pipe write would not wake,
    // and the join would hang.
    if (task_.joinable()) task_.join();
  }

  Result<size_t> Read(std::span<char> dst) override {
    if (!started_) start();
    return pipe_.Read(dst);
  }

  Result<RawEntity> NextPart() override {
    if (i_ >= parts_.size()) return Fail(ErrEOF);
    return parts_[i_++];
  }

  std::string GetBoundary() const override {
    auto ct = header_.ContentType();
    auto it = ct.Params.find("boundary");
    return it == ct.Params.end() ? "" : it->second;
  }

  Status Close() override {
    if (started_) pipe_.CloseRead();
    return {};
  }

  const std::vector<RawEntity>& Parts() const { return parts_; }

private:
  void start() {
    started_ = true;
    // Ends NextPart, because the task now reads the same part bodies and a caller reading them too
    // would race with it.
    i_ = parts_.size();
    out_ = std::make_unique<pipeOutput>(pipe_);
    Header h = header_.Copy();
    // createWriter writes nothing, so the pipe carries the body alone, without the header.
    writer_ = std::make_unique<Writer>(createWriter(*out_, nullptr, h));
    task_ = std::jthread([this] {
      Status st = writeParts(*writer_, parts_);
      // The closing delimiter follows only when all parts were written; a failure goes through the
      // pipe instead and comes out of Read as its error.
      if (st) st = writer_->Close();
      pipe_.CloseWrite(st ? Error() : st.error());
    });
  }

  Header header_;
  std::vector<RawEntity> parts_;
  size_t i_ = 0;
  bool started_ = false;
  pipe pipe_;
  std::unique_ptr<pipeOutput> out_;
  std::unique_ptr<Writer> writer_;
  std::jthread task_;

public:
  static Status writeParts(Writer& w, const std::vector<RawEntity>& parts);
};

Status multipartBody::writeParts(Writer& w, const std::vector<RawEntity>& parts) {
  for (const auto& part : parts) {
    auto pw = w.CreatePart(part.header);
    if (!pw) return Fail(trace::Trace(pw.error()));
    if (auto st = writeBodyTo(**pw, part); !st) return Fail(trace::Trace(st.error()));
    if (auto st = (*pw)->Close(); !st) return Fail(trace::Trace(st.error()));
  }
  return {};
}

}  // namespace

Status writeBodyTo(Writer& w, const RawEntity& e) {
  if (!e.Body) return {};
  // Parts held as entities go straight to w, so a nested body needs neither pipe nor thread, and
  // parts already handed out by NextPart are written too. The closing delimiter is left to the
  // Close of the caller.
  if (auto mb = std::dynamic_pointer_cast<multipartBody>(e.Body)) {
    return multipartBody::writeParts(w, mb->Parts());
  }
  if (auto n = Copy(w, *e.Body); !n) return Fail(trace::Trace(n.error()));
  return {};
}

Status RawEntity::WriteTo(Output& out) const {
  auto w = CreateWriter(out, header);
  if (!w) return Fail(trace::Trace(w.error()));
  if (auto st = writeBodyTo(**w, *this); !st) return Fail(trace::Trace(st.error()));
  if (auto st = (*w)->Close(); !st) return Fail(trace::Trace(st.error()));
  return {};
}

std::shared_ptr<Reader> MultipartBody(Header header, std::vector<RawEntity> parts) {
  return std::make_shared<multipartBody>(std::move(header), std::move(parts));
}

}  // namespace vesk::common::rawmessage
