// The modified UTF-7 of IMAP mailbox names (RFC 3501 section 5.1.3): a streaming encoder from
// UTF-8 and a streaming decoder to UTF-8, and the whole-text conversion that drives them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/errors/error.hpp"

namespace vesk::common::helpers::utf7 {

// "utf7: invalid UTF-7": the decoder met text that is not modified UTF-7.
extern const Error ErrInvalidUTF7;
// The destination has no room for the next item: call again with more room.
extern const Error ErrShortDst;
// The source ends inside an item: call again with more input from the consumed point.
extern const Error ErrShortSrc;

struct TransformResult {
  size_t written = 0;
  size_t consumed = 0;
  Error err;  // null, ErrShortDst, ErrShortSrc or ErrInvalidUTF7
};

// A streaming converter. Transform writes whole items only, so that a call that stops early
// can be repeated from the consumed point; `atEOF` says that `src` ends the input.
class Transformer {
public:
  virtual ~Transformer() = default;
  virtual TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) = 0;
  virtual void Reset() = 0;
};

// UTF-8 to modified UTF-7. Stateless; accepts any input, bytes that are not UTF-8 are encoded
// as U+FFFD.
class Encoder final : public Transformer {
public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) override;
  void Reset() override {}
};

// Modified UTF-7 to UTF-8. Remembers whether the last item was an encoded segment, since two
// segments side by side are invalid; one decoder serves one conversion at a time.
class Decoder final : public Transformer {
public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) override;
  void Reset() override { ascii_ = true; }

private:
  bool ascii_ = true;
};

// The encoding object: hands out new converters.
class Enc {
public:
  Encoder NewEncoder() const { return Encoder(); }
  Decoder NewDecoder() const { return Decoder(); }
};
inline constexpr Enc Encoding{};

// Converts the whole of `src` with `t` (after a Reset), growing the output as needed; the
// result is the same as one Transform call over the whole input with unlimited room.
// `initialRoom` (0: chosen from the input's length) only sizes the first output buffer.
Result<std::string> TransformString(Transformer& t, std::string_view src, size_t initialRoom = 0);

}  // namespace vesk::common::helpers::utf7
