// Differential test against Dovecot: Python's test_email messages (with CRLF line ends) and the
// synthetic messages of imap/testdata/synthetic are delivered into a folder with random system flags and spread internal dates, and a table of
// SEARCH criteria must select the same message files as `doveadm fetch guid <criteria>` over a
// copy of that folder's files. The comparison and its allow-list of expected differences are in
// testdata/search_dovecot_compare.py. Message and UID sets stay with search_test.cpp: the two
// sides number their messages differently.

#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/strings.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/plugins/mailstorage/imap/dovecot_corpus_test.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
namespace testutil = testsupport::testmail;
using nlohmann::json;

// Criteria as an IMAP client writes them; the script splits them into doveadm's arguments.
const std::vector<std::string_view> kQueries = {
    // System flags.
    "SEEN", "UNSEEN", "ANSWERED", "UNANSWERED", "FLAGGED", "UNFLAGGED", "DELETED", "UNDELETED", "DRAFT",
    "UNDRAFT", "SEEN FLAGGED", "ALL",
    // Sizes.
    "LARGER 1000", "SMALLER 1000", "LARGER 2000 SMALLER 6000", "SMALLER 1",
    // Internal dates (UTC days) and sent dates.
    "BEFORE 1-Feb-2001", "SINCE 1-Mar-2001", "ON 1-Jan-2001", "ON 3-Jan-2001", "ON 7-Jan-2001",
    "BEFORE 3-Jan-2001", "SINCE 3-Jan-2001",
    "SINCE 7-Jan-2001 BEFORE 20-Jan-2001", "SENTBEFORE 20-Apr-2001", "SENTON 20-Apr-2001",
    "SENTON 21-Apr-2001", "SENTSINCE 4-May-2001", "SENTSINCE 1-Jan-2003", "NOT SENTSINCE 1-Jan-1980",
    // Header fields.
    "FROM barry", "FROM python.org", "FROM \"Barry A. Warsaw\"", "TO dingus", "TO zzz.org", "CC zzz",
    "BCC example", "SUBJECT test", "SUBJECT \"dingus fish\"", "SUBJECT \"\"", "SUBJECT lyrics",
    "HEADER Message-ID python", "HEADER X-Mailer \"\"", "HEADER Content-Type multipart", "HEADER Received \"\"",
    "HEADER MIME-Version 1.0", "HEADER Subject \"this is\"",
    // Bodies and whole texts.
    "BODY dingus", "BODY the", "BODY python", "BODY \"hello world\"", "BODY fish", "BODY warsaw", "BODY \"\"",
    "BODY \"base64 encoded\"", "BODY \"¡THIS IS A QUOTED printable\"", "TEXT \"removed html\"",
    "TEXT barry", "TEXT python", "TEXT dingus", "TEXT \"test message\"",
    // Decoding: encoded words one by one through the charset lookup (windows-1251, KOI8-R, an
    // unknown charset beside UTF-8), quoted strings unescaped with their blanks, lenient Base64,
    // embedded messages and digest parts, a part without its close delimiter, LF-only sizes.
    "SUBJECT \u041f\u0440\u0438\u0432\u0435\u0442", "SUBJECT \u043b\u0430\u0441", "SUBJECT kept",
    "SUBJECT d\u00e9cod\u00e9", "SUBJECT \"say \\\"hi\\\"  twice\"", "SUBJECT \"say \\\"hi\\\" twice\"",
    "SUBJECT \"raw utf-8\"", "BODY \"hello world bantam\"", "TEXT bantam", "BODY quokka",
    "BODY wombat", "TEXT \"inner html\"", "BODY platypus", "BODY zebra", "BODY \"line two\"",
    "LARGER 184", "SMALLER 186", "BODY after",
    // Operators and groups.
    "OR SEEN FLAGGED", "NOT SEEN", "NOT (FROM barry SUBJECT test)", "(OR ANSWERED DRAFT) UNDELETED",
    "OR (SUBJECT test) (BODY dingus)", "NOT OR BODY dingus TEXT barry", "OR SMALLER 1000 LARGER 5000",
    "NOT (SEEN OR FLAGGED DELETED)",
};

class SearchDovecotTest : public testfixture::FolderTest {};

TEST_F(SearchDovecotTest, SameMessagesAsDovecot) {
  VESK_REQUIRE_PEER_FILE(testsupport::testmail::kPythonEmailData, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(testsupport::testmail::kDoveadm, "dovecot-core");
  // Python's messages and the synthetic ones, as the FETCH comparison delivers them.
  const auto sources = imap::dovecotcorpus::Messages();
  ASSERT_GT(sources.size(), 40u);

  // Random system flags and internal dates two days apart from 1 January 2001, a third of them at
  // the last second of a day and a third at the first; the seed keeps runs alike.
  std::mt19937 rng(37);
  const std::vector<std::string> systemFlags = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"};
  fs::create_directories(dir / "ours");
  auto box = open(dir / "ours", "INBOX");
  ASSERT_TRUE(box);
  json messages = json::object();
  std::vector<std::string> refused;
  for (size_t i = 0; i < sources.size(); ++i) {
    Names flags;
    for (const auto& f : systemFlags) {
      if (rng() % 3 == 0) flags.push_back(f);
    }
    const int64_t day = 978307200 + static_cast<int64_t>(i) * 2 * 86400;
    const int64_t date = i % 3 == 0 ? day + 86399 : i % 3 == 1 ? day : day + static_cast<int64_t>(rng() % 86400);
    // Delivery refuses a message whose header our reader cannot read; it stays out of both sides.
    auto rw = box->GetReaderWriterForNewMessage(ctx);
    ASSERT_TRUE(rw);
    ASSERT_TRUE((*rw)->Write(sources[i].second));
    (*rw)->SetFlags(flags);
    auto mid = box->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(date));
    (void)(*rw)->Close();
    if (mid) {
      messages[*mid] = sources[i].first;
    } else {
      refused.push_back(sources[i].first);
    }
  }
  EXPECT_LE(refused.size(), 4u) << fmt::format("{}", fmt::join(refused, " "));

  // Dovecot reads a copy of the files (the same names and times) in a Maildir of its own.
  const fs::path theirs = dir / "dovecot";
  for (const auto* sub : {"cur", "new", "tmp"}) fs::create_directories(theirs / "Maildir" / sub);
  for (const auto& e : fs::directory_iterator(dir / "ours" / "cur")) {
    const fs::path copy = theirs / "Maildir" / "cur" / e.path().filename();
    fs::copy_file(e.path(), copy);
    fs::last_write_time(copy, fs::last_write_time(e.path()));
  }

  // Our answers as file base names (mids) per query.
  std::map<uint64_t, std::string> midByNum;
  ASSERT_TRUE(box->validateNumUidCache(ctx));
  for (const auto& row : rows(box->Index(), "select c.num, i.mid from num_uid_map c join info i on i.uid = c.uid")) {
    midByNum[std::stoull(row[0])] = row[1];
  }
  json queries = json::object();
  for (const auto query : kQueries) {
    auto it = box->GetSearchIter(ctx, query, false);
    ASSERT_TRUE(it) << query << ": " << it.error().Message();
    json found = json::array();
    (*it)([&](std::span<const uint64_t> batch, const Error& err) {
      EXPECT_FALSE(err) << query << ": " << err.Message();
      for (uint64_t n : batch) {
        if (n != 0) found.push_back(midByNum.at(n));
      }
      return true;
    });
    queries[std::string(query)] = found;
  }
  std::ofstream(theirs / "ours.json") << json{{"messages", messages}, {"queries", queries}}.dump(1);

  const fs::path script =
      testsupport::testmail::SourcePath("internal/plugins/mailstorage/maildir/mbox/testdata/search_dovecot_compare.py");
  int status = 0;
  const std::string out = testsupport::testmail::RunCommand(
      "python3 " + testsupport::testmail::ShellQuote(script.string()) + " " + testsupport::testmail::ShellQuote(theirs.string()) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::cout << out;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
