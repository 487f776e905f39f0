// Reading entities and walking the parts of multipart bodies.

#include "internal/common/rawmessage/entity.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {

using common::message::ErrEOF;

namespace {

// How far the current part has been read.
struct partScan {
  size_t n = 0;        // bytes known to be content, not yet handed out
  uint64_t total = 0;  // bytes handed out
  Error readErr;       // the source's error, once it has ended
  Error err;           // the part's end: ErrEOF at its delimiter, or readErr
};

// The framing state of one multipart body, shared by its reader and its current part (the part
// refers to the state, never the other way round).
struct multipartState {
  std::shared_ptr<BufferedReader> br;
  std::string boundary;
  bool boundaryGiven = false;  // the parameter is there, if empty ("" makes delimiter lines "--")
  std::string nl = "\r\n";
  std::string nlDashBoundary;    // nl + "--" + boundary
  std::string dashBoundary;      // "--" + boundary
  std::string dashBoundaryDash;  // "--" + boundary + "--"
  int partsRead = 0;
  bool inPart = false;      // a part was handed out and its rest is still to be skipped
  uint64_t generation = 0;  // counts the parts handed out; a part reads only while current
  partScan part;
};

// Whether `buf`, which begins with a delimiter's `prefix`, holds a whole delimiter line: the
// prefix, an optional "--", optional blanks and the line end (or the end of the data). 1 when it
// does, -1 when it does not, 0 when more data is needed to tell. Matching whole lines keeps a
// nested boundary that begins with this one ("b" and "b-1", "b" and "b x") from ending a part.
int matchAfterPrefix(std::string_view buf, std::string_view prefix, bool atEnd) {
  const int more = atEnd ? 1 : 0;  // the end of the data ends the line
  size_t i = prefix.size();
  const size_t n = buf.size();
  if (i < n && buf[i] == '-') {
    if (i + 1 == n) return atEnd ? -1 : 0;
    if (buf[i + 1] != '-') return -1;
    i += 2;
  }
  while (i < n && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  if (i == n) return more;
  if (buf[i] == '\n') return 1;
  if (buf[i] != '\r') return -1;
  if (i + 1 == n) return more;
  return buf[i + 1] == '\n' ? 1 : -1;
}

enum class scanEnd { none, boundary, readError };

struct scanResult {
  size_t n;     // bytes of content that can be handed out
  scanEnd end;  // what comes after them
};

// How much of `buf` is content of the part, given that `total` bytes were handed out already
// and whether the source has ended (`atEnd`).
scanResult scanUntilBoundary(std::string_view buf, const multipartState& s, uint64_t total,
                             bool atEnd) {
  const scanEnd readEnd = atEnd ? scanEnd::readError : scanEnd::none;
  if (total == 0) {
    // An empty part: its delimiter follows the part header directly.
    if (buf.starts_with(s.dashBoundary)) {
      switch (matchAfterPrefix(buf, s.dashBoundary, atEnd)) {
        case -1: return {s.dashBoundary.size(), scanEnd::none};
        case 0: return {0, scanEnd::none};
        default: return {0, scanEnd::boundary};
      }
    }
    if (std::string_view(s.dashBoundary).starts_with(buf)) return {atEnd ? buf.size() : 0, readEnd};
  }
  if (size_t i = buf.find(s.nlDashBoundary); i != std::string_view::npos) {
    switch (matchAfterPrefix(buf.substr(i), s.nlDashBoundary, atEnd)) {
      case -1: return {i + s.nlDashBoundary.size(), scanEnd::none};
      case 0: return {i, scanEnd::none};
      default: return {i, scanEnd::boundary};
    }
  }
  if (std::string_view(s.nlDashBoundary).starts_with(buf)) return {atEnd ? buf.size() : 0, readEnd};
  // Hold back a tail that may be the start of a delimiter.
  size_t i = buf.rfind(s.nlDashBoundary[0]);
  if (i != std::string_view::npos && std::string_view(s.nlDashBoundary).starts_with(buf.substr(i)))
    return {i, scanEnd::none};
  return {buf.size(), readEnd};
}

// Reads the content of the current part straight out of the shared buffer.
Result<size_t> readPart(multipartState& s, std::span<char> dst) {
  partScan& p = s.part;
  if (dst.empty()) return 0;
  while (p.n == 0 && !p.err) {
    auto sc = scanUntilBoundary(s.br->Buffered(), s, p.total, static_cast<bool>(p.readErr));
    p.n = sc.n;
    if (sc.end == scanEnd::boundary) p.err = ErrEOF;
    if (sc.end == scanEnd::readError) p.err = p.readErr;
    if (p.n == 0 && !p.err) {
      if (auto st = s.br->Fill(); !st) {
        // A body that ends without its close delimiter ends its last part there.
        p.readErr = st.error();
      }
    }
  }
  if (p.n == 0) return Fail(p.err);
  size_t n = std::min(dst.size(), p.n);
  std::memcpy(dst.data(), s.br->Buffered().data(), n);
  s.br->Discard(n);
  p.total += n;
  p.n -= n;
  return n;
}

// The body of one part; it reads nothing once the next part has been started.
class partReader final : public Reader {
public:
  explicit partReader(std::shared_ptr<multipartState> s) : s_(std::move(s)), gen_(s_->generation) {}

  Result<size_t> Read(std::span<char> dst) override {
    if (gen_ != s_->generation) return Fail(ErrEOF);
    return readPart(*s_, dst);
  }

private:
  std::shared_ptr<multipartState> s_;
  uint64_t gen_;
};

std::string_view skipLWSP(std::string_view b) {
  while (!b.empty() && (b.front() == ' ' || b.front() == '\t')) b.remove_prefix(1);
  return b;
}

bool isLineEnd(std::string_view rest) { return rest.empty() || rest == "\r\n" || rest == "\n"; }

bool isFinalBoundary(const multipartState& s, std::string_view line) {
  if (!line.starts_with(s.dashBoundaryDash)) return false;
  return isLineEnd(skipLWSP(line.substr(s.dashBoundaryDash.size())));
}

bool isBoundaryDelimiterLine(multipartState& s, std::string_view line) {
  if (!line.starts_with(s.dashBoundary)) return false;
  std::string_view rest = skipLWSP(line.substr(s.dashBoundary.size()));
  // The first delimiter decides whether the body uses LF-only line ends.
  if (s.partsRead == 0 && rest == "\n") {
    s.nl.assign(1, '\n');
    s.nlDashBoundary.erase(0, 1);
  }
  return !rest.empty() && isLineEnd(rest);
}

class multipartReader final : public MultipartReader {
public:
  multipartReader(std::shared_ptr<Reader> body, std::optional<std::string> boundary, int depth, bool digest)
      : s_(std::make_shared<multipartState>()), depth_(depth), digest_(digest) {
    s_->br = Buffered(std::move(body));
    s_->boundaryGiven = boundary.has_value();
    s_->boundary = std::move(boundary).value_or("");
    s_->dashBoundary = "--" + s_->boundary;
    s_->dashBoundaryDash = s_->dashBoundary + "--";
    s_->nlDashBoundary = "\r\n" + s_->dashBoundary;
  }

  Status Close() override { return {}; }
  std::string GetBoundary() const override { return s_->boundary; }

  Result<RawEntity> NextPart() override {
    if (s_->inPart) {
      // Skip what is left of the current part; a failure shows again on the line read below.
      char buf[4096];
      while (readPart(*s_, buf)) {
      }
      s_->inPart = false;
      ++s_->generation;
    }
    if (!s_->boundaryGiven) return Fail(trace::Error("multipart: boundary is empty"));
    if (depth_ >= kMaxNesting) {
      return Fail(trace::Errorf("multipart: parts nested deeper than {} levels", kMaxNesting));
    }
    bool expectNewPart = false;
    for (;;) {
      auto line = s_->br->ReadLine();
      if (!line) return Fail(trace::Errorf("multipart: NextPart: {}", line.error().Message()));
      // A body whose close delimiter is missing ends after its last part.
      if (line->empty() && s_->partsRead > 0) return Fail(ErrEOF);
      bool atEnd = line->empty() || !line->ends_with('\n');
      if (atEnd && isFinalBoundary(*s_, *line)) return Fail(ErrEOF);
      if (atEnd) return Fail(trace::Error("multipart: NextPart: EOF"));
      if (isBoundaryDelimiterLine(*s_, *line)) {
        ++s_->partsRead;
        auto h = ReadHeader(*s_->br, s_->dashBoundary);
        if (!h) return Fail(trace::Trace(h.error()));
        s_->inPart = true;
        s_->part = partScan{};
        RawEntity part = RawNew(std::move(*h), std::make_shared<partReader>(s_));
        part.depth = depth_ + 1;
        // In a digest a part without Content-Type is a message (RFC 2046 5.1.5).
        if (digest_ && part.header.Get("Content-Type").empty()) part.mediaType = "message/rfc822";
        return part;
      }
      if (isFinalBoundary(*s_, *line)) return Fail(ErrEOF);
      if (expectNewPart) {
        return Fail(trace::Errorf("multipart: expecting a new Part; got line {}",
                                  format::Quote(*line)));
      }
      if (s_->partsRead == 0) continue;  // the preamble
      if (*line == s_->nl) {
        expectNewPart = true;
        continue;
      }
      return Fail(trace::Errorf("multipart: unexpected line in Next(): {}", format::Quote(*line)));
    }
  }

private:
  std::shared_ptr<multipartState> s_;
  int depth_;
  bool digest_;
};

}  // namespace

std::shared_ptr<MultipartReader> newMultipartReader(std::shared_ptr<Reader> body,
                                                    std::optional<std::string> boundary, int depth,
                                                    bool digest) {
  return std::make_shared<multipartReader>(std::move(body), std::move(boundary), depth, digest);
}

std::shared_ptr<MultipartReader> RawEntity::MultipartReader() const {
  if (!mediaType.starts_with("multipart/")) return nullptr;
  if (auto mb = std::dynamic_pointer_cast<rawmessage::MultipartReader>(Body)) return mb;
  auto it = mediaParams.find("boundary");
  // An empty boundary parameter is a boundary all the same: its delimiter lines are "--" and
  // "----", as other readers take them, so that no text is lost; an absent one is an error.
  return newMultipartReader(Body, it == mediaParams.end() ? std::nullopt : std::optional(it->second), depth,
                            mediaType == "multipart/digest");
}

bool RawEntity::IsMessage() const {
  std::string_view t = mediaType;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return util::AsciiLower(t) == "message/rfc822";
}

Result<RawEntity> Read(std::shared_ptr<Reader> r) {
  auto br = Buffered(std::move(r));
  auto h = ReadHeader(*br);
  if (!h) return Fail(trace::Trace(h.error()));
  return RawNew(std::move(*h), br);
}

RawEntity RawNew(Header header, std::shared_ptr<Reader> body) {
  RawEntity e;
  auto ct = header.ContentType();
  e.mediaType = std::move(ct.MediaType);
  e.mediaParams = std::move(ct.Params);
  e.header = std::move(header);
  e.Body = std::move(body);
  return e;
}

}  // namespace vesk::common::rawmessage
