/*
 * Feeds literal messages through GetRawImapMessage and GetPartsHeaders and compares the section
 * paths, field names and raw and decoded values that come out. The helpers build a new view for
 * each message, because a view can be walked just once; the last test shows what remains when the
 * body was read beforehand.
 */
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/plugins/mailstorage/imap/message12_test.hpp"
#include "internal/testsupport/testmail/testmail.hpp"

namespace vesk::plugins::mailstorage::pgsql2::imap_tools {
namespace {

const Context ctx = Context::Background();

// A view that cannot be made is recorded as a test failure and returned as null.
std::unique_ptr<common::message::ImapMessage> view(std::string message) {
  auto rw = common::helpers::NewBytesReaderWriter(std::move(message));
  auto v = GetRawImapMessage(ctx, std::move(rw));
  EXPECT_TRUE(v) << v.error().Message();
  return v ? std::move(*v) : nullptr;
}

std::vector<PartHeaders> partsHeaders(std::string message) { return GetPartsHeaders(ctx, *view(std::move(message))); }

// Drops the items, so that a test can compare nesting and order alone.
std::vector<SectionPath> paths(const std::vector<PartHeaders>& parts) {
  std::vector<SectionPath> out;
  for (const auto& p : parts) out.push_back(p.Path);
  return out;
}

TEST(GetRawImapMessage, ReadsFromTheStartWhereverTheReaderWriterStands) {
  const std::string message = "Subject: s\r\n\r\nbody\r\n";
  auto rw = common::helpers::NewBytesReaderWriter(message);
  // Leaves the position behind the last byte, where a view that did not rewind would find neither
  // header nor body.
  ASSERT_TRUE(rw->Seek(0, common::message::SeekEnd));
  auto v = GetRawImapMessage(ctx, std::move(rw));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->GetHeader()->Get("subject"), "s");
  // The "?" keeps a failed read apart from a body that is really empty.
  EXPECT_EQ((*v)->GetBody().value_or("?"), "body\r\n");
  EXPECT_EQ((*v)->GetInfo(), nullptr);
  EXPECT_TRUE((*v)->Close());
}

TEST(GetPartsHeaders, PathsAndItemsOfNestedParts) {
  // The outer boundary is "o" and the inner one "i": part 1 is plain text, part 2 a multipart
  // whose own parts are {2, 1} and {2, 2}. The Subject mixes two character sets across a fold, and
  // X-Bad carries a single byte that is not UTF-8.
  const std::string message =
      "Subject: =?utf-8?q?caf=C3=A9?= and\r\n =?iso-8859-1?q?cr=E8me?=\r\n"
      "X-Folded:  one\r\n\ttwo  \r\n"
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\none\r\n"
      "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
      "--i\r\nX-Bad: caf\xe9\r\n\r\na\r\n"
      "--i\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
      "--i--\r\n--o--\r\n";
  const auto parts = partsHeaders(message);
  EXPECT_EQ(paths(parts), (std::vector<SectionPath>{{}, {1}, {2}, {2, 1}, {2, 2}}))
      << "the enclosed message of [2, 2] gets no path";
  // The checks below index up to parts[4], so a wrong count has to end the test here.
  ASSERT_EQ(parts.size(), 5u);
  // The line break becomes a blank beside the continuation's own.
  EXPECT_EQ(parts[0].Items, (std::vector<HeaderItem>{
                                {"Subject", "=?utf-8?q?caf=C3=A9?= and\r\n =?iso-8859-1?q?cr=E8me?=", "café and  crème"},
                                {"X-Folded", "one\r\n\ttwo", "one\r\n\ttwo"},
                                {"Content-Type", "multipart/mixed; boundary=o", "multipart/mixed; boundary=o"},
                            }));
  EXPECT_EQ(parts[3].Items, (std::vector<HeaderItem>{{"X-Bad", "caf\xef\xbf\xbd", "caf\xef\xbf\xbd"}}))
      << "a byte that is not UTF-8 becomes U+FFFD";
  // The enclosed message's "Subject: inner" must not turn up among the items of the part that
  // holds it.
  EXPECT_EQ(parts[4].Items, (std::vector<HeaderItem>{{"Content-Type", "message/rfc822", "message/rfc822"}}));
}

TEST(GetPartsHeaders, Message12NamesAsWritten) {
  const auto parts = partsHeaders(imap::testdata::Message12());
  ASSERT_EQ(parts.size(), 1u);
  std::vector<std::string> names;
  for (const auto& item : parts[0].Items) names.push_back(item.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "Subject", "To", "cc", "Message-Id", "MIME-Version",
                                             "Content-Type"}));
  // Index 4 is the field written "cc" in lower case.
  EXPECT_EQ(parts[0].Items[4].DecodedValue, "minutes@CNRI.Reston.VA.US, John Klensin <KLENSIN@MIT.EDU>");
}

TEST(GetPartsHeaders, GoNestedMime) {
  const std::string file = "/usr/share/go-1.19/src/mime/multipart/testdata/nested-mime";
  VESK_REQUIRE_PEER_FILE(file, "golang-1.19-src");
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream body;
  body << in.rdbuf();
  // The file's text is used as a body, so a header naming its boundary is put in front of it.
  const auto parts =
      partsHeaders("Content-Type: multipart/mixed; boundary=e89a8ff1c1e83553e304be640612\r\n\r\n" + body.str());
  // The first part is itself a multipart, so its two parts come before {2}.
  EXPECT_EQ(paths(parts), (std::vector<SectionPath>{{}, {1}, {1, 1}, {1, 2}, {2}}));
  ASSERT_EQ(parts.size(), 5u);
  ASSERT_EQ(parts[4].Items.size(), 4u);
  // The blank before the fold stays, since trimming touches only the two ends of the value.
  EXPECT_EQ(parts[4].Items[1], (HeaderItem{"Content-Disposition", "attachment; \r\n\tfilename=\"x.png\"",
                                           "attachment; \r\n\tfilename=\"x.png\""}));
}

// Paths are smallint: 200 parts reach [200], and a level stops after part 32767.
TEST(GetPartsHeaders, ManyParts) {
  // 32768 is one part more than a path can number. Each part's X-N holds its own number, which
  // ties the stored item to its path.
  for (const int count : {200, 32768}) {
    std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < count; ++i) message += "--b\r\nX-N: " + std::to_string(i + 1) + "\r\n\r\nx\r\n";
    message += "--b--\r\n";
    const auto parts = partsHeaders(message);
    const int last = std::min(count, 32767);
    // The message itself adds one entry: 200 parts give 201 entries, and 32768 parts give 32767 +
    // 1.
    ASSERT_EQ(parts.size(), static_cast<size_t>(last) + 1) << count;
    EXPECT_EQ(parts.back().Path, (SectionPath{static_cast<int16_t>(last)}));
    EXPECT_EQ(parts.back().Items[0].RawValue, std::to_string(last));
    // Index 0 is the message, so index n is part n; in a signed 8-bit number 128 would have become
    // -128.
    EXPECT_EQ(parts[128].Path, (SectionPath{128})) << "no wrap at 128";
  }
}

TEST(GetPartsHeaders, BodyReadFirstLeavesOnlyTheMessage) {
  auto v = view("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n");
  // Reading the body uses up the stream, so the walk finds no parts afterwards, while the header
  // is still there to give the {} entry.
  ASSERT_TRUE(v->GetBody());
  EXPECT_EQ(paths(GetPartsHeaders(ctx, *v)), (std::vector<SectionPath>{{}}));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::imap_tools
