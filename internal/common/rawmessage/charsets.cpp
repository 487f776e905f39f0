// Character-set lookup and the ICU converters between a character set and UTF-8.

#include "internal/common/rawmessage/charsets.hpp"

#include <unicode/ucnv.h>

#include <map>

#include <fmt/format.h>

#include "internal/common/format/format.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/charset.hpp"
#include "internal/common/util/utf8_text.hpp"
#include "internal/common/util/whatwg_labels.hpp"

namespace vesk::common::rawmessage {

using types::ErrEOF;

namespace {

constexpr size_t kBufferSize = 4096;

// Looked up before any registry, by lower-cased name.
const std::map<std::string, std::string, std::less<>>& charsets() {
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

// Two converters with the pivot buffer of ucnv_convertEx kept between calls, so that input can
// be fed in pieces of any size.
class streamConverter {
public:
  streamConverter(ConverterPtr from, ConverterPtr to) : from_(std::move(from)), to_(std::move(to)) {}

  // Converts `in` (all of it unless an error stops it) and appends to `out`; `flush` at the end
  // of input writes what the converters still hold.
  Status Convert(std::string_view in, bool flush, std::string& out) {
    static const char kNothing = 0;  // ICU refuses a null source even when it is empty
    const char* src = in.empty() ? &kNothing : in.data();
    const char* srcLimit = src + in.size();
    char buf[kBufferSize];
    for (;;) {
      char* target = buf;
      UErrorCode st = U_ZERO_ERROR;
      ucnv_convertEx(to_.get(), from_.get(), &target, buf + sizeof buf, &src, srcLimit, pivot_,
                     &pivotSource_, &pivotTarget_, pivot_ + kPivotSize, reset_, flush, &st);
      reset_ = false;
      out.append(buf, static_cast<size_t>(target - buf));
      if (st == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(st)) return Fail(NewError(u_errorName(st)));
      return {};
    }
  }

  UConverter* From() { return from_.get(); }
  UConverter* To() { return to_.get(); }

private:
  static constexpr size_t kPivotSize = 1024;
  ConverterPtr from_, to_;
  UChar pivot_[kPivotSize];
  UChar* pivotSource_ = pivot_;
  UChar* pivotTarget_ = pivot_;
  bool reset_ = true;
};

class charsetReader final : public Reader {
public:
  charsetReader(std::unique_ptr<streamConverter> c, std::shared_ptr<Reader> in)
      : c_(std::move(c)), in_(std::move(in)) {}

  Result<size_t> Read(std::span<char> dst) override {
    if (dst.empty()) return 0;
    while (pos_ == out_.size()) {
      if (err_) return Fail(err_);
      out_.clear();
      pos_ = 0;
      char buf[kBufferSize];
      auto n = in_->Read(buf);
      if (!n) {
        err_ = n.error();
        if (Is(err_, ErrEOF)) {
          if (auto st = c_->Convert({}, true, out_); !st) err_ = st.error();
        }
        continue;
      }
      if (auto st = c_->Convert(std::string_view(buf, *n), false, out_); !st) err_ = st.error();
    }
    size_t n = std::min(dst.size(), out_.size() - pos_);
    std::memcpy(dst.data(), out_.data() + pos_, n);
    pos_ += n;
    return n;
  }

private:
  std::unique_ptr<streamConverter> c_;
  std::shared_ptr<Reader> in_;
  std::string out_;
  size_t pos_ = 0;
  Error err_;
};

class charsetWriter final : public FinishingOutput {
public:
  charsetWriter(std::unique_ptr<streamConverter> c, std::unique_ptr<FinishingOutput> out,
                std::string charset)
      : c_(std::move(c)), out_(std::move(out)), charset_(std::move(charset)) {}

  Result<size_t> Write(std::string_view src) override {
    std::string buf;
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
    return out_->Finish();
  }

private:
  Error unmappable(const Error& err) const {
    return trace::Errorf("charset {}: cannot encode the text: {}", format::Quote(charset_),
                         err.Message());
  }

  std::unique_ptr<streamConverter> c_;
  std::unique_ptr<FinishingOutput> out_;
  std::string charset_;
};

}  // namespace

Result<std::string> LookupCharset(std::string_view name) {
  const auto& table = charsets();
  if (auto it = table.find(util::AsciiLower(name)); it != table.end()) return it->second;

  std::string converter;
  Error err;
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
  if (converter.empty()) lookup(ianaLookup("cs" + std::string(name)));
  if (converter.empty()) {
    auto enc = util::WhatwgEncodingForLabel(name);
    if (!enc) {
      lookup(Fail(NewError("unknown encoding label")));
    } else {
      lookup(std::string(enc->icuConverter));
    }
  }
  if (err) return Fail(trace::Errorf("charset {}: {}", format::Quote(name), err.Message()));
  if (converter.empty())
    return Fail(trace::Errorf("charset {}: unsupported charset", format::Quote(name)));
  return converter;
}

Result<std::shared_ptr<Reader>> bodyReader(std::string_view charset, std::shared_ptr<Reader> in) {
  auto name = LookupCharset(charset);
  if (!name) return Fail(name.error());
  auto from = openConverter(*name);
  if (!from) return Fail(trace::Trace(from.error()));
  auto to = openConverter("UTF-8");
  if (!to) return Fail(trace::Trace(to.error()));
  UErrorCode st = U_ZERO_ERROR;
  ucnv_setToUCallBack(from->get(), util::SubstituteReplacementCharacter, nullptr, nullptr, nullptr,
                      &st);
  auto c = std::make_unique<streamConverter>(std::move(*from), std::move(*to));
  return std::shared_ptr<Reader>(std::make_shared<charsetReader>(std::move(c), std::move(in)));
}

Result<std::string> DecodeCharset(std::string_view charset, std::string_view bytes) {
  auto r = bodyReader(charset, StringReader(std::string(bytes)));
  if (!r) return Fail(r.error());
  return ReadAll(**r);
}

Result<std::unique_ptr<FinishingOutput>> bodyWriter(std::string_view charset,
                                                    std::unique_ptr<FinishingOutput> out) {
  auto name = LookupCharset(charset);
  if (!name) return Fail(name.error());
  auto from = openConverter("UTF-8");
  if (!from) return Fail(trace::Trace(from.error()));
  auto to = openConverter(*name);
  if (!to) return Fail(trace::Trace(to.error()));
  // Invalid UTF-8 and characters the target cannot represent stop the conversion.
  UErrorCode st = U_ZERO_ERROR;
  ucnv_setToUCallBack(from->get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  ucnv_setFromUCallBack(to->get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  auto c = std::make_unique<streamConverter>(std::move(*from), std::move(*to));
  return std::unique_ptr<FinishingOutput>(
      std::make_unique<charsetWriter>(std::move(c), std::move(out), std::string(charset)));
}

}  // namespace vesk::common::rawmessage
