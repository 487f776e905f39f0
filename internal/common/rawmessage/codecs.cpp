// Transfer-encoding readers and writers (Base64, quoted-printable) and the text-body chains.

#include "internal/common/rawmessage/codecs.hpp"

#include <cstring>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/rawmessage/base64.hpp"
#include "internal/common/rawmessage/charsets.hpp"
#include "internal/common/rawmessage/hex.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {

using common::message::ErrEOF;

namespace {

// Undoes and applies the transfer encodings of MIME bodies, and chains them with the character-set
// converters. Readers are pulled: produce takes a chunk or a line from the input and appends its
// decoded form. Writers are pushed to, may hold back what they cannot settle yet (a partial
// quantum, the current line) and need a Finish after the last Write. TextBodyReader undoes the
// transfer encoding first and the character set second; TextBodyWriter stacks them so that text
// passes through in the opposite order.
constexpr size_t kChunk = 4096;
// Counts the "=" of a soft break but not the CRLF, so line_ itself holds at most 75 characters of
// text before one is added.
constexpr size_t kQPLineMax = 76;

class base64Reader final : public PullReader {
public:
  explicit base64Reader(std::shared_ptr<Reader> in) : in_(std::move(in)) {}

private:
  // A success with an empty `out` is possible, for a chunk of line breaks for instance, and does
  // not mean the end; ErrEOF does.
  Status produce(std::string& out) override {
    char buf[kChunk];
    auto n = in_->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) return Fail(n.error());
      // Final may release up to two bytes, which go out with success. When the next call meets the
      // end again, the quantum is empty and ErrEOF is returned.
      if (auto st = dec_.Final(out); !st) return Fail(trace::Trace(st.error()));
      if (!out.empty()) return {};
      return Fail(ErrEOF);
    }
    if (auto st = dec_.Update(std::string_view(buf, *n), out); !st)
      return Fail(trace::Trace(st.error()));
    return {};
  }

  std::shared_ptr<Reader> in_;
  Base64Decoder dec_{true};  // MIME bodies are decoded leniently
};

bool isQPDiscardWhitespace(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

class qpReader final : public PullReader {
public:
  explicit qpReader(std::shared_ptr<Reader> in) : in_(Buffered(std::move(in))) {}

private:
  // Decodes one line: soft line breaks join lines, hard ones pass through as they are.
  Status produce(std::string& out) override {
    auto whole = in_->ReadLine();
    if (!whole) return Fail(whole.error());
    if (whole->empty()) return Fail(ErrEOF);
    std::string_view wholeLine = *whole;
    const bool last = !wholeLine.ends_with('\n');
    const bool hasLF = !last;
    const bool hasCR = wholeLine.ends_with("\r\n");
    std::string_view line = wholeLine;
    while (!line.empty() && isQPDiscardWhitespace(line.back())) line.remove_suffix(1);
    std::string_view ending;
    // Set for a faulty soft break and returned at the end, so that the line's decoded text reaches
    // `out` first.
    Error after;
    if (line.ends_with('=')) {
      // Blanks after a soft line break's "=" are transport padding, deleted before the break is
      // read (RFC 2045 6.7 rule 3), like the blanks before a hard one.
      std::string_view rightStripped = wholeLine.substr(line.size());
      while (rightStripped.starts_with(' ') || rightStripped.starts_with('\t')) rightStripped.remove_prefix(1);
      // No ending is set on this path, and that is what joins the line to the next: "ab=\r\n"
      // gives just "ab".
      line.remove_suffix(1);
      if (!rightStripped.starts_with("\n") && !rightStripped.starts_with("\r\n") &&
          !(rightStripped.empty() && !line.empty() && last)) {
        after = trace::Errorf("quotedprintable: invalid bytes after =: {}",
                              format::Quote(rightStripped));
      }
    } else if (hasLF) {
      // Trailing blanks were trimmed together with the line break, so only the break is put back:
      // "ab \r\n" gives "ab\r\n".
      ending = hasCR ? "\r\n" : "\n";
    }
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      auto u = static_cast<unsigned char>(c);
      if (c == '=') {
        std::string_view rest = line.substr(i + 1);
        Error err;
        if (rest.size() < 2) {
          err = trace::Error("unexpected EOF");
        } else if (HexValue(rest[0]) < 0 || HexValue(rest[1]) < 0) {
          auto bad = static_cast<unsigned char>(HexValue(rest[0]) < 0 ? rest[0] : rest[1]);
          err = trace::Errorf("quotedprintable: invalid hex byte 0x{:02x}", bad);
        } else {
          out += static_cast<char>(HexValue(rest[0]) << 4 | HexValue(rest[1]));
          i += 2;
          continue;
        }
        // A stray "=" not followed by two hex digits is taken literally.
        if (!rest.empty() && rest[0] != '\r' && rest[0] != '\n') {
          out += '=';
          continue;
        }
        // Reached when nothing follows the "=" or a CR does; in "ab==\n" the first "=" ends up
        // last once the soft break is removed.
        return Fail(err);
      }
      // Bytes from 0x80 up are let through unescaped; what is left to fail are control characters
      // and DEL.
      if (c == '\t' || c == '\r' || c == '\n' || u >= 0x80 || (u >= ' ' && u <= '~')) {
        out += c;
        continue;
      }
      return Fail(trace::Errorf("quotedprintable: invalid unescaped byte 0x{:02x} in body", u));
    }
    out.append(ending);
    if (after) return Fail(after);
    return {};
  }

  std::shared_ptr<BufferedReader> in_;
};

// The output itself, with nothing to finish.
class passOutput final : public FinishingOutput {
public:
  explicit passOutput(Output& out) : out_(out) {}
  Result<size_t> Write(std::string_view src) override { return out_.Write(src); }
  Status Finish() override { return {}; }

private:
  // Held by reference, here and in the other writers, so the caller's output must outlive them.
  Output& out_;
};

class base64Writer final : public FinishingOutput {
public:
  explicit base64Writer(Output& out) : out_(out) {}
  Result<size_t> Write(std::string_view src) override {
    std::string buf;
    enc_.Update(src, buf);
    if (!buf.empty()) {
      if (auto n = out_.Write(buf); !n) return Fail(n.error());
    }
    return src.size();
  }
  Status Finish() override {
    std::string buf;
    enc_.Final(buf);
    if (!buf.empty()) {
      if (auto n = out_.Write(buf); !n) return Fail(n.error());
    }
    return {};
  }

private:
  Output& out_;
  Base64Encoder enc_;
};

// RFC 2045 quoted-printable in text mode: line breaks become CRLF, white space before a line
// break is encoded, and soft line breaks keep lines within 76 characters.
class qpWriter final : public FinishingOutput {
public:
  explicit qpWriter(Output& out) : out_(out) {}

  Result<size_t> Write(std::string_view p) override {
    for (char c : p) {
      auto b = static_cast<unsigned char>(c);
      if ((b >= '!' && b <= '~' && b != '=') || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        put(c);
      } else {
        encode(b);
        // An escaped byte ends a CR: a LF after it is a line break of its own.
        cr_ = false;
      }
    }
    // Only whole lines go out. The current one stays in line_, because a blank at its end must be
    // escaped if a break follows.
    if (!pending_.empty()) {
      if (auto n = out_.Write(pending_); !n) return Fail(n.error());
      pending_.clear();
    }
    return p.size();
  }

  Status Finish() override {
    // Has to run first, as escaping a final blank may need a soft break, which moves text into
    // pending_. The last line gets no CRLF: "a " ends as "a=20".
    checkLastByte();
    pending_ += line_;
    line_.clear();
    if (!pending_.empty()) {
      if (auto n = out_.Write(pending_); !n) return Fail(n.error());
      pending_.clear();
    }
    return {};
  }

private:
  void put(char b) {
    if (b == '\n' || b == '\r') {
      // The LF of a CRLF, whose CR already ended the line. cr_ survives between Write calls, so
      // the pair may be split.
      if (cr_ && b == '\n') {
        cr_ = false;
        return;
      }
      cr_ = b == '\r';
      checkLastByte();
      insertCRLF();
      return;
    }
    // At 75 characters there is room only for the "=" of the soft break, which makes 76.
    if (line_.size() == kQPLineMax - 1) insertSoftLineBreak();
    line_ += b;
    cr_ = false;
  }

  void encode(unsigned char b) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    // An escape must not be split: from 73 characters on, its three would pass 75. line_ never
    // exceeds 75 here, so the unsigned subtraction cannot wrap.
    if (kQPLineMax - 1 - line_.size() < 3) insertSoftLineBreak();
    line_ += '=';
    line_ += kUpperHex[b >> 4];
    line_ += kUpperHex[b & 15];
  }

  void checkLastByte() {
    if (line_.empty()) return;
    char b = line_.back();
    if (b == ' ' || b == '\t') {
      // Taken off before encode measures the line: of 75 characters 74 remain, too many for an
      // escape, so "=20" starts a new line.
      line_.pop_back();
      encode(static_cast<unsigned char>(b));
    }
  }

  // A blank before the added "=" is no longer last on its line, so it needs no escape.
  void insertSoftLineBreak() {
    line_ += '=';
    insertCRLF();
  }

  void insertCRLF() {
    line_ += "\r\n";
    pending_ += line_;
    line_.clear();
  }

  Output& out_;
  std::string line_;
  std::string pending_;  // whole lines not yet written
  bool cr_ = false;
};

bool isIdentity(const std::string& enc) {
  return enc.empty() || enc == "7bit" || enc == "8bit" || enc == "binary";
}

}  // namespace

Result<std::shared_ptr<Reader>> transferEncodingReader(std::string_view encoding,
                                                       std::shared_ptr<Reader> in) {
  std::string enc = util::AsciiLower(encoding);
  if (isIdentity(enc)) return in;
  if (enc == "base64") return std::shared_ptr<Reader>(std::make_shared<base64Reader>(std::move(in)));
  if (enc == "quoted-printable")
    return std::shared_ptr<Reader>(std::make_shared<qpReader>(std::move(in)));
  return Fail(trace::Errorf("unhandled encoding {}", format::Quote(encoding)));
}

Result<std::unique_ptr<FinishingOutput>> transferEncodingWriter(std::string_view encoding,
                                                                Output& out) {
  std::string enc = util::AsciiLower(encoding);
  if (isIdentity(enc)) return std::unique_ptr<FinishingOutput>(std::make_unique<passOutput>(out));
  if (enc == "base64") return std::unique_ptr<FinishingOutput>(std::make_unique<base64Writer>(out));
  if (enc == "quoted-printable")
    return std::unique_ptr<FinishingOutput>(std::make_unique<qpWriter>(out));
  return Fail(trace::Errorf("unhandled encoding {}", format::Quote(encoding)));
}

TextReaderResult TextBodyReader(std::string_view encoding, std::string_view charset,
                                std::shared_ptr<Reader> in) {
  // Passes a copy of the pointer, so that `in` is still there to be returned with an error below.
  auto te = transferEncodingReader(encoding, in);
  if (!te) return {std::move(in), trace::Trace(te.error())};
  auto cs = bodyReader(charset, *te);
  if (!cs) return {std::move(in), trace::Trace(cs.error())};
  return {*cs, Error()};
}

Result<std::unique_ptr<FinishingOutput>> TextBodyWriter(std::string_view encoding,
                                                        std::string_view charset, Output& out) {
  auto te = transferEncodingWriter(encoding, out);
  if (!te) return Fail(trace::Trace(te.error()));
  // From here the charset writer owns the transfer writer, and its Finish runs through both.
  auto cs = bodyWriter(charset, std::move(*te));
  if (!cs) return Fail(trace::Trace(cs.error()));
  return std::move(*cs);
}

}  // namespace vesk::common::rawmessage
