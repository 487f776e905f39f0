// Character-set lookup and the ICU converters between a character set and UTF-8.

#include "internal/common/rawmessage/charsets.hpp"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/charset.hpp"
#include "internal/common/util/utf8_text.hpp"
#include "internal/common/util/whatwg_labels.hpp"

namespace vesk::common::rawmessage {

using common::message::ErrEOF;

namespace {

// Finds an ICU converter name for a character-set label and converts text to or from UTF-8 piece
// by piece. bodyReader and bodyWriter both go through LookupCharset and makeConverter, then wrap
// the converter in a charsetReader, which pulls from its input, or a charsetWriter, which pushes
// to its output. A converter may keep state between calls, so one serves a single stream in order
// and needs a last call with `flush` set. Decoding replaces bad input, while encoding stops at it.
constexpr size_t kBufferSize = 4096;

// Looked up before any registry, by lower-cased name.
const std::map<std::string, std::string, std::less<>>& charsets() {
  // Keys must be lower case, because LookupCharset lowers the name before it searches. "gb2312"
  // gets the converter of its superset GBK.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"big5", "Big5"},
      {"euc-jp", "EUC-JP"},
      {"gbk", "GBK"},
      {"gb2312", "GBK"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"iso-8859-1", "ISO-8859-1"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16"},
      {"koi8-r", "KOI8-R"},
      {"shift_jis", "Shift_JIS"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
  };
  return table;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The converter of an IANA name or alias, as ICU's alias table lists them.
Result<std::string> ianaLookup(std::string_view name) {
  std::string n(trimSpace(name));
  UErrorCode st = U_ZERO_ERROR;
  // An empty name never reaches ICU and fails like an unknown one. ICU owns the returned string,
  // hence the copy below.
  const char* canonical = n.empty() ? nullptr : ucnv_getCanonicalName(n.c_str(), "IANA", &st);
  if (U_FAILURE(st) || canonical == nullptr) return Fail(NewError("invalid encoding name"));
  return std::string(canonical);
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterClose>;

Result<ConverterPtr> openConverter(const std::string& name) {
  UErrorCode st = U_ZERO_ERROR;
  ConverterPtr c(ucnv_open(name.c_str(), &st));
  if (U_FAILURE(st)) return Fail(trace::Errorf("converter {}: {}", name, u_errorName(st)));
  return c;
}

// A conversion fed in pieces: `flush` at the end of input writes what it still holds.
class converter {
public:
  virtual ~converter() = default;
  // Appends to `out`, which may receive nothing while a character is still incomplete, and may
  // have grown before an error is returned.
  virtual Status Convert(std::string_view in, bool flush, std::string& out) = 0;
};

// Two ICU converters with the pivot buffer of ucnv_convertEx kept between calls, so that input
// can be fed in pieces of any size.
class icuConverter final : public converter {
public:
  icuConverter(ConverterPtr from, ConverterPtr to) : from_(std::move(from)), to_(std::move(to)) {}

  Status Convert(std::string_view in, bool flush, std::string& out) override {
    static const char kNothing = 0;  // ICU refuses a null source even when it is empty
    const char* src = in.empty() ? &kNothing : in.data();
    const char* srcLimit = src + in.size();
    char buf[kBufferSize];
    // Each pass fills buf at most once. ICU moves src and the pivot pointers forward, so the pass
    // after an overflow resumes where the last one stopped.
    for (;;) {
      char* target = buf;
      // ICU functions return at once when handed a failed status, so each pass needs a fresh one.
      UErrorCode st = U_ZERO_ERROR;
      ucnv_convertEx(to_.get(), from_.get(), &target, buf + sizeof buf, &src, srcLimit, pivot_,
                     &pivotSource_, &pivotTarget_, pivot_ + kPivotSize, reset_, flush, &st);
      // A reset drops the converters' state and the pivot contents, so only the very first call
      // may ask for it; later on, a character split between two pieces would be lost.
      reset_ = false;
      out.append(buf, static_cast<size_t>(target - buf));
      if (st == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(st)) return Fail(NewError(u_errorName(st)));
      return {};
    }
  }

private:
  static constexpr size_t kPivotSize = 1024;
  ConverterPtr from_, to_;
  UChar pivot_[kPivotSize];
  // Where UTF-16 is read from and written to in pivot_; both are kept because text may wait there
  // between calls. They point into this object, so moving it would leave them aimed at the old
  // one.
  UChar* pivotSource_ = pivot_;
  UChar* pivotTarget_ = pivot_;
  bool reset_ = true;
};

// ISO 8859-16, which Debian's ICU data leaves out: bytes below 0xA0 are the same code points,
// the upper part is this table.
constexpr char32_t kIso885916High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7,
    0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};
// Must match the spelling in charsets(), since makeConverter compares the name exactly before it
// turns to ICU.
constexpr std::string_view kIso885916 = "ISO-8859-16";

class iso885916Decoder final : public converter {
public:
  Status Convert(std::string_view in, bool, std::string& out) override {
    // b is unsigned, so the index runs from 0 to 95: 0xA4 picks entry 4, U+20AC.
    for (unsigned char b : in) util::AppendUtf8(out, b < 0xA0 ? b : kIso885916High[b - 0xA0]);
    return {};
  }
};

class iso885916Encoder final : public converter {
public:
  Status Convert(std::string_view in, bool flush, std::string& out) override {
    // Puts the new piece behind the bytes kept from the last call, so a split character is whole
    // again.
    pending_.append(in);
    size_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
    const auto n = static_cast<int32_t>(pending_.size());
    while (i < pending_.size()) {
      // A sequence cut by the end of this piece waits for the next one.
      if (!flush && static_cast<size_t>(U8_COUNT_TRAIL_BYTES(p[i])) + 1 > pending_.size() - i &&
          U8_IS_LEAD(p[i]))
        break;
      auto j = static_cast<int32_t>(i);
      UChar32 c;
      U8_NEXT(p, j, n, c);
      // A sequence still cut short at flush also ends here, as U8_NEXT gives a negative value for
      // ill-formed input.
      if (c < 0) return Fail(NewError("U_ILLEGAL_CHAR_FOUND"));
      if (c < 0xA0) {
        out += static_cast<char>(c);
      } else {
        // The decoder's table searched backwards: U+20AC is found at 4 and becomes 0xA4.
        const char32_t* hit = std::find(std::begin(kIso885916High), std::end(kIso885916High),
                                        static_cast<char32_t>(c));
        if (hit == std::end(kIso885916High)) return Fail(NewError("U_INVALID_CHAR_FOUND"));
        out += static_cast<char>(0xA0 + (hit - kIso885916High));
      }
      i = static_cast<size_t>(j);
    }
    // Without flush up to three bytes can remain: a lead byte and the trail bytes seen so far.
    pending_.erase(0, i);
    return {};
  }

private:
  std::string pending_;
};

// The conversion between `charset` (an ICU converter name) and UTF-8, in either direction.
Result<std::unique_ptr<converter>> makeConverter(const std::string& charset, bool toUtf8) {
  if (charset == kIso885916) {
    if (toUtf8) return std::unique_ptr<converter>(std::make_unique<iso885916Decoder>());
    return std::unique_ptr<converter>(std::make_unique<iso885916Encoder>());
  }
  auto cs = openConverter(charset);
  if (!cs) return Fail(trace::Trace(cs.error()));
  auto utf8 = openConverter("UTF-8");
  if (!utf8) return Fail(trace::Trace(utf8.error()));
  UErrorCode st = U_ZERO_ERROR;
  if (toUtf8) {
    ucnv_setToUCallBack(cs->get(), util::SubstituteReplacementCharacter, nullptr, nullptr,
                        nullptr, &st);
    return std::unique_ptr<converter>(
        std::make_unique<icuConverter>(std::move(*cs), std::move(*utf8)));
  }
  // Invalid UTF-8 and characters the target cannot represent stop the conversion.
  ucnv_setToUCallBack(utf8->get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  // The source side reports invalid UTF-8 and the target side unmappable characters, so each needs
  // its own callback; ICU's default would write a substitute instead.
  ucnv_setFromUCallBack(cs->get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  return std::unique_ptr<converter>(
      std::make_unique<icuConverter>(std::move(*utf8), std::move(*cs)));
}

class charsetReader final : public PullReader {
public:
  charsetReader(std::unique_ptr<converter> c, std::shared_ptr<Reader> in)
      : c_(std::move(c)), in_(std::move(in)) {}

private:
  Status produce(std::string& out) override {
    char buf[kBufferSize];
    auto n = in_->Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) return Fail(n.error());
      // Flushing tells the converter that no more bytes come, so what it still holds goes into
      // `out` in the same call that returns ErrEOF.
      if (auto st = c_->Convert({}, true, out); !st) return Fail(st.error());
      return Fail(ErrEOF);
    }
    return c_->Convert(std::string_view(buf, *n), false, out);
  }

  std::unique_ptr<converter> c_;
  std::shared_ptr<Reader> in_;
};

class charsetWriter final : public FinishingOutput {
public:
  charsetWriter(std::unique_ptr<converter> c, std::unique_ptr<FinishingOutput> out,
                std::string charset)
      : c_(std::move(c)), out_(std::move(out)), charset_(std::move(charset)) {}

  Result<size_t> Write(std::string_view src) override {
    std::string buf;
    // On failure buf is dropped, so nothing of this piece reaches out_, not even the characters
    // before the bad one.
    if (auto st = c_->Convert(src, false, buf); !st) return Fail(unmappable(st.error()));
    if (!buf.empty()) {
      if (auto n = out_->Write(buf); !n) return Fail(n.error());
    }
    return src.size();
  }

  Status Finish() override {
    std::string buf;
    if (auto st = c_->Convert({}, true, buf); !st) return Fail(unmappable(st.error()));
    if (!buf.empty()) {
      if (auto n = out_->Write(buf); !n) return Fail(n.error());
    }
    // Comes last because out_ may add an ending of its own, such as Base64 padding, which has to
    // follow the converted text.
    return out_->Finish();
  }

private:
  // Names the charset as the caller wrote it, and also covers invalid UTF-8.
  Error unmappable(const Error& err) const {
    return trace::Errorf("charset {}: cannot encode the text: {}", format::Quote(charset_),
                         err.Message());
  }

  std::unique_ptr<converter> c_;
  std::unique_ptr<FinishingOutput> out_;
  std::string charset_;
};

}  // namespace

Result<std::string> LookupCharset(std::string_view name) {
  const auto& table = charsets();
  if (auto it = table.find(util::AsciiLower(name)); it != table.end()) return it->second;

  std::string converter;
  Error err;
  // Keeps name and error in step: success clears the error and failure clears the name, so the
  // last lookup decides the result.
  auto lookup = [&](Result<std::string> r) {
    if (r) {
      converter = *r;
      err = Error();
    } else {
      converter.clear();
      err = r.error();
    }
  };
  lookup(ianaLookup(name));
  // IANA lists many aliases with this prefix: "ISOLatin1" is not one itself, but "csISOLatin1" is.
  if (converter.empty()) lookup(ianaLookup("cs" + std::string(name)));
  if (converter.empty()) {
    auto enc = util::WhatwgEncodingForLabel(name);
    if (!enc) {
      lookup(Fail(NewError("unknown encoding label")));
    } else {
      // A known label may have an empty converter name, which leaves both err and converter empty
      // and leads to the "unsupported charset" error below.
      lookup(std::string(enc->icuConverter));
    }
  }
  if (err) return Fail(trace::Errorf("charset {}: {}", format::Quote(name), err.Message()));
  if (converter.empty())
    return Fail(trace::Errorf("charset {}: unsupported charset", format::Quote(name)));
  return converter;
}

// A failed lookup is reported here, before the charset reader takes a byte from `in`.
Result<std::shared_ptr<Reader>> bodyReader(std::string_view charset, std::shared_ptr<Reader> in) {
  auto name = LookupCharset(charset);
  if (!name) return Fail(name.error());
  auto c = makeConverter(*name, true);
  if (!c) return Fail(c.error());
  return std::shared_ptr<Reader>(std::make_shared<charsetReader>(std::move(*c), std::move(in)));
}

Result<std::string> DecodeCharset(std::string_view charset, std::string_view bytes) {
  // Runs the streaming reader over a copy of the bytes, so both ways decode alike.
  auto r = bodyReader(charset, StringReader(std::string(bytes)));
  if (!r) return Fail(r.error());
  return ReadAll(**r);
}

// `out` is taken by value, so on an error it is destroyed without having been finished.
Result<std::unique_ptr<FinishingOutput>> bodyWriter(std::string_view charset,
                                                    std::unique_ptr<FinishingOutput> out) {
  auto name = LookupCharset(charset);
  if (!name) return Fail(name.error());
  auto c = makeConverter(*name, false);
  if (!c) return Fail(c.error());
  return std::unique_ptr<FinishingOutput>(
      std::make_unique<charsetWriter>(std::move(*c), std::move(out), std::string(charset)));
}

}  // namespace vesk::common::rawmessage
