// One table of hand-made messages with headers and bodies that real mail carries but few readers
// expect, appended to the Maildir storage's INBOX and to this storage's: each FETCH answer must
// be the expected one on both. The messages are those of imap/testdata/synthetic, which the
// Dovecot comparisons of both storages read too. Over every message of that folder, the header
// and text sections add up to RFC822.SIZE on both storages.
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/common/helpers/strings.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"
#include "internal/testsupport/testmail/testmail.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMaildirRoot = "plugins|2|maildirStorage";

fs::path syntheticDir() { return testsupport::testmail::SourcePath("internal/plugins/mailstorage/imap/testdata/synthetic"); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A literal fragment: "LABEL {n}\r\ntext".
std::string lit(std::string_view label, std::string_view text) {
  return fmt::format("{} {{{}}}\r\n{}", label, text.size(), text);
}

struct Case {
  std::string file;   // in syntheticDir()
  std::string items;  // FETCH items of the file's message, or "SEARCH <criteria>" over the table's
  std::string answer;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // A leading mbox "From " line and a line without a colon are kept in the header as read,
      // and neither is a field.
      {"mbox_from_line.eml", "BODY.PEEK[HEADER]",
       lit("BODY[HEADER]",
           "From sender@example.com Wed Apr 17 09:00:00 2024\r\nFrom: Sender <sender@example.com>\r\n"
           "To: rcpt@example.org\r\nSubject: kept whole\r\nthis line has no colon\r\n  and a folded continuation\r\n"
           "Date: Wed, 17 Apr 2024 09:00:00 +0000\r\n\r\n")},
      {"mbox_from_line.eml", "RFC822.HEADER",
       lit("RFC822.HEADER",
           "From sender@example.com Wed Apr 17 09:00:00 2024\r\nFrom: Sender <sender@example.com>\r\n"
           "To: rcpt@example.org\r\nSubject: kept whole\r\nthis line has no colon\r\n  and a folded continuation\r\n"
           "Date: Wed, 17 Apr 2024 09:00:00 +0000\r\n\r\n")},
      {"mbox_from_line.eml", "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]",
       lit("BODY[HEADER.FIELDS (FROM SUBJECT)]", "From: Sender <sender@example.com>\r\nSubject: kept whole\r\n\r\n")},
      {"mbox_from_line.eml", "BODY.PEEK[TEXT]", lit("BODY[TEXT]", "Body text.\r\n")},
      {"mbox_from_line.eml", "ENVELOPE",
       R"(ENVELOPE ("Wed, 17 Apr 2024 09:00:00 +0000" "kept whole" (("Sender" NIL "sender" "example.com")) )"
       R"((("Sender" NIL "sender" "example.com")) (("Sender" NIL "sender" "example.com")) )"
       R"(((NIL NIL "rcpt" "example.org")) NIL NIL NIL NIL))"},
      {"stray_header_lines.eml", "BODY.PEEK[1.MIME]",
       lit("BODY[1.MIME]", "Content-Type: text/plain\r\nstray line in a part header\r\n\r\n")},
      {"stray_header_lines.eml", "BODY.PEEK[1]", lit("BODY[1]", "first part")},
      {"stray_header_lines.eml", "BODY.PEEK[2.HEADER]",
       lit("BODY[2.HEADER]", "From x@example.net Thu Apr 18 10:00:00 2024\r\nSubject: inner\r\nanother stray line\r\n\r\n")},
      {"stray_header_lines.eml", "BODY.PEEK[2.TEXT]", lit("BODY[2.TEXT]", "inner body")},
      // Blanks between a soft line break's "=" and the line end are padding: the break still
      // joins the lines, and the part is searched as decoded.
      {"qp_soft_break_blanks.eml", "SEARCH BODY supercalifragilistic", "UID SEARCH 3"},
      {"qp_soft_break_blanks.eml", "SEARCH TEXT \"paddedwith blanks\"", "UID SEARCH 3"},
      {"qp_soft_break_blanks.eml", "SEARCH BODY \"café too\"", "UID SEARCH 3"},
      // boundary="": delimiter lines are "--" and the close one "----"; the parts are reachable.
      {"empty_boundary.eml", "BODY.PEEK[2]", lit("BODY[2]", "second part unicornword")},
      {"empty_boundary.eml", "BODY.PEEK[2.MIME]", lit("BODY[2.MIME]", "Content-Type: text/plain; name=\"second.txt\"\r\n\r\n")},
      {"empty_boundary.eml", "BODYSTRUCTURE",
       R"(BODYSTRUCTURE (("text" "plain" NIL NIL NIL "7bit" 15 0 NIL NIL NIL NIL)("text" "plain" ("name" "second.txt") )"
       R"(NIL NIL "7bit" 23 0 NIL NIL NIL NIL) "mixed" NIL NIL NIL NIL))"},
      {"empty_boundary.eml", "SEARCH BODY unicornword", "UID SEARCH 4"},
      // A header section is the header's octets: folded lines of blanks alone after an empty
      // value, and blanks at a line's end, are kept.
      {"blank_folded_value.eml", "BODY.PEEK[HEADER]",
       lit("BODY[HEADER]",
           "From: a@example.org\r\nX-Blank-Value:\r\n   \r\n\t\r\n"
           "Subject: blank folded lines after an empty value\r\nX-Also-Empty:   \r\nTo: b@example.org\r\n\r\n")},
      {"blank_folded_value.eml", "RFC822.HEADER",
       lit("RFC822.HEADER",
           "From: a@example.org\r\nX-Blank-Value:\r\n   \r\n\t\r\n"
           "Subject: blank folded lines after an empty value\r\nX-Also-Empty:   \r\nTo: b@example.org\r\n\r\n")},
      // A part header is answered as stored: 8-bit bytes stay bytes (no U+FFFD).
      {"eightbit_part_header.eml", "BODY.PEEK[2.MIME]",
       lit("BODY[2.MIME]",
           "Content-Type: application/pdf; name=\"resume.pdf\"\r\nX-Original-Name: r\xe9sum\xe9.pdf\r\nX-Note:   \r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n")},
      // Delivery and disposition reports are text, searched like text parts.
      {"report_parts.eml", "SEARCH BODY zebraunknown", "UID SEARCH 7"},
      {"report_parts.eml", "SEARCH TEXT displayedokapi", "UID SEARCH 7"},
      {"blank_folded_value.eml", "(RFC822.SIZE BODY.PEEK[TEXT])", "RFC822.SIZE 145 " + lit("BODY[TEXT]", "body line\r\n")},
  };
  return table;
}

class SectionTableTest : public FolderTest {
protected:
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    FolderTest::TearDown();
  }

  // Appends `files` in order; a refused message is an error line, so UIDs follow the list.
  Strings appendAll(types::ImapFolder& f, const std::vector<std::string>& files) {
    Strings refused;
    for (const auto& name : files) {
      auto rw = f.GetReaderWriterForNewMessage(ctx);
      if (!rw) {
        refused.push_back(name + ": " + Text(rw.error()));
        continue;
      }
      const std::string bytes = readFile(syntheticDir() / name);
      (void)(*rw)->Write(name.ends_with(".lf.eml") ? bytes : common::helpers::BytesCrlfs(bytes));
      auto added = f.AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1'700'000'000));
      if (!added) refused.push_back(name + ": " + Text(added.error()));
    }
    return refused;
  }

  // The UIDs that a UID SEARCH finds, "UID SEARCH 1 3".
  std::string search(types::ImapFolder& f, std::string_view query) {
    auto it = f.GetSearchIter(ctx, query, true);
    if (!it) return "error: " + Text(it.error());
    std::string out = "UID SEARCH";
    (*it)([&](std::span<const uint64_t> batch, const Error& e) {
      if (e) out += " error: " + Text(e);
      for (auto n : batch) {
        if (n != 0) out += " " + std::to_string(n);  // Maildir batches carry 0 for a miss
      }
      return true;
    });
    return out;
  }

  std::string fetch(types::ImapFolder& f, uint64_t uid, std::string_view items) {
    auto it = f.GetFetchIter(ctx, std::to_string(uid), items, true);
    if (!it) return "error: " + Text(it.error());
    std::string out;
    (*it)([&](const types::FetchIterValue* v, const Error& e) {
      if (e) out += "error: " + Text(e);
      if (v) out += v->Res;
      return true;
    });
    return out;
  }

  // Both INBOXes with `files` appended: [0] Maildir, [1] PostgreSQL.
  std::array<types::ImapFolder*, 2> both(const std::vector<std::string>& files) {
    dir = fs::temp_directory_path() / fmt::format("vesk-sections-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    auto md = maildir::mbox::GetInbox(ctx, kMaildirRoot, dir.string(), kDomain);
    EXPECT_TRUE(md) << md.error().Message();
    if (!md) return {nullptr, nullptr};
    maildirInbox = std::move(*md);
    pgInbox = inbox();
    EXPECT_TRUE(pgInbox);
    EXPECT_EQ(appendAll(*maildirInbox, files), Strings{});
    EXPECT_EQ(appendAll(*pgInbox, files), Strings{});
    return {maildirInbox.get(), pgInbox.get()};
  }

  fs::path dir;
  std::unique_ptr<maildir::mbox::folder> maildirInbox;
  std::unique_ptr<Folder> pgInbox;
};

TEST_F(SectionTableTest, AwkwardMessagesAnswerAsExpectedOnBothStorages) {
  std::vector<std::string> files;
  for (const auto& c : cases()) {
    if (std::find(files.begin(), files.end(), c.file) == files.end()) files.push_back(c.file);
  }
  const auto folders = both(files);
  ASSERT_TRUE(folders[0] && folders[1]);
  for (const auto& c : cases()) {
    const uint64_t uid = std::find(files.begin(), files.end(), c.file) - files.begin() + 1;
    if (c.items.starts_with("SEARCH ")) {
      const std::string query = c.items.substr(7);
      EXPECT_EQ(search(*folders[0], query), c.answer) << "Maildir: " << c.items;
      EXPECT_EQ(search(*folders[1], query), c.answer) << "PostgreSQL: " << c.items;
      continue;
    }
    const std::string want = fmt::format("UID {} {}", uid, c.answer);
    EXPECT_EQ(fetch(*folders[0], uid, c.items), want) << "Maildir: " << c.file << " " << c.items;
    EXPECT_EQ(fetch(*folders[1], uid, c.items), want) << "PostgreSQL: " << c.file << " " << c.items;
  }
}

// The size of the literal in `answer` that follows `label`; -1 when there is none.
int64_t literalSize(std::string_view answer, std::string_view label) {
  const size_t at = answer.find(label);
  if (at == std::string_view::npos) return -1;
  const size_t open = answer.find('{', at);
  const size_t close = answer.find('}', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return -1;
  return std::stoll(std::string(answer.substr(open + 1, close - open - 1)));
}

// No answer holds a NUL octet either.
TEST_F(SectionTableTest, HeaderAndTextAddUpToTheSizeOnBothStorages) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(syntheticDir())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 20u);
  const auto folders = both(files);
  ASSERT_TRUE(folders[0] && folders[1]);
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t s = 0; s < 2; ++s) {
      const std::string answer =
          fetch(*folders[s], i + 1, "(RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT] ENVELOPE BODYSTRUCTURE BODY.PEEK[])");
      EXPECT_EQ(answer.find('\0'), std::string::npos) << (s == 0 ? "Maildir: " : "PostgreSQL: ") << files[i];
      const std::string sizeText = answer.substr(answer.find("RFC822.SIZE ") + 12);
      const int64_t size = std::stoll(sizeText.substr(0, sizeText.find(' ')));
      EXPECT_EQ(literalSize(answer, "BODY[HEADER]") + literalSize(answer, "BODY[TEXT]"), size)
          << (s == 0 ? "Maildir: " : "PostgreSQL: ") << files[i] << "\n" << answer;
    }
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
