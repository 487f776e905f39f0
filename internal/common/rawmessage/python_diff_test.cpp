// Differential test against Python's email package: every test_email message is read by both
// sides and each entity (fields, media type, parameters, boundary, part count, leaf bytes raw
// and transfer-decoded) compared, as shipped (LF) and with CRLF line ends.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/strings.hpp"
#include "internal/common/rawmessage/codecs.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/utf8_text.hpp"

namespace vesk::common::rawmessage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kMessages = "/usr/lib/python3.11/test/test_email/data";
const char* kPython = "/usr/bin/python3";

// Bytes as Latin-1 text, as the Python side writes them.
std::string latin(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) util::AppendUtf8(out, c);
  return out;
}


void dump(const RawEntity& e, const std::string& path, std::vector<json>& out) {
  json d;
  d["path"] = path;
  d["fields"] = json::array();
  for (const auto& f : e.header.List()) {
    if (!f.noField) d["fields"].push_back({latin(f.key), latin(f.value)});
  }
  d["type"] = latin(e.MediaType());
  d["params"] = json::object();
  for (const auto& [k, v] : e.MediaParams()) d["params"][latin(k)] = latin(v);
  auto b = e.MediaParams().find("boundary");
  d["boundary"] = b == e.MediaParams().end() ? "" : latin(b->second);
  if (e.MediaType() == "message/rfc822") {
    out.push_back(d);
    return;
  }
  if (auto mr = e.MultipartReader()) {
    size_t at = out.size();
    out.push_back(d);
    int n = 0;
    for (;;) {
      auto part = mr->NextPart();
      if (!part) {
        if (!Is(part.error(), common::message::ErrEOF)) out[at]["error"] = testsupport::testmail::Msg(part.error());
        break;
      }
      ++n;
      dump(*part, path.empty() ? std::to_string(n) : path + "." + std::to_string(n), out);
    }
    out[at]["parts"] = n;
    return;
  }
  auto raw = ReadAll(*e.Body);
  if (!raw) {
    d["error"] = testsupport::testmail::Msg(raw.error());
    out.push_back(d);
    return;
  }
  d["raw"] = latin(*raw);
  auto dec = transferEncodingReader(e.header.Get("Content-Transfer-Encoding"), StringReader(*raw));
  if (!dec) {
    d["decoded"] = latin(*raw);  // an unknown encoding leaves the bytes as they are
  } else if (auto text = ReadAll(**dec); text) {
    d["decoded"] = latin(*text);
  } else {
    d["decoded_error"] = testsupport::testmail::Msg(text.error());
  }
  out.push_back(d);
}

std::vector<json> dumpOurs(const std::string& data) {
  std::vector<json> out;
  auto e = Read(StringReader(data));
  if (!e) {
    out.push_back({{"read_error", testsupport::testmail::Msg(e.error())}});
    return out;
  }
  dump(*e, "", out);
  return out;
}

std::vector<json> dumpPython(const fs::path& file, bool crlf) {
  std::string cmd = std::string(kPython) + " " +
                    testsupport::testmail::ShellQuote((testsupport::testmail::TestData() / "email_dump.py").string()) + " " +
                    testsupport::testmail::ShellQuote(file.string()) + (crlf ? " --crlf" : "");
  int status = 0;
  std::string text = testsupport::testmail::RunCommand(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::string shorten(const json& v) {
  std::string s = v.dump();
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

// What differs between the two dumps, one line per difference ("path key").
std::vector<std::string> differences(const std::vector<json>& py, const std::vector<json>& ours,
                                     std::string* details) {
  std::vector<std::string> diffs;
  std::map<std::string, json> byPath;
  for (const auto& d : ours) byPath[d.value("path", "")] = d;
  std::set<std::string> seen;
  for (const auto& p : py) {
    std::string path = p["path"];
    if (!ours.empty() && ours[0].contains("read_error")) {
      diffs.push_back(" read_error");
      *details += "  read_error: " + shorten(ours[0]["read_error"]) + "\n";
      break;
    }
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      diffs.push_back(path + " missing");
      continue;
    }
    seen.insert(path);
    for (const auto& [key, value] : p.items()) {
      json mine = it->second.contains(key) ? it->second[key] : json();
      if (mine != value) {
        diffs.push_back(path + " " + key);
        *details += "  [" + path + "] " + key + "\n    python: " + shorten(value) +
                    "\n    ours:   " + shorten(mine) + "\n";
      }
    }
    for (const auto& key : {"error", "decoded_error"}) {
      if (it->second.contains(key)) {
        diffs.push_back(path + " " + key);
        *details += "  [" + path + "] " + key + ": " + shorten(it->second[key]) + "\n";
      }
    }
  }
  for (const auto& [path, d] : byPath) {
    if (!seen.contains(path) && !d.contains("read_error")) diffs.push_back(path + " extra");
  }
  return diffs;
}

// Where the two readers part ways, and why. Each entry lists every difference ("path key") of
// one message; the same list holds for the LF and the CRLF form.
struct expectedDifference {
  std::string_view message;
  std::vector<std::string> diffs;
  std::string_view reason;
};

const std::vector<expectedDifference> kExpected = {
    // A line without a colon stays in the header as no field up to the empty line (as Dovecot
    // reads it); Python ends the header there and reads the rest as body.
    {"msg_19", {" decoded", " raw"}, "starts with body text: a line without a colon"},
    {"msg_35", {" decoded", " raw"}, "a body line follows the header without the empty line"},
    {"msg_25",
     {" decoded", " error", " params", " raw", " type"},
     "Content-Type ends in a parameter name without a value (\"bo\"): the raw value is the type and "
     "the boundary is absent (Python invents an empty parameter)"},
    // The first NextPart fails.
    {"msg_17", {" error", " raw", " decoded"}, "the boundary never occurs: end of data before a delimiter"},
    {"msg_31", {" error", " raw", " decoded"}, "boundary=BOUNDARY_ while the body uses --BOUNDARY"},
    {"msg_41",
     {" error", " raw", " decoded", " params"},
     "\"multipart/alternative;\" has no boundary (Python also invents a parameter named \"\")"},
    // A nested multipart that reuses its parent's boundary ends at the parent's next delimiter:
    // its body is one empty line, so its first NextPart meets end of data. Python makes it a leaf.
    {"msg_15",
     {"1 error", "1 raw", "1 decoded", "2 decoded"},
     "and part 2 is quoted-printable with trailing white space, which RFC 2045 decoders delete "
     "and Python keeps"},
    {"msg_39", {"1.1 error", "1.1 raw", "1.1 decoded"}, "the same fault in the MIME section numbered 1.1"},
    // A part header must follow each delimiter line.
    {"msg_37", {" parts", "2 decoded", "2 fields", "2 raw", "2 type", "4 extra", "5 extra", "6 extra", "7 extra"},
     "consecutive delimiter lines: each delimiter starts a part, so the lines between two give "
     "a part without header or body; Python skips them"},
    {"msg_38",
     {"1.2 decoded", "1.2 raw", "2 decoded", "2 raw"},
     "a text part holds delimiter lines of the enclosing multiparts, which end it there; the text "
     "after such a line is the next part's header up to the empty line (lines that are no field), "
     "where Python ends that header at its first line"},
    {"msg_14", {" type"}, "\"Content-Type: text\" parses as the type \"text\" (Python: text/plain)"},
    // Only message/rfc822 parts are read as messages by Python and left as leaves here; other
    // message types are leaves on both sides, but Python splits them into header blocks.
    {"msg_16", {"2 parts", "2.1 missing", "2.2 missing"}, "message/delivery-status"},
    {"msg_36", {"2.1 parts", "2.1.1 missing", "2.2 parts", "2.2.1 missing"}, "message/external-body"},
    {"msg_43",
     {"2 parts", "2.1 missing", "2.2 missing", "2.3 missing", "2.4 missing", "2.5 missing", "2.6 missing",
      "2.7 missing", "2.8 missing", "2.9 missing", "2.10 missing", "2.11 missing", "2.12 missing", "2.13 missing",
      "2.14 missing", "2.15 missing", "2.16 missing", "2.17 missing", "2.18 missing", "2.19 missing",
      "2.20 missing", "2.21 missing", "2.22 missing", "2.23 missing", "2.24 missing", "2.25 missing",
      "2.26 missing"},
     "message/delivery-status, after a leading mbox \"From \" line that both read as no field"},
};

TEST(PythonDifferential, TestEmailMessages) {
  VESK_REQUIRE_PEER_FILE(kMessages, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(kPython, "python3");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kMessages)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("msg_") && name.ends_with(".txt")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 47u);

  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string lf((std::istreambuf_iterator<char>(in)), {});
    for (bool crlf : {false, true}) {
      std::string data = crlf ? helpers::BytesCrlfs(lf) : lf;
      std::string details;
      auto diffs = differences(dumpPython(file, crlf), dumpOurs(data), &details);
      std::string name = file.stem().string();
      std::vector<std::string> expected;
      for (const auto& e : kExpected) {
        if (e.message == name) expected = e.diffs;
      }
      std::sort(diffs.begin(), diffs.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(diffs, expected) << name << (crlf ? " (CRLF)" : " (LF)") << "\n" << details;
    }
  }
}

}  // namespace
}  // namespace vesk::common::rawmessage
