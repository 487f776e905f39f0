#include "internal/plugins/mailstorage/maildir/mbox/raw_rfc822_message.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <algorithm>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/common/rawmessage/imapview/imapview.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/file_reader_writer.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using common::rawmessage::imapview::ErrNotAText;
using testsupport::testmail::RunCommand;
using testsupport::testmail::ShellQuote;

// Bare LF and CRLF line ends are one for these comparisons: Python keeps the file's line ends.
std::string lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string sourceDir() {
  const char* root = std::getenv("VESK_SOURCE_DIR");
  return std::string(root ? root : ".") + "/internal/plugins/mailstorage/maildir/mbox/testdata/";
}

class RawRfc822MessageTest : public testfixture::TempDirTest {
protected:
  // A view of the message in `file`, as the folder makes it: over the file's reader-writer.
  Result<std::unique_ptr<rawRfc822message>> view(const fs::path& file) {
    auto rw = newFileReaderWriter(ctx, file.string(), file.filename().string());
    if (!rw) return Fail(rw.error());
    return newRawRfc822message(info, std::move(*rw));
  }

  std::unique_ptr<rawRfc822message> mustView(std::string_view text) {
    const fs::path file = dir / fmt::format("m{}", n++);
    std::ofstream(file, std::ios::binary) << text;
    auto v = view(file);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }

  std::shared_ptr<common::message::ImapMsgInfo> info = std::make_shared<common::message::ImapMsgInfo>();
  int n = 0;
};

constexpr std::string_view kMixed =
    "From: a@example.com\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "caf\xe9?\r\n"
    "--b1\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw==\r\n"
    "--b1--\r\n";

TEST_F(RawRfc822MessageTest, SectionsPartsAndClose) {
  struct Case {
    std::vector<int64_t> section;
    std::string type;  // "" for no view
  };
  const Case cases[] = {
      {{}, "multipart/mixed"}, {{1}, "text/plain"}, {{0}, "text/plain"}, {{-3}, "text/plain"},
      {{2}, "image/png"},      {{3}, ""},           {{2, 1}, ""},       {{1, 1}, ""},
  };
  for (const auto& c : cases) {
    auto msg = mustView(kMixed);
    auto part = msg->GetPartBySectionNum(c.section);
    EXPECT_EQ(part ? part->GetHeader()->ContentType().MediaType : "", c.type) << ::testing::PrintToString(c.section);
    if (part) {
      EXPECT_EQ(part->GetInfo(), info);
      EXPECT_TRUE(Is(part->Close().error(), ErrInvalidArgument));
      EXPECT_TRUE(Is(ErrorOf(part->SeekBody(0, 0)), ErrInvalidArgument));
    }
    EXPECT_TRUE(msg->Close());
  }

  auto msg = mustView(kMixed);
  EXPECT_TRUE(msg->IsMultipart());
  EXPECT_EQ(msg->SeekBody(0, common::message::SeekEnd), static_cast<int64_t>(kMixed.size()));
  EXPECT_TRUE(Is(msg->GetDecodedText().error(), ErrNotAText));
  auto text = msg->GetPartBySectionNum(std::vector<int64_t>{1});
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->IsMultipart());
  EXPECT_EQ(text->MultipartReader(), nullptr);
  // No charset: us-ascii, whose undecodable byte becomes U+FFFD.
  EXPECT_EQ(text->GetDecodedText(), "caf\uFFFD?");
  EXPECT_EQ(text->GetBody(), "");  // the body was read once

  auto again = mustView(kMixed);
  auto reader = again->MultipartReader();
  ASSERT_TRUE(reader);
  auto first = reader->NextPart();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->GetBody(), "caf\xe9?");
  auto second = reader->NextPart();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->GetInfo(), info);
  EXPECT_TRUE(Is((*second)->GetDecodedText().error(), ErrNotAText));
  EXPECT_TRUE(Is(reader->NextPart().error(), common::message::ErrEOF));

  ASSERT_TRUE(again->Close());
  EXPECT_TRUE(Is(again->Close().error(), ErrFileClosed));
}

TEST_F(RawRfc822MessageTest, HeaderViewsAndBytes) {
  auto msg = mustView(
      "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
      "X-A: one\r\n"
      " folded\r\n"
      "x-a: two\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "Content-Type: text/plain; charset=koi8-r\r\n"
      "\r\n"
      "=F0=D2=C9=D7=C5=D4\r\n");
  auto header = msg->GetHeader();
  EXPECT_EQ(header->Get("x-a"), "one folded");
  EXPECT_EQ(header->Text("Subject"), "=?UTF-8?B?0J/RgNC40LLQtdGC?=");
  EXPECT_EQ(header->ContentType().Params, (std::map<std::string, std::string>{{"charset", "koi8-r"}}));
  auto fields = header->FieldsByKey("X-A");
  std::vector<std::string> raw;
  while (fields->Next()) raw.push_back(fields->Key() + "|" + fields->Raw().value() + "|" + fields->Value());
  EXPECT_EQ(raw, (std::vector<std::string>{"X-A|X-A: one\r\n folded\r\n|one folded", "X-A|x-a: two\r\n|two"}));
  auto all = header->GetFields();
  ASSERT_TRUE(all->Next());
  EXPECT_EQ(all->Text(), "Привет");
  // The last transfer encoding counts.
  EXPECT_EQ(msg->GetDecodedText(), "Привет\r\n");

  auto bytes = mustView("Subject: x\r\n\r\nbody\r\n")->GetAsBytes();
  EXPECT_EQ(bytes, "Mime-Version: 1.0\r\nSubject: x\r\n\r\nbody\r\n");
}

// Python's email package is the oracle: every section it finds, its media type and the text of
// its text parts.
TEST_F(RawRfc822MessageTest, SectionsAgreeWithPythonsEmailPackage) {
  const fs::path messages = "/usr/lib/python3.11/test/test_email/data";
  VESK_REQUIRE_PEER_FILE(messages, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE("/usr/bin/python3", "python3");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(messages)) {
    if (e.path().filename().string().starts_with("msg_")) files.push_back(e.path());
  }
  std::ranges::sort(files);
  // Messages whose header the raw reader refuses: none, since a line that is no field is kept
  // as such.
  const std::set<std::string> refused = {};
  // Where the two differ on purpose, what the view gives: its media type ("" for no view) and,
  // where given, its text.
  struct Difference {
    std::string file;
    std::vector<int64_t> section;
    std::string type;
    std::optional<std::string> text;
  };
  const std::vector<Difference> differences = {
      // "Content-Type: text" has no subtype: the raw reader keeps the unparsed value, Python
      // falls back to text/plain.
      {"msg_14.txt", {}, "text", std::nullopt},
      // Quoted-printable decoding deletes the blanks at a line's end (RFC 2045, 6.7 (3)); Python
      // keeps them.
      {"msg_15.txt", {2}, "text/plain", "Some removed test.\n"},
      // A line without a colon stays in the header as no field up to the empty line; Python ends
      // the header there and reads the rest as body.
      {"msg_19.txt", {}, "text/plain", std::nullopt},
      {"msg_35.txt", {}, "text/plain", ""},
      // A parameter name without a value ("bo"): the raw reader keeps the unparsed value.
      {"msg_25.txt", {}, "multipart/report; report-type=delivery-status; bo", std::nullopt},
  };
  // Messages whose sections below the top differ: in msg_37 Python drops the empty parts between
  // adjacent delimiter lines, which the raw reader keeps; msg_38's text holds delimiter lines of
  // the enclosing parts (RFC 2046 forbids them inside a part), which end those parts for the raw
  // reader, while Python looks only for the innermost boundary.
  const std::set<std::string> otherParts = {"msg_37.txt", "msg_38.txt"};
  std::set<std::string> refusedSeen;
  int sections = 0, texts = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string dump =
        RunCommand("/usr/bin/python3 " + ShellQuote(sourceDir() + "view_dump.py") + " " + ShellQuote(path.string()));
    if (!view(path)) {
      refusedSeen.insert(name);
      continue;
    }
    std::istringstream lines(dump);
    std::map<std::vector<int64_t>, std::string> pythonTypes;
    for (std::string line; std::getline(lines, line);) {
      const auto want = nlohmann::json::parse(line);
      const auto section = want["path"].get<std::vector<int64_t>>();
      if (!section.empty() && otherParts.contains(name)) continue;
      pythonTypes[section] = want["type"].get<std::string>();
      auto msg = view(path);
      ASSERT_TRUE(msg);
      auto part = (*msg)->GetPartBySectionNum(section);
      ++sections;
      const auto differs = std::ranges::find_if(
          differences, [&](const Difference& d) { return d.file == name && d.section == section; });
      if (differs != differences.end()) {
        EXPECT_EQ(part ? part->GetHeader()->ContentType().MediaType : "", differs->type) << name << " " << line;
        if (part && differs->text) {
          EXPECT_EQ(lf(part->GetDecodedText().value_or("")), *differs->text) << name;
        }
        continue;
      }
      // Python reads message/delivery-status and message/external-body as lists of header
      // blocks; to the raw reader they are leaves, with no parts to walk into.
      if (!section.empty() &&
          pythonTypes[std::vector<int64_t>(section.begin(), section.end() - 1)].starts_with("message/")) {
        EXPECT_EQ(part, nullptr) << name << " " << line;
        continue;
      }
      ASSERT_TRUE(part) << name << " " << line;
      // A part of multipart/digest without Content-Type: Python applies RFC 2046's digest
      // default message/rfc822, the raw reader its default text/plain.
      if (want["type"] == "message/rfc822" && part->GetHeader()->Get("Content-Type").empty()) {
        EXPECT_EQ(part->GetHeader()->ContentType().MediaType, "text/plain") << name << " " << line;
        continue;
      }
      EXPECT_EQ(part->GetHeader()->ContentType().MediaType, want["type"].get<std::string>()) << name << " " << line;
      if (want.contains("text")) {
        auto got = part->GetDecodedText();
        ASSERT_TRUE(got) << name << " " << line << ": " << got.error().Message();
        EXPECT_EQ(lf(*got), lf(want["text"].get<std::string>())) << name << " " << line;
        ++texts;
      }
    }
  }
  EXPECT_EQ(files.size(), 47u);
  EXPECT_EQ(refusedSeen, refused);
  EXPECT_GT(sections, 100);
  EXPECT_GT(texts, 50);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
