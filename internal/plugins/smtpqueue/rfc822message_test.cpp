// The message views of queued messages over Go's mime/multipart testdata/nested-mime
// (golang-1.19-src) framed as a multipart/mixed message, and over small single-part messages.

#include "internal/plugins/smtpqueue/rfc822message.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::plugins::smtpqueue {
namespace {

namespace fs = std::filesystem;

// The file holds a multipart body without a top-level header, so nestedMessage() supplies one.
const fs::path kNestedMime = "/usr/share/go-1.19/src/mime/multipart/testdata/nested-mime";

using testsupport::testmail::Msg;

// The boundary must be the very one the file's delimiter lines use, or no part would be found. The
// Subject stays an encoded word so that the header tests can tell raw text from decoded text.
std::string nestedMessage() {
  std::ifstream in(kNestedMime, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return "Content-Type: multipart/mixed; boundary=e89a8ff1c1e83553e304be640612\r\n"
         "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
         "\r\n" +
         ss.str();
}

// The source is kept beside the view so that a test can check where the view left it and that it
// is still open.
struct view {
  std::shared_ptr<common::message::MessageReaderWriter> source;
  std::unique_ptr<common::message::ImapMessage> m;
};

// A failed open is reported here and leaves `m` null, since an ASSERT cannot be used in a function
// that returns a value.
view open(const std::string& message) {
  view v;
  v.source = common::helpers::NewBytesReaderWriter(message);
  auto m = NewRfc822Message(v.source);
  EXPECT_TRUE(m) << Msg(m.error());
  if (m) v.m = std::move(*m);
  return v;
}

class NestedMimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // This check comes before the read because a missing file would not stop nestedMessage(),
    // which would then return a message without parts.
    VESK_REQUIRE_PEER_FILE(kNestedMime.string(), "golang-1.19-src");
    message = nestedMessage();
  }
  std::string message;
};

// Numbers count from 1 at each level, and anything lower is taken as 1: {0, 0} finds the same part
// as {1, 1}, and {-3, 2} the same as {1, 2}. A number past the last part, or a step down into a
// part that is not multipart, gives null; the empty list is the message itself.
TEST_F(NestedMimeTest, SectionNumbers) {
  const struct {
    std::vector<int64_t> section;
    std::string type;  // "" when no part
    std::string body;
  } cases[] = {
      {{}, "multipart/mixed", ""},
      {{1}, "multipart/alternative", ""},
      {{1, 1}, "text/plain", "*body*\r\n"},
      {{1, 2}, "text/html", "<b>body</b>\r\n"},
      {{0, 0}, "text/plain", "*body*\r\n"},
      {{-3, 2}, "text/html", "<b>body</b>\r\n"},
      {{2}, "image/png", ""},
      {{3}, "", ""},
      {{1, 3}, "", ""},
      {{2, 1}, "", ""},
      {{1, 1, 1}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.section));
    auto v = open(message);  // a view reads its message once
    auto part = v.m->GetPartBySectionNum(c.section);
    if (c.type.empty()) {
      EXPECT_EQ(part, nullptr);
      continue;
    }
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->GetHeader()->ContentType().MediaType, c.type);
    EXPECT_EQ(part->IsMultipart(), c.type.starts_with("multipart/"));
    // An empty body in the table means that the body is not checked, not that it is empty.
    if (!c.body.empty()) {
      auto text = part->GetDecodedText();
      ASSERT_TRUE(text) << Msg(text.error());
      EXPECT_EQ(*text, c.body);
    }
  }
}

TEST_F(NestedMimeTest, PartsAndBytes) {
  auto v = open(message);
  auto png = v.m->GetPartBySectionNum(std::vector<int64_t>{2});
  ASSERT_NE(png, nullptr);
  auto text = png->GetDecodedText();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "not a text");

  // The first view has already read past the text part on its way to the image, so a new one is
  // needed.
  auto w = open(message);
  auto plain = w.m->GetPartBySectionNum(std::vector<int64_t>{1, 1});
  ASSERT_NE(plain, nullptr);
  // The bytes are the part's own header, the blank line and the body, without the boundary lines
  // around them.
  EXPECT_EQ(plain->GetAsBytes(),
            "Mime-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n*body*\r\n");

  // Parts handed out by the multipart reader, then the end of the parts.
  auto x = open(message);
  auto reader = x.m->MultipartReader();
  ASSERT_NE(reader, nullptr);
  auto first = reader->NextPart();
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->IsMultipart());
  // The nested parts of the first part were not read; the reader skips over them to the image.
  auto second = reader->NextPart();
  ASSERT_TRUE(second);
  auto disposition = (*second)->GetHeader()->FieldsByKey("content-disposition");
  ASSERT_TRUE(disposition->Next());
  EXPECT_EQ(disposition->Key(), "Content-Disposition");
  // The value is unfolded, with the line break and tab gone, while Raw() keeps the folding as it
  // stood in the message.
  EXPECT_EQ(disposition->Value(), "attachment; filename=\"x.png\"");
  EXPECT_EQ(*disposition->Raw(), "Content-Disposition: attachment; \r\n\tfilename=\"x.png\"\r\n");
  EXPECT_FALSE(disposition->Next());
  auto end = reader->NextPart();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), common::message::ErrEOF));
}

TEST_F(NestedMimeTest, HeaderTextAndFields) {
  auto v = open(message);
  auto h = v.m->GetHeader();
  // The header's Text() leaves the encoded word as it is; the field cursor's Text() further down
  // decodes it.
  EXPECT_EQ(*h->Text("Subject"), "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  EXPECT_EQ(h->Get("subject"), "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  EXPECT_EQ(h->Get("X-None"), "");
  auto f = h->FieldsByKey("SUBJECT");
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(*f->Text(), "Grüße");
  auto all = h->GetFields();
  std::vector<std::string> keys;
  while (all->Next()) keys.push_back(all->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "Subject"}));
}

TEST_F(NestedMimeTest, SeekBody) {
  auto v = open(message);
  auto reader = v.m->MultipartReader();
  auto part = reader->NextPart();
  ASSERT_TRUE(part);
  // A part from the multipart reader has no source to seek in, unlike the part found by section
  // numbers below.
  auto seek = (*part)->SeekBody(0, common::message::SeekStart);
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error(), ErrInvalid);

  // A view made by section numbers moves the source of the view it came from.
  auto w = open(message);
  auto plain = w.m->GetPartBySectionNum(std::vector<int64_t>{1, 1});
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(*plain->GetBody(), "*body*\r\n");
  auto here = plain->SeekBody(0, common::message::SeekCurrent);
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0);
  // Offsets count over the whole message, not the part: ten bytes before the end is the message
  // size less 10.
  EXPECT_EQ(*plain->SeekBody(-10, common::message::SeekEnd), static_cast<int64_t>(message.size()) - 10);
  EXPECT_EQ(*plain->SeekBody(0, common::message::SeekStart), 0);
  // After the seek to 0 the source yields the header again too, which shows that position 0 is the
  // start of the message and not of the body.
  EXPECT_EQ(*w.source->ReadAll(), message);
  EXPECT_TRUE(plain->Close());
  EXPECT_EQ(*w.source->Seek(0, common::message::SeekStart), 0);  // closing the view left the source open
}

TEST(Rfc822MessageTest, SinglePart) {
  // "Привет" in windows-1251, Base64-encoded.
  const std::string cyrillic =
      "Content-Type: text/plain; charset=windows-1251\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "z/Do4uXy\r\n";
  {
    auto v = open(cyrillic);
    EXPECT_FALSE(v.m->IsMultipart());
    EXPECT_EQ(v.m->MultipartReader(), nullptr);
    // A message that is not multipart has no part 1; the failed lookups read nothing of the body,
    // as the decoding below still succeeds on the same view.
    EXPECT_EQ(v.m->GetPartBySectionNum(std::vector<int64_t>{1}), nullptr);
    EXPECT_EQ(v.m->GetPartBySectionNum(std::vector<int64_t>{0}), nullptr);
    auto text = v.m->GetDecodedText();
    ASSERT_TRUE(text) << Msg(text.error());
    EXPECT_EQ(*text, "Привет");
    // Message information handed to the view is dropped, so GetInfo() stays null.
    v.m->SetInfo(std::make_shared<common::message::ImapMsgInfo>());
    EXPECT_EQ(v.m->GetInfo(), nullptr);
  }
  {
    auto v = open(cyrillic);
    auto whole = v.m->GetPartBySectionNum({});
    ASSERT_NE(whole, nullptr);
    // GetBody() returns the body still in Base64; decoding and charset conversion belong to
    // GetDecodedText().
    EXPECT_EQ(*whole->GetBody(), "z/Do4uXy\r\n");
  }
  // Codec errors come back unchanged.
  auto bad = open("Content-Transfer-Encoding: x-foo\r\n\r\nabc");
  // Opening succeeded because the transfer encoding is looked at when the text is decoded, not
  // when the header is read.
  auto text = bad.m->GetDecodedText();
  ASSERT_FALSE(text);
  EXPECT_EQ(Msg(text.error()), R"(unhandled encoding "x-foo")");

  // The leading blank makes the first line a continuation with no field before it. open() is not
  // used because it expects success.
  auto refused = NewRfc822Message(common::helpers::NewBytesReaderWriter(" folded\r\n\r\n"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(common::trace::IsTracedError(refused.error()));
  EXPECT_EQ(Msg(refused.error()), R"(malformed MIME header initial line: " folded")");
}

}  // namespace
}  // namespace vesk::plugins::smtpqueue
