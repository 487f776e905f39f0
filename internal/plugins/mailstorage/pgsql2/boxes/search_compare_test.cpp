// SEARCH through the folder object checked against two references.
//
// The full-text oracle: generated messages with English and Russian words in text parts written
// in UTF-8, KOI8-R and windows-1251 (8bit, quoted-printable, base64) are appended through the
// folder; Python's email package decodes their text parts and header fields independently
// (testdata/search_texts.py), and PostgreSQL's to_tsvector('russian', t) @@
// plainto_tsquery('russian', word) over those texts says which messages BODY, TEXT, SUBJECT, FROM
// and HEADER must find, and which the permanent-deletion condition "body = word" must find.
//
// The Maildir comparison: the same messages (crafted ones and some of Python's test_email ones),
// flags and internal dates appended to a Maildir INBOX and to this storage's INBOX, and a table of
// criteria run on both, by number and by UID. The answers must be equal, except where the two
// storages differ by design; those rows carry each storage's own answer and the reason.
//
// The Dovecot comparison: the same criteria table and STOREs on this storage and on a private
// Dovecot holding the same messages, flags and dates (testdata/search_dovecot_table.py).
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/perm_delete.hpp"
#include "internal/testsupport/testmail/testmail.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace fs = std::filesystem;
namespace tm = testsupport::testmail;

constexpr std::string_view kMaildirRoot = "plugins|2|maildirStorage";
constexpr int64_t k0310 = 1710072000;  // 2024-03-10T12:00:00Z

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

// The flag names inside "FLAGS (...)" sorted, the rest of the answer kept.
std::string sortedFlags(const std::string& res) {
  const auto open = res.find("FLAGS (");
  if (open == std::string::npos) return res;
  const auto from = open + 7;
  const auto close = res.find(')', from);
  std::istringstream in(res.substr(from, close - from));
  std::set<std::string> names;
  for (std::string name; in >> name;) names.insert(name);
  return res.substr(0, from) + fmt::format("{}", fmt::join(names, " ")) + res.substr(close);
}

std::string joined(const std::set<uint64_t>& v) { return fmt::format("{}", fmt::join(v, " ")); }

// Crafted messages: good, obsolete, unreadable and missing Dates; sizes on both sides of 1000.
Strings craftedMessages() {
  auto msg = [](std::string_view date, std::string_view subject, std::string_view body) {
    return fmt::format("From: Ann Smith <ann@example.org>\r\nTo: bob@example.org\r\n{}Subject: {}\r\n\r\n{}\r\n",
                       date.empty() ? std::string() : fmt::format("Date: {}\r\n", date), subject, body);
  };
  return {msg("Mon, 11 Mar 2024 09:00:00 +0000", "Quarterly report", "The report is attached."),
          msg("11 Mar 24 09:00 EST", "meeting notes", "notes " + std::string(3000, 'x')),
          msg("yesterday at noon", "Lunch", "lunch at noon"),
          msg("", "Re: report", "no date here"),
          msg("Fri, 1 Jan 1999 00:00:00 +0200", "old news", "reporting from the past")};
}

// STOREs replacing, adding and removing system flags and keywords, by number and by UID.
struct StoreRow {
  std::string set, op, names;
  bool uid;

  std::string command() const { return fmt::format("{}STORE {} {}FLAGS ({})", uid ? "UID " : "", set, op, names); }
};

class SearchCompareTest : public FolderTest {
protected:
  void SetUp() override {
    FolderTest::SetUp();
    dir = fs::temp_directory_path() / fmt::format("vesk-search-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    FolderTest::TearDown();
  }

  // The numbers or UIDs a SEARCH answers, joined by " " in answer order; Maildir batches carry 0
  // for a message that did not match, which the consumer skips.
  std::string search(types::ImapFolder& f, std::string_view query, bool uid) {
    auto it = f.GetSearchIter(ctx, query, uid);
    if (!it) return "error: " + Text(it.error());
    Strings out;
    (*it)([&](std::span<const uint64_t> batch, const Error& e) {
      if (e) out.push_back("error: " + Text(e));
      for (auto n : batch) {
        if (n != 0) out.push_back(std::to_string(n));
      }
      return true;
    });
    return fmt::format("{}", fmt::join(out, " "));
  }

  // The answers of a STORE: "<num> <response>" with the flag names sorted, as each storage lists
  // them in its own order; an error as "error: <text>".
  Strings store(types::ImapFolder& f, const StoreRow& row);

  // The compared messages: the crafted ones, then Python's first eight test_email messages.
  Strings comparedMessages() {
    Strings texts = craftedMessages();
    const auto python = tm::PythonEmailMessages();
    for (size_t i = 0; i < 8 && i < python.size(); ++i) texts.push_back(toCrlf(readFile(python[i])));
    return texts;
  }

  // Appends the compared messages with their flags and dates, a day apart from 10 March 2024.
  void appendCompared(types::ImapFolder& f, const Strings& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
      // Maildir answers the new file's name where this storage answers "".
      auto rw = f.GetReaderWriterForNewMessage(ctx);
      ASSERT_TRUE(rw) << rw.error().Message();
      ASSERT_TRUE((*rw)->Write(texts[i]));
      (*rw)->SetFlags(comparedFlags(i));
      auto added = f.AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(comparedDate(i)));
      ASSERT_TRUE(added) << added.error().Message();
    }
  }
  static Strings comparedFlags(size_t i) {
    static const std::vector<Strings> flags = {{"\\Seen"}, {"\\Flagged", "$Work"}, {}, {"\\Answered", "\\Seen"},
                                               {"\\Deleted"}, {"$Work", "\\Draft"}, {"\\Seen", "\\Deleted"}};
    return flags[i % flags.size()];
  }
  static int64_t comparedDate(size_t i) { return k0310 + static_cast<int64_t>(i) * 86400; }

  // Whether PostgreSQL's full-text match of `word` holds for `text`.
  bool matches(const std::string& text, const std::string& word) {
    auto r = column("select (to_tsvector('russian', $1) @@ plainto_tsquery('russian', $2))::text",
                    {common::pgdb::Param(text), common::pgdb::Param(word)});
    return r.size() == 1 && r[0] == "true";
  }

  fs::path dir;
};

// ---- the full-text oracle ---------------------------------------------------------------------

TEST_F(SearchCompareTest, FullTextFindsWhatPostgreSQLFindsInPythonDecodedTexts) {
  if (!db) return;
  VESK_REQUIRE_PEER_FILE("/usr/bin/python3", "python3");
  const std::string script = tm::SourcePath("internal/plugins/mailstorage/pgsql2/boxes/testdata/search_texts.py");
  int status = 0;
  std::string out = tm::RunCommand("/usr/bin/python3 " + tm::ShellQuote(script) + " gen " + tm::ShellQuote(dir), &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::ranges::sort(files);
  ASSERT_EQ(files.size(), 7u);

  auto in = inbox();
  ASSERT_TRUE(in);
  std::string args;
  for (const auto& f : files) {
    append(*in, readFile(f));  // UIDs 1, 2, ... in file order
    args += " " + tm::ShellQuote(f.string());
  }
  out = tm::RunCommand("/usr/bin/python3 " + tm::ShellQuote(script) + " read" + args, &status);
  ASSERT_EQ(status, 0) << out;
  const auto decoded = nlohmann::json::parse(out);
  ASSERT_EQ(decoded.size(), files.size());

  // The messages whose decoded texts (or header fields named `header`, "" for all) match `word`.
  auto oracle = [&](const std::string& word, bool texts, std::optional<std::string> header) {
    std::set<uint64_t> uids;
    for (size_t i = 0; i < decoded.size(); ++i) {
      bool found = false;
      if (texts) {
        for (const auto& t : decoded[i]["texts"]) found = found || matches(t.get<std::string>(), word);
      }
      if (header) {
        for (const auto& h : decoded[i]["headers"]) {
          const bool named = header->empty() || common::helpers::unicode::ToLower(h[0].get<std::string>()) ==
                                                    common::helpers::unicode::ToLower(*header);
          found = found || (named && matches(h[1].get<std::string>(), word));
        }
      }
      if (found) uids.insert(i + 1);
    }
    return joined(uids);
  };
  auto permDelete = [&](const std::string& word) {
    types::RuleConditionStruct cond;
    cond.Op = "and";
    cond.Conditions = {{"body", "=", word}};
    auto compiled = sql::CompilePermDeleteSearch(ctx, cond);
    if (!compiled) return "error: " + Text(compiled.error());
    auto ids = sql::findMailsForPermDeletionRoutine(ctx, *pools, kDomain, alicePrefix, *compiled);
    if (!ids) return "error: " + Text(ids.error());
    std::set<uint64_t> uids;
    for (auto id : *ids) {
      uids.insert(std::stoull(one(fmt::format("select uid from \"{}_message\" where id = {}", alicePrefix, id))));
    }
    return joined(uids);
  };

  // Russian inflections and stems, English words and stems, stop words of both languages (which
  // match nothing), two words in one part, and words that stand only in an attachment or a header.
  const Strings words = {"кошка", "кошки", "Кошку", "молоко", "молоком", "собаки", "двор", "бежит", "дом",
                         "и", "cat", "cats", "running", "run", "dogs", "apple", "milk", "the", "and",
                         "кошка молоко", "apples oranges", "кошачий", "Smith", "лают"};
  std::set<std::string> nonEmpty;
  for (const auto& w : words) {
    const std::string q = "\"" + w + "\"";
    const std::string body = oracle(w, true, std::nullopt);
    if (!body.empty()) nonEmpty.insert(w);
    EXPECT_EQ(search(*in, "BODY " + q, true), body) << "BODY " << w;
    EXPECT_EQ(search(*in, "TEXT " + q, true), oracle(w, true, "")) << "TEXT " << w;
    EXPECT_EQ(search(*in, "SUBJECT " + q, true), oracle(w, false, "Subject")) << "SUBJECT " << w;
    EXPECT_EQ(search(*in, "FROM " + q, true), oracle(w, false, "From")) << "FROM " << w;
    EXPECT_EQ(search(*in, "HEADER Content-Type " + q, true), oracle(w, false, "Content-Type")) << "HEADER " << w;
    EXPECT_EQ(permDelete(w), body) << "body = " << w;
  }
  // The oracle itself tells the words apart: most find something, the stop words nothing.
  EXPECT_GE(nonEmpty.size(), 15u);
  for (const std::string w : {"и", "the", "and"}) EXPECT_FALSE(nonEmpty.contains(w)) << w;
  // By design the append indexes all text parts of a message as one text joined by blanks, so the
  // words of one query may stand in different parts: here the per-part oracle finds nothing and the
  // oracle over the joined parts finds message 4, as SEARCH and the deletion condition do.
  {
    const std::string w = "apples молоком";
    std::set<uint64_t> joinedParts;
    for (size_t i = 0; i < decoded.size(); ++i) {
      std::string all;
      for (const auto& t : decoded[i]["texts"]) all += (all.empty() ? "" : " ") + t.get<std::string>();
      if (matches(all, w)) joinedParts.insert(i + 1);
    }
    EXPECT_EQ(oracle(w, true, std::nullopt), "");
    EXPECT_EQ(joined(joinedParts), "4");
    EXPECT_EQ(search(*in, "BODY \"" + w + "\"", true), "4");
    EXPECT_EQ(permDelete(w), "4");
  }
  // A few answers written out: the inflections of one stem, a word only in the attachment of
  // message 5 (not found there), and a Subject in KOI8-R encoded words.
  EXPECT_EQ(oracle("кошки", true, std::nullopt), "1 2 3");
  EXPECT_EQ(oracle("running", true, std::nullopt), "2 7");
  EXPECT_EQ(oracle("кошачий", false, "Subject"), "7");
}

// ---- against the Maildir storage --------------------------------------------------------------

struct SearchRow {
  std::string query;
  std::string reason = {};   // why the storages differ; empty: the answers must be equal
  std::string maildir = {};  // with a reason: each storage's answer in UID mode
  std::string pg = {};
};

// The criteria of both comparisons; the reasons and answers are the Maildir comparison's.
const std::vector<SearchRow>& criteriaRows() {
  static const std::vector<SearchRow> rows = {
      {"ALL"}, {"SEEN"}, {"UNSEEN"}, {"FLAGGED"}, {"UNFLAGGED"}, {"ANSWERED"}, {"UNANSWERED"}, {"DELETED"},
      {"UNDELETED"}, {"DRAFT"}, {"UNDRAFT"}, {"KEYWORD $Work"}, {"KEYWORD $work"}, {"UNKEYWORD $Work"},
      {"KEYWORD nosuch"}, {"UNKEYWORD nosuch"}, {"SEEN UNSEEN"}, {"LARGER 1000"}, {"SMALLER 1000"},
      {"LARGER 100000"}, {"BEFORE 12-Mar-2024"}, {"ON 12-Mar-2024"}, {"SINCE 14-Mar-2024"},
      {"BEFORE 1-Jan-2024"}, {"SENTBEFORE 1-Jan-2000"}, {"SENTSINCE 1-Jan-2000"}, {"SENTON 11-Mar-2024"},
      {"SENTSINCE 1-Jan-1990"}, {"NOT SENTSINCE 1-Jan-1990"}, {"1:3"}, {"2:*"}, {"*"}, {"4,6:7"}, {"3:1"},
      {"100"}, {"UID 2:4"}, {"UID *"}, {"UID 999"}, {"UID 999 DELETED"}, {"NOT UID 999"}, {"OR UID 999 SEEN"},
      {"NOT SEEN"}, {"NOT NOT SEEN"}, {"OR SEEN FLAGGED"}, {"(SEEN FLAGGED)"}, {"OR (SEEN FLAGGED) NOT DELETED"},
      {"NOT (OR SEEN ANSWERED)"}, {"OR DELETED UID 1:2"}, {"1:5 UNDELETED LARGER 10"},
      {"(OR KEYWORD $Work DRAFT) SINCE 11-Mar-2024"},
      {"SUBJECT report"}, {"FROM ann"}, {"BODY lunch"}, {"TEXT report"},
      {"HEADER To bob@example.org"}, {"BODY report"}, {"RECENT"}, {"NEW"}, {"OLD"},
      {"BODY repo", "BODY and TEXT are full-text searches here, substring searches in Maildir", "1 5", ""},
      {"HEADER To bob", "the full-text parser keeps an address as one word", "1 2 3 4 5", ""}};
  return rows;
}

Strings SearchCompareTest::store(types::ImapFolder& f, const StoreRow& row) {
  auto it = f.GetStoreIter(ctx, row.set, row.op, row.names, row.uid, false);
  if (!it) return {"error: " + Text(it.error())};
  Strings out;
  (*it)([&](const types::StoreIterValue* v, const Error& e) {
    if (e) out.push_back("error: " + Text(e));
    if (v) out.push_back(std::to_string(v->Num) + " " + sortedFlags(v->Res));
    return true;
  });
  return out;
}

const std::vector<StoreRow>& storeRows() {
  static const std::vector<StoreRow> rows = {{"1:3", "+", "\\Seen $Work", false},
                                             {"2", "-", "\\Seen", false},
                                             {"4:5", "", "\\Flagged Custom", true},
                                             {"1:*", "-", "$work", false},
                                             {"6", "", "", false},
                                             {"7,9", "+", "\\Deleted \\Answered Custom", true},
                                             {"8:*", "-", "\\Seen \\Deleted", false},
                                             {"999", "+", "\\Seen", true},
                                             {"1", "x", "\\Seen", false}};
  return rows;
}

// What both comparisons search once the STOREs ran.
const Strings kAfterStoreQueries = {"SEEN",     "UNSEEN",        "FLAGGED",        "ANSWERED",        "DELETED",
                                    "DRAFT",    "KEYWORD $Work", "KEYWORD Custom", "UNKEYWORD custom"};

TEST_F(SearchCompareTest, CriteriaAndStoreAnswerAsTheMaildirStorage) {
  if (!db) return;
  VESK_REQUIRE_PEER_FILE(tm::kPythonEmailData.string(), "libpython3.11-testsuite");
  const Strings texts = comparedMessages();
  auto maildirInbox = maildir::mbox::GetInbox(ctx, kMaildirRoot, dir.string(), kDomain);
  ASSERT_TRUE(maildirInbox) << maildirInbox.error().Message();
  auto pgInbox = inbox();
  ASSERT_TRUE(pgInbox);
  for (types::ImapFolder* f : {static_cast<types::ImapFolder*>(maildirInbox->get()),
                               static_cast<types::ImapFolder*>(pgInbox.get())}) {
    appendCompared(*f, texts);
    if (HasFatalFailure()) return;
  }

  // Each flag row holds its ids ascending and once, the form STORE compares with.
  EXPECT_EQ(one(fmt::format("select count(*) from \"{}_message_flag\" where flags <> vesk_sort_asc(flags)",
                            alicePrefix)),
            "0");

  for (const auto& row : criteriaRows()) {
    for (bool uid : {false, true}) {
      const std::string md = search(**maildirInbox, row.query, uid);
      const std::string pg = search(*pgInbox, row.query, uid);
      if (row.reason.empty()) {
        EXPECT_EQ(md, pg) << row.query << (uid ? " (UID)" : "");
        EXPECT_FALSE(md.starts_with("error")) << row.query << ": " << md;
      } else if (uid) {
        EXPECT_EQ(md, row.maildir) << row.query << ": " << row.reason;
        EXPECT_EQ(pg, row.pg) << row.query << ": " << row.reason;
      }
    }
  }

  // STORE, then the answers, the flags each message has and the unseen figures.
  for (const auto& s : storeRows()) {
    EXPECT_EQ(fmt::format("{}", fmt::join(store(**maildirInbox, s), ", ")),
              fmt::format("{}", fmt::join(store(*pgInbox, s), ", ")))
        << s.command();
  }
  for (const auto& q : kAfterStoreQueries) {
    EXPECT_EQ(search(**maildirInbox, q, true), search(*pgInbox, q, true)) << q << " after STORE";
  }
  for (types::ImapFolder* f : {static_cast<types::ImapFolder*>(maildirInbox->get()),
                               static_cast<types::ImapFolder*>(pgInbox.get())}) {
    auto unseen = f->GetUnseenCount(ctx);
    auto first = f->GetFirstUnseenNum(ctx);
    ASSERT_TRUE(unseen && first);
    EXPECT_EQ(fmt::format("{} {}", *unseen, *first), "10 2");
  }

  // The copies of every message keep their flags; their rows are in the stored form too.
  for (types::ImapFolder* f : {static_cast<types::ImapFolder*>(maildirInbox->get()),
                               static_cast<types::ImapFolder*>(pgInbox.get())}) {
    ASSERT_TRUE(f->AddFolder(ctx, "Work"));
    auto work = f->GetFolder(ctx, "Work");
    ASSERT_TRUE(work) << work.error().Message();
    ASSERT_TRUE(f->CopyTo(ctx, "1:*", 0, 0, 0, **work, false));
  }
  auto mdWork = (*maildirInbox)->GetFolder(ctx, "Work");
  auto pgWork = pgInbox->GetFolder(ctx, "Work");
  ASSERT_TRUE(mdWork && pgWork);
  for (const std::string q : {"ALL", "SEEN", "FLAGGED", "ANSWERED", "DELETED", "DRAFT", "KEYWORD Custom",
                              "OR SEEN KEYWORD custom"}) {
    EXPECT_EQ(search(**mdWork, q, true), search(**pgWork, q, true)) << q << " in the copies";
  }
  EXPECT_EQ(one(fmt::format("select count(*) from \"{}_message_flag\" where flags <> vesk_sort_asc(flags)",
                            alicePrefix)),
            "0");
}

// ---- against Dovecot --------------------------------------------------------------------------

// A SEARCH answer as JSON: the numbers, or "error".
nlohmann::json searchAnswer(const std::string& answer) {
  if (answer.starts_with("error")) return "error";
  nlohmann::json out = nlohmann::json::array();
  std::istringstream in(answer);
  for (uint64_t n; in >> n;) out.push_back(n);
  return out;
}

// The same criteria, STOREs and flag reads run on this storage and, through
// testdata/search_dovecot_table.py, on a private Dovecot that APPENDs the same messages with the
// same flags and internal dates. The script compares every answer and explains each difference
// by its short allow-list (full text against substrings, NEW and OLD read without the recent
// state, a Date that cannot be read). Dovecot's appending session takes \Recent, and RECENT
// agrees.
TEST_F(SearchCompareTest, CriteriaAndStoreAnswerAsDovecot) {
  if (!db) return;
  VESK_REQUIRE_PEER_FILE(tm::kPythonEmailData.string(), "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(tm::kDoveadm, "dovecot-core");
  VESK_REQUIRE_PEER_FILE("/usr/lib/dovecot/imap", "dovecot-imapd");
  const Strings texts = comparedMessages();
  auto pgInbox = inbox();
  ASSERT_TRUE(pgInbox);
  appendCompared(*pgInbox, texts);
  if (HasFatalFailure()) return;

  using nlohmann::json;
  json messages = json::array();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string file = fmt::format("{:02}.eml", i + 1);
    std::ofstream(dir / file, std::ios::binary) << texts[i];
    const std::time_t t = comparedDate(i);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char date[40];
    std::strftime(date, sizeof date, "%d-%b-%Y %H:%M:%S +0000", &parts);
    messages.push_back({{"file", file}, {"flags", comparedFlags(i)}, {"date", date}});
  }
  json queries = json::array();
  for (const auto& row : criteriaRows()) {
    queries.push_back({{"query", row.query},
                       {"num", searchAnswer(search(*pgInbox, row.query, false))},
                       {"uid", searchAnswer(search(*pgInbox, row.query, true))}});
  }
  json stores = json::array();
  for (const auto& row : storeRows()) {
    json pairs = json::array();
    for (const auto& a : store(*pgInbox, row)) {
      if (a.starts_with("error")) {
        pairs = "error";
        break;
      }
      // An empty response (the message did not change) is no answer to the client.
      const auto blank = a.find(' ');
      if (blank + 1 < a.size()) pairs.push_back({std::stoull(a.substr(0, blank)), a.substr(blank + 1)});
    }
    stores.push_back({{"command", row.command()}, {"answers", pairs}});
  }
  json after = json::array();
  for (const auto& q : kAfterStoreQueries) after.push_back({{"query", q}, {"uid", searchAnswer(search(*pgInbox, q, true))}});
  json fetched = json::array();
  auto it = pgInbox->GetFetchIter(ctx, "1:*", "(UID FLAGS)", false);
  ASSERT_TRUE(it) << it.error().Message();
  (*it)([&](const types::FetchIterValue* v, const Error& e) {
    EXPECT_FALSE(e) << Text(e);
    if (v) fetched.push_back({v->Num, v->Res});
    return true;
  });
  auto unseen = pgInbox->GetUnseenCount(ctx);
  auto first = pgInbox->GetFirstUnseenNum(ctx);
  ASSERT_TRUE(unseen && first);
  std::ofstream(dir / "ours.json") << json{{"messages", messages}, {"queries", queries}, {"stores", stores},
                                          {"after", after}, {"fetch", fetched}, {"unseen", *unseen},
                                          {"first_unseen", *first}}
                                         .dump(1);

  const std::string script =
      tm::SourcePath("internal/plugins/mailstorage/pgsql2/boxes/testdata/search_dovecot_table.py");
  int status = 0;
  const std::string out = tm::RunCommand("python3 " + tm::ShellQuote(script) + " " + tm::ShellQuote(dir.string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::cout << out;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
