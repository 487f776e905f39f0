// The line-fed message buffer: its behaviour case by case, then every test_email message of
// Python's test suite fed through it in CRLF form, rebuilt byte for byte, its texts compared with
// what Python's email package decodes, and written back.

#include "internal/types/message.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/rawmessage/base64.hpp"
#include "internal/common/rawmessage/entity.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::types {
namespace {

namespace fs = std::filesystem;
namespace rm = common::rawmessage;
namespace tu = testsupport::testmail;

using tu::Msg;

std::string full(Payload& p) {
  auto f = p.GetFullPayload();
  EXPECT_TRUE(f) << Msg(f.error());
  return f ? std::string(*f) : std::string();
}

TEST(PayloadTest, CollectsHeaderAndBody) {
  const struct {
    std::string name;
    std::vector<std::string> lines;  // fed one by one with WriteLine
    size_t fields;                   // fields of the parsed header
    std::string body;
  } cases[] = {
      {"one field", {"Subject: hi\r\n", "\r\n", "body\r\n"}, 1, "body\r\n"},
      // Fields of one key stay separate lines; a folded field stays folded.
      {"repeated and folded",
       {"Received: from a\r\n", "Received: from b\r\n", "DKIM-Signature: v=1;\r\n", "\tb=xyz\r\n",
        "\r\n", "x\r\n"},
       3, "x\r\n"},
      // Only a line that is exactly CRLF ends the header.
      {"no header yet", {"Subject: a\n", "\n", "From: b\r\n"}, 0, ""},
      {"body lines unchanged", {"A: 1\r\n", "\r\n", "\r\n", "two\n", "three\r"}, 1, "\r\ntwo\nthree\r"},
      {"empty header", {"\r\n", "x\r\n"}, 0, "x\r\n"},
  };
  for (const auto& c : cases) {
    Payload p;
    std::string input;
    for (const auto& l : c.lines) {
      ASSERT_TRUE(p.WriteLine(l)) << c.name;
      input += l;
    }
    EXPECT_EQ(p.GetHeader().Len(), c.fields) << c.name;
    EXPECT_EQ(p.GetBody(), c.body) << c.name;
    EXPECT_EQ(full(p), input) << c.name;
  }
}

TEST(PayloadTest, WriteAllFeedsTheLastPartialLine) {
  Payload p;
  ASSERT_TRUE(p.WriteAll("Subject: a\r\n\r\nline1\r\nlast"));
  EXPECT_EQ(p.GetHeader().Get("Subject"), "a");
  EXPECT_EQ(p.GetBody(), "line1\r\nlast");
}

TEST(PayloadTest, RefusedOrUnfinishedHeaderIsWrittenAsItCame) {
  {
    // A line that is no field (an mbox "From " line, a line without a colon) is kept in its place.
    Payload p;
    const std::string in = "From b@example.org Wed Apr 17 09:00:00 2024\r\nSubject: a\r\nbad line\r\nFrom: b\r\n\r\nbody\r\n";
    ASSERT_TRUE(p.WriteAll(in));
    EXPECT_EQ(p.GetHeader().Len(), 2u);
    EXPECT_EQ(p.GetHeader().Get("Subject"), "a");
    EXPECT_EQ(p.GetHeader().Get("From"), "b");
    EXPECT_EQ(p.GetBody(), "body\r\n");
    EXPECT_EQ(full(p), in);
  }
  {
    Payload p;
    const std::string in = " folded first line\r\nSubject: a\r\n\r\nbody\r\n";
    auto r = p.WriteAll(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), R"(malformed MIME header initial line: " folded first line")");
    EXPECT_EQ(p.GetHeader().Len(), 0u);
    EXPECT_EQ(p.GetBody(), "body\r\n");
    EXPECT_EQ(full(p), in);
  }
  {
    // A line of LF alone would end the header reader early and lose the fields after it.
    Payload p;
    const std::string in = "Subject: a\n\nFrom: b\r\n\r\nbody\r\n";
    ASSERT_FALSE(p.WriteAll(in));
    EXPECT_EQ(p.GetHeader().Get("Subject"), "a");
    EXPECT_EQ(full(p), in);
  }
  {
    // A long header refused near its end keeps every field before the bad line.
    std::string in;
    for (int i = 0; i < 5000; ++i) in += "X-" + std::to_string(i) + ": v\r\n\tfolded\r\n";
    in += "\nTo: c\r\n\r\n";
    Payload p;
    ASSERT_FALSE(p.WriteAll(in));
    EXPECT_EQ(p.GetHeader().Len(), 5000u);
    EXPECT_EQ(p.GetHeader().Get("X-4999"), "v folded");
    EXPECT_EQ(full(p), in);
  }
  {
    Payload p;
    ASSERT_TRUE(p.WriteAll("Subject: a\r\nFrom: b\r\n"));
    EXPECT_EQ(full(p), "Subject: a\r\nFrom: b\r\n");
  }
}

TEST(PayloadTest, AddedFieldsAreFormatted) {
  Payload p;
  ASSERT_TRUE(p.WriteAll("Subject: a\r\n\r\nb\r\n"));
  p.GetHeader().Add("X-Added", "yes");
  EXPECT_EQ(full(p), "X-Added: yes\r\nSubject: a\r\n\r\nb\r\n");
  p.GetHeader().Add("X-Bad", "two\r\nlines");
  auto f = p.GetFullPayload();
  ASSERT_FALSE(f);
  p.Destroy();
  EXPECT_EQ(full(p), "\r\n");
}

const std::string kMixed =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "\r\n"
    "caf\xe9\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=a.txt\r\n"
    "\r\n"
    "attached\r\n"
    "--b1\r\n"
    "Content-Type: multipart/alternative; boundary=b2\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "nested\r\n"
    "--b2--\r\n"
    "--b1\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=windows-1251\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "z/Do4gDg\r\n"  // "Прив", NUL, "а" in windows-1251
    "--b1--\r\n";

TEST(PayloadTest, DecodesTopLevelTextParts) {
  Payload p;
  ASSERT_TRUE(p.WriteAll(kMixed));
  auto d = p.GetDecodedText();
  ASSERT_TRUE(d) << Msg(d.error());
  EXPECT_EQ(d->Texts, (std::vector<std::string>{"café", "Прива"}));
  EXPECT_EQ(d->MediaTypes, (std::vector<std::string>{"text/plain", "text/html"}));
}

TEST(PayloadTest, DecodeErrorsAreReturned) {
  const struct {
    std::string in, err;
  } cases[] = {
      {"Content-Transfer-Encoding: x-foo\r\n\r\nabc\r\n", R"(unhandled encoding "x-foo")"},
      {"Content-Type: text/plain; charset=no-such-set\r\n\r\nabc\r\n", "charset \"no-such-set\""},
  };
  for (const auto& c : cases) {
    Payload p;
    ASSERT_TRUE(p.WriteAll(c.in));
    auto d = p.GetDecodedText();
    ASSERT_FALSE(d) << c.in;
    EXPECT_TRUE(common::trace::IsTracedError(d.error()));
    EXPECT_NE(Msg(d.error()).find(c.err), std::string::npos) << Msg(d.error());
  }
  Payload none;
  ASSERT_TRUE(none.WriteAll("Content-Type: image/gif\r\n\r\nGIF89a"));
  auto d = none.GetDecodedText();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Texts.empty());
}

TEST(PayloadTest, SetEncodedTextRewritesTextPartsOnly) {
  Payload p;
  ASSERT_TRUE(p.WriteAll(kMixed));
  ASSERT_TRUE(p.SetEncodedText({"thé", "Ура"}, p.GetHeader()));
  EXPECT_EQ(p.GetBody(),
            "--b1\r\n"
            "Content-Type: text/plain; charset=UTF-8;\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "th\xc3\xa9"
            "\r\n--b1\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Disposition: attachment; filename=a.txt\r\n"
            "\r\n"
            "attached"
            "\r\n--b1\r\n"
            "Content-Type: multipart/alternative; boundary=b2\r\n"
            "\r\n"
            "--b2\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "nested\r\n"
            "--b2--"
            "\r\n--b1\r\n"
            "Content-Type: image/png\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "iVBORw0KGgo="
            "\r\n--b1\r\n"
            "Content-Type: text/html; charset=UTF-8;\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "0KPRgNCw\r\n"
            "\r\n--b1--\r\n");
  auto d = p.GetDecodedText();
  ASSERT_TRUE(d) << Msg(d.error());
  EXPECT_EQ(d->Texts, (std::vector<std::string>{"thé", "Ура"}));
}

TEST(PayloadTest, SetEncodedTextFailureChangesNothing) {
  {
    Payload p;
    ASSERT_TRUE(p.WriteAll(kMixed));
    auto r = p.SetEncodedText({"only one"}, p.GetHeader());
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "fewer texts (1) than text parts");
    EXPECT_EQ(full(p), kMixed);
  }
  {
    const std::string in =
        "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: x-foo\r\n\r\nabc";
    Payload p;
    ASSERT_TRUE(p.WriteAll(in));
    ASSERT_FALSE(p.SetEncodedText({"é"}, p.GetHeader()));
    EXPECT_EQ(full(p), in);
  }
}

TEST(PayloadTest, SetEncodedTextOfASinglePart) {
  const struct {
    std::string header, text, wantHeader, wantBody;
  } cases[] = {
      {"Content-Type: text/plain; charset=us-ascii\r\n", "é",
       "Content-Type: text/plain; charset=UTF-8;\r\nContent-Transfer-Encoding: 8bit\r\n", "\xc3\xa9"},
      // UTF-8 beyond ASCII gets the charset that says so; plain ASCII keeps the header's default.
      {"Subject: s\r\n", "é",
       "Content-Type: text/plain; charset=UTF-8;\r\nContent-Transfer-Encoding: 8bit\r\nSubject: s\r\n",
       "\xc3\xa9"},
      {"Subject: s\r\n", "e", "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\nSubject: s\r\n",
       "e"},
      {"Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; charset=\"iso-8859-1\"; "
       "name=\"a b.txt\"\r\n",
       "é=",
       "Content-Type: text/plain; charset=UTF-8; name=\"a b.txt\";\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n",
       "=C3=A9=3D"},
  };
  for (const auto& c : cases) {
    Payload p;
    ASSERT_TRUE(p.WriteAll(c.header + "\r\nold"));
    ASSERT_TRUE(p.SetEncodedText({c.text}, p.GetHeader())) << c.header;
    EXPECT_EQ(full(p), c.wantHeader + "\r\n" + c.wantBody) << c.header;
    auto d = p.GetDecodedText();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Texts, std::vector<std::string>{c.text}) << c.header;
  }
  // A quoted parameter value reads back.
  rm::Header h;
  h.Set("Content-Type", R"(text/plain; name="a \"b\"; c")");
  modifyHeadersforTextEncode(h, "");
  EXPECT_EQ(h.ContentType().Params.at("name"), R"(a "b"; c)");
}

// ---- Python's test_email messages -------------------------------------------------------------

const fs::path kMessages = "/usr/lib/python3.11/test/test_email/data";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string toCrlf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

nlohmann::json pythonTexts(const std::string& message) {
  const fs::path tmp = fs::temp_directory_path() / ("payload_test_" + std::to_string(getpid()));
  std::ofstream(tmp, std::ios::binary) << message;
  const std::string script =
      (fs::path(std::getenv("VESK_SOURCE_DIR") ? std::getenv("VESK_SOURCE_DIR") : ".") /
       "internal/types/testdata/text_parts.py")
          .string();
  int status = 0;
  const std::string out = tu::RunCommand("/usr/bin/python3 " + tu::ShellQuote(script) + " " +
                                             tu::ShellQuote(tmp.string()),
                                         &status);
  fs::remove(tmp);
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out);
}

// Each top-level part (the message itself when not multipart): whether it is one of the texts,
// and its header and body bytes as they stand in the body.
struct partBytes {
  bool text;
  std::string bytes;
};

std::vector<partBytes> topParts(Payload& p) {
  std::vector<partBytes> out;
  auto e = rm::RawNew(p.GetHeader(), rm::StringReader(p.GetBody()));
  auto mr = e.MultipartReader();
  if (!mr) return out;
  for (auto part = mr->NextPart(); part; part = mr->NextPart()) {
    partBytes b;
    b.text = part->MediaType().starts_with("text/") &&
             [&] {
               auto v = part->header.Values("Content-Disposition");
               return v.empty() || v.back().find("attachment") == std::string::npos;
             }();
    rm::StringOutput w(b.bytes);
    EXPECT_TRUE(rm::WriteHeader(w, part->header));
    auto body = rm::ReadAll(*part->Body);
    b.bytes += body ? *body : "<read error>";
    out.push_back(std::move(b));
  }
  return out;
}

std::string dropTrailingBlanks(const std::string& s) {
  return std::regex_replace(s, std::regex("[ \t]+(\r\n|$)"), "$1");
}

TEST(PayloadPythonTest, TestEmailMessagesRoundTrip) {
  VESK_REQUIRE_PEER_FILE(kMessages.string(), "libpython3.11-testsuite");
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(kMessages)) {
    if (f.path().filename().string().starts_with("msg_")) files.push_back(f.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u);
  int refused = 0, compared = 0, rewritten = 0, base64Checked = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string in = toCrlf(readFile(file));
    Payload p;
    const bool accepted = bool(p.WriteAll(in));
    if (!accepted) ++refused;
    ASSERT_EQ(full(p), in);

    auto d = p.GetDecodedText();
    if (!d) continue;  // an unknown charset or encoding: nothing to compare or rewrite
    const auto py = pythonTexts(in);
    const bool multipart = rm::RawNew(p.GetHeader(), nullptr).MultipartReader() != nullptr;
    // Python ends a header at a line without a colon and reads the rest as body, where such a
    // line stays here in the header as no field up to the empty line (msg_19 at the top, msg_38
    // in a part); a message without the empty line has no body here while Python finds one:
    // such messages are not compared.
    const std::string name = file.filename().string();
    const bool comparable = accepted && name != "msg_19.txt" && name != "msg_38.txt" &&
                            in.find("\r\n\r\n") != std::string::npos &&
                            py["multipart"] == multipart;
    auto parts = topParts(p);
    std::vector<size_t> selected;
    if (multipart) {
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].text) selected.push_back(i);
      }
    } else if (!d->Texts.empty()) {
      selected.push_back(0);
    }
    ASSERT_EQ(selected.size(), d->Texts.size());
    for (size_t k = 0; k < selected.size(); ++k) {
      if (!comparable || selected[k] >= py["parts"].size()) continue;
      const auto& pp = py["parts"][selected[k]];
      if (pp["text"].is_null() || pp["type"] != d->MediaTypes[k]) continue;
      std::string ours = d->Texts[k], theirs = pp["text"].get<std::string>();
      if (pp["cte"] == "quoted-printable") {
        // Quoted-printable decoding drops the blanks at the ends of lines (RFC 2045 6.7);
        // Python keeps them.
        ours = dropTrailingBlanks(ours);
        theirs = dropTrailingBlanks(theirs);
      }
      EXPECT_EQ(ours, theirs) << "part " << selected[k] + 1;
      ++compared;
    }

    auto r = p.SetEncodedText(d->Texts, p.GetHeader());
    if (!r) continue;  // a malformed multipart body is left as it was
    ++rewritten;
    auto again = p.GetDecodedText();
    ASSERT_TRUE(again) << Msg(again.error());
    EXPECT_EQ(again->Texts, d->Texts);
    auto after = topParts(p);
    ASSERT_EQ(after.size(), parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].text) {
        EXPECT_EQ(after[i].bytes, parts[i].bytes) << "part " << i + 1;
      }
    }
    // Base64 texts as Python reads them from the rewritten message.
    const auto py2 = pythonTexts(std::string(*p.GetFullPayload()));
    for (size_t k = 0; k < selected.size(); ++k) {
      if (selected[k] >= py2["parts"].size()) continue;
      const auto& pp = py2["parts"][selected[k]];
      if (pp["cte"] != "base64") continue;
      ASSERT_FALSE(pp["text"].is_null()) << "part " << selected[k] + 1;
      EXPECT_EQ(pp["text"].get<std::string>(), d->Texts[k]) << "part " << selected[k] + 1;
      ++base64Checked;
    }
  }
  std::cout << files.size() << " messages, " << refused << " refused headers, " << compared
            << " texts compared with Python, " << rewritten << " rewritten, " << base64Checked
            << " base64 texts read back by Python\n";
  EXPECT_GT(compared, 40);
  EXPECT_GE(base64Checked, 2);
}

}  // namespace
}  // namespace vesk::types
