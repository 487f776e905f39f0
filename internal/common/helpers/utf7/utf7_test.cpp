#include "internal/common/helpers/utf7/utf7.hpp"

#include <gtest/gtest.h>

namespace vesk::common::helpers::utf7 {
namespace {

struct Pair {
  std::string utf8;
  std::string utf7;
};

const Pair kPairs[] = {
    {"", ""},
    {"A&B", "A&-B"},
    {"Entwürfe", "Entw&APw-rfe"},
    {"é", "&AOk-"},
    {"日本語", "&ZeVnLIqe-"},
    {"Отправленные", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"},
    {"\xF0\x9F\x98\x80", "&2D3eAA-"},
    {"tab\there", "tab&AAk-here"},
    {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501 example
    {"é&日", "&AOk-&-&ZeU-"},
};

Result<std::string> Encode(std::string_view s, size_t room = 0) {
  Encoder e = Encoding.NewEncoder();
  return TransformString(e, s, room);
}

Result<std::string> Decode(std::string_view s, size_t room = 0) {
  Decoder d = Encoding.NewDecoder();
  return TransformString(d, s, room);
}

TEST(Utf7Test, NamesConvertBothWays) {
  for (const auto& p : kPairs) {
    EXPECT_EQ(Encode(p.utf8).value(), p.utf7) << p.utf8;
    EXPECT_EQ(Decode(p.utf7).value(), p.utf8) << p.utf7;
  }
}

TEST(Utf7Test, OutputRoomDoesNotChangeTheResult) {
  // Every item that does not fit is repeated from the same point: a segment stopped for room
  // must not count as "the previous item was a segment" on the next call.
  for (const auto& p : kPairs) {
    for (size_t room = 1; room <= p.utf7.size() + 1; ++room) {
      EXPECT_EQ(Encode(p.utf8, room).value(), p.utf7) << p.utf8 << " room " << room;
      EXPECT_EQ(Decode(p.utf7, room).value(), p.utf8) << p.utf7 << " room " << room;
    }
  }
}

// Feeds `in` in chunks of `step` bytes, handing over more input whenever the converter asks.
Result<std::string> Stream(Transformer& t, std::string_view in, size_t step) {
  std::string out;
  char buf[256];
  size_t consumed = 0;
  size_t end = std::min(step, in.size());
  for (;;) {
    const bool atEOF = end == in.size();
    const TransformResult r = t.Transform(buf, in.substr(consumed, end - consumed), atEOF);
    out.append(buf, r.written);
    consumed += r.consumed;
    if (r.err == ErrShortSrc) {
      end = std::min(end + step, in.size());
      continue;
    }
    if (r.err) return Fail(r.err);
    if (atEOF) return out;
    end = std::min(end + step, in.size());
  }
}

TEST(Utf7Test, ChunkedInputConvertsAsOnePiece) {
  for (const auto& p : kPairs) {
    for (size_t step = 1; step <= 5; ++step) {
      Encoder e;
      Decoder d;
      EXPECT_EQ(Stream(e, p.utf8, step).value(), p.utf7) << p.utf8 << " step " << step;
      EXPECT_EQ(Stream(d, p.utf7, step).value(), p.utf8) << p.utf7 << " step " << step;
    }
  }
  // Two segments side by side stay invalid when split between calls.
  Decoder d;
  EXPECT_EQ(Stream(d, "&AOk-&AOk-", 5).error(), ErrInvalidUTF7);
}

TEST(Utf7Test, DecoderRejectsMalformedNames) {
  const std::string bad[] = {
      "&AOk",        // no closing dash
      "&AOk-&AOk-",  // two segments back to back
      "&AEE-",       // an encoded letter A
      "&AOk=-",      // ends in padding
      "&AO=k-",      // padding inside
      "&2D0-",       // a lone high surrogate
      "&3gA-",       // a low surrogate first
      "&2D3YAA-",    // a high surrogate followed by another high surrogate
      "&A-",         // one character can not be a quantum
      "&AA-",        // one byte: an odd count
      "&AO!-",       // outside the alphabet
      "&AO/-",       // the standard alphabet's "/" is not ours
      "a\tb",        // a control character
      "caf\xC3\xA9",  // bytes above 0x7E
      "&AO\r\n-",    // a line break inside a segment
  };
  for (const auto& s : bad) {
    const auto r = Decode(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error(), ErrInvalidUTF7) << s;
    EXPECT_EQ(r.error().Message(), "utf7: invalid UTF-7");
  }
}

TEST(Utf7Test, DecoderAcceptsLooseButUnambiguousForms) {
  EXPECT_EQ(Decode("&AOl-").value(), "é");  // left-over bits ignored
  EXPECT_EQ(Decode("&AOk-x&AOk-").value(), "éxé");
  EXPECT_EQ(Decode("&AOk-&-&AOk-").value(), "é&é");  // "&-" separates two segments
}

TEST(Utf7Test, EncoderTurnsInvalidUtf8IntoReplacementCharacters) {
  EXPECT_EQ(Encode("\xFF").value(), "&,,0-");
  EXPECT_EQ(Encode("a\xFF\xC3\xA9").value(), "a&,,0A6Q-");  // one segment for the whole run
  EXPECT_EQ(Decode("&,,0A6Q-").value(), "\xEF\xBF\xBD\xC3\xA9");
}

}  // namespace
}  // namespace vesk::common::helpers::utf7
