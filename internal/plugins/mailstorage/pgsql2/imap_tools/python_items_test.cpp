// Differential test against Python's email package over its test messages and the crafted
// messages of internal/plugins/mailstorage/imap/testdata/synthetic and testdata/, in CRLF: the header
// items GetPartsHeaders stores (paths, names as written, unfolded raw values) and the decoded
// Subject, From, To, Cc and Bcc equal what testdata/header_items.py prints, where Python's
// str(make_header(decode_header(v))) is compared with white-space runs collapsed on both sides and
// only for values in UTF-8, US-ASCII and ISO-8859-1 encoded words.
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/common/util/utf8_text.hpp"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"
#include "internal/testsupport/testmail/testmail.hpp"

namespace vesk::plugins::mailstorage::pgsql2::imap_tools {
namespace {

namespace testmail = testsupport::testmail;
using nlohmann::json;

const Context ctx = Context::Background();

// Each physical line without CR and surrounding blanks, the non-empty ones joined by a space.
std::string unfold(std::string_view value) {
  std::string out;
  std::istringstream in{std::string(value)};
  for (std::string line; std::getline(in, line);) {
    const auto from = line.find_first_not_of(" \t\r");
    if (from == std::string::npos) continue;
    const auto to = line.find_last_not_of(" \t\r");
    if (!out.empty()) out += ' ';
    out += line.substr(from, to - from + 1);
  }
  return out;
}

std::string collapsed(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Bytes as Latin-1 text, as the Python side writes them.
std::string latin(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) common::util::AppendUtf8(out, c);
  return out;
}

// Messages whose entities differ from Python's, each with its reason (the raw reader's own
// comparison with Python lists the same): they are checked to differ and left out.
const std::map<std::string, std::string> kDiffering = {
    {"mbox_from_line.eml", "a line without a colon inside the header, where Python ends the header"},
    {"msg_37.txt", "consecutive delimiter lines each start a part without header or body; Python skips them"},
    {"comments.eml", "Python keeps the comment in \"multipart/mixed (top comment)\" and sees no multipart"},
};

// Decoded values that differ from Python's, as "file|field": make_header puts a blank between an
// encoded word and the text beside it, here the quotes of a quoted string ("\" André \"").
const std::set<std::string> kDecodedDiffering = {"rfc2047_names.eml|To"};

// Whether both sides read the same entities with the same field names.
bool sameNames(const std::vector<PartHeaders>& ours, const std::vector<json>& python) {
  if (ours.size() != python.size()) return false;
  for (size_t e = 0; e < ours.size(); ++e) {
    const auto& items = python[e]["items"];
    if (ours[e].Items.size() != items.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
      if (latin(ours[e].Items[i].Name) != items[i][0].get<std::string>()) return false;
    }
  }
  return true;
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(PythonHeaderItems, TestEmailMessagesInCrlf) {
  VESK_REQUIRE_PEER_FILE(testmail::kPythonEmailData, "libpython3.11-testsuite");
  const auto script = testmail::SourcePath("internal/plugins/mailstorage/pgsql2/imap_tools/testdata/header_items.py");
  int checkedDecoded = 0;
  auto files = testmail::PythonEmailMessages();
  std::vector<std::filesystem::path> crafted;
  for (const char* folder : {"internal/plugins/mailstorage/imap/testdata/synthetic",
                             "internal/plugins/mailstorage/pgsql2/imap_tools/testdata"}) {
    for (const auto& e : std::filesystem::directory_iterator(testmail::SourcePath(folder))) {
      if (e.path().extension() == ".eml") crafted.push_back(e.path());
    }
  }
  ASSERT_GT(crafted.size(), 20u) << "the crafted messages are missing: run from the source tree or set VESK_SOURCE_DIR";
  std::sort(crafted.begin(), crafted.end());
  files.insert(files.end(), crafted.begin(), crafted.end());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = std::regex_replace(text, std::regex("\r?\n"), "\r\n");
    int status = 0;
    const std::string dump =
        testmail::RunCommand("/usr/bin/python3 " + testmail::ShellQuote(script.string()) + " " +
                                 testmail::ShellQuote(file.string()),
                             &status);
    ASSERT_EQ(status, 0) << dump;
    std::vector<json> python;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) python.push_back(json::parse(line));

    auto view = GetRawImapMessage(ctx, common::helpers::NewBytesReaderWriter(text));
    if (kDiffering.contains(file.filename().string())) {
      EXPECT_TRUE(!view || !sameNames(GetPartsHeaders(ctx, **view), python)) << "now read as Python reads it";
      continue;
    }
    ASSERT_TRUE(view) << view.error().Message();
    const auto ours = GetPartsHeaders(ctx, **view);
    EXPECT_EQ(ours.size(), python.size());
    if (ours.size() != python.size()) continue;
    for (size_t e = 0; e < ours.size(); ++e) {
      const json& p = python[e];
      EXPECT_EQ(json(std::vector<int>(ours[e].Path.begin(), ours[e].Path.end())), p["path"]);
      const auto& items = p["items"];
      EXPECT_EQ(ours[e].Items.size(), items.size()) << "entity " << e;
      if (ours[e].Items.size() != items.size()) continue;
      for (size_t i = 0; i < items.size(); ++i) {
        const HeaderItem& item = ours[e].Items[i];
        EXPECT_EQ(latin(item.Name), items[i][0].get<std::string>());
        // Our raw values are valid UTF-8 (bad bytes U+FFFD), Python's the bytes: 8-bit values
        // are left out of the comparison.
        if (ascii(item.RawValue)) {
          EXPECT_EQ(unfold(item.RawValue), items[i][1].get<std::string>()) << item.Name;
        }
        if (items[i][2].is_null() || kDecodedDiffering.contains(file.filename().string() + "|" + item.Name)) {
          continue;
        }
        EXPECT_EQ(collapsed(item.DecodedValue), items[i][2].get<std::string>()) << item.Name << ": " << item.RawValue;
        ++checkedDecoded;
      }
    }
  }
  EXPECT_GT(checkedDecoded, 120);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::imap_tools
