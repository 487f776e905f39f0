/*
 * Checks message views over in-memory payloads: finding parts by section number, the effect of
 * reading the body first, text decoding with its errors, and closing and seeking. The tests build
 * their views with view() and mostly compare the first body line. A walk to a part consumes the
 * body stream, so a test that needs several parts of the nested message makes a new view for each.
 */
#include "internal/common/rawmessage/imapview/raw_rfc822_message.hpp"

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"

namespace vesk::common::rawmessage::imapview {
namespace {

// Two parts, the second a multipart of two: sections [1], [2], [2, 1], [2, 2].
constexpr std::string_view kNested =
    "Subject: nested\r\n"
    "Content-Type: multipart/mixed; boundary=\"o\"\r\n"
    "\r\n"
    "--o\r\n"
    "Content-Type: text/plain; charset=x-no-such-set\r\n"
    "\r\n"
    "one\r\n"
    "--o\r\n"
    "Content-Type: multipart/alternative; boundary=\"i\"\r\n"
    "\r\n"
    "--i\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "a=3Db\r\n"
    "--i\r\n"
    "Content-Type: image/png\r\n"
    "\r\n"
    "png\r\n"
    "--i--\r\n"
    "--o--\r\n";

std::unique_ptr<rawRfc822message> view(std::string_view text) {
  auto v = newRawRfc822message(std::make_shared<message::ImapMsgInfo>(), helpers::NewBytesReaderWriter(std::string(text)));
  EXPECT_TRUE(v) << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

// Consumes the body of `m`, so it gives a result once per view. Without a CR, find returns npos
// and substr keeps the whole body.
std::string firstBodyLine(message::ImapMessage& m) {
  auto body = m.GetBody();
  EXPECT_TRUE(body);
  return body ? body->substr(0, body->find('\r')) : "";
}

TEST(RawRfc822Message, SectionsOverAnInMemoryPayload) {
  struct Case {
    std::vector<int64_t> section;
    std::string firstLine;  // "" when no part is found
  };
  // {0} counts as 1. {3} and {2, 3} run out of parts, while {1, 1} fails because part 1 is plain
  // text and has no level below it.
  const std::vector<Case> cases = {
      {{1}, "one"}, {{0}, "one"}, {{2, 1}, "a=3Db"}, {{2, 2}, "png"}, {{3}, ""}, {{1, 1}, ""}, {{2, 3}, ""},
  };
  for (const auto& c : cases) {
    // The view stays alive for the whole case because the part reads through it.
    auto v = view(kNested);
    auto part = v->GetPartBySectionNum(c.section);
    if (c.firstLine.empty()) {
      EXPECT_EQ(part, nullptr) << ::testing::PrintToString(c.section);
      continue;
    }
    ASSERT_NE(part, nullptr) << ::testing::PrintToString(c.section);
    EXPECT_EQ(firstBodyLine(*part), c.firstLine);
    EXPECT_EQ(part->GetInfo(), v->GetInfo()) << "the info is carried to parts";
    EXPECT_TRUE(Is(part->Close().error(), ErrInvalidArgument)) << "a part has no reader-writer";
    EXPECT_TRUE(Is(part->SeekBody(0, message::SeekStart).error(), ErrInvalidArgument));
  }
  auto single = view("Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(single->GetPartBySectionNum(std::vector<int64_t>{1}), nullptr);
  // The failed lookup above stopped at the media type without reading the body, so the empty
  // section can still deliver it.
  EXPECT_EQ(firstBodyLine(*single->GetPartBySectionNum({})), "body");
}

TEST(RawRfc822Message, BodyReadFirstLeavesNoParts) {
  auto v = view(kNested);
  ASSERT_TRUE(v->GetBody());
  auto reader = v->MultipartReader();
  // The reader depends on the header's media type, which reading the body leaves alone. The
  // drained stream shows up only at NextPart.
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->NextPart());
}

TEST(RawRfc822Message, DecodedTextAndItsErrors) {
  auto v = view(kNested);
  auto first = v->GetPartBySectionNum(std::vector<int64_t>{1});
  // The unknown charset x-no-such-set prevents the codec from being opened, which is the case that
  // gets the prefix.
  auto bad = first->GetDecodedText();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("read body text failed: ")) << bad.error().Message();

  // The last Content-Transfer-Encoding wins; no charset reads as us-ascii.
  auto qp = view(kNested)->GetPartBySectionNum(std::vector<int64_t>{2, 1});
  // As quoted-printable, "=3D" is the byte "=", so "a=3Db" becomes "a=b". The line end before the
  // delimiter belongs to the delimiter and is not part of the text.
  EXPECT_EQ(qp->GetDecodedText().value_or("?"), "a=b");

  auto image = view(kNested)->GetPartBySectionNum(std::vector<int64_t>{2, 2});
  EXPECT_TRUE(Is(image->GetDecodedText().error(), ErrNotAText));
}

TEST(RawRfc822Message, CloseAndSeekOnTheWholeMessage) {
  auto v = view("Subject: x\r\n\r\nbody\r\n");
  auto pos = v->SeekBody(0, message::SeekStart);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 0);
  EXPECT_TRUE(v->Close());
}

}  // namespace
}  // namespace vesk::common::rawmessage::imapview
