// Differential test against the Maildir storage, itself compared with Dovecot: the same messages
// (Python's test_email messages in CRLF and the synthetic ones) appended to both with the same
// flags and dates, then FETCH 1:* of each item on both sides, compared message by message. The
// differences allowed are listed in `allowed` below; the texts converted to UTF-8, the header lines
// rebuilt from stored items, which could differ, are equal over this corpus.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/plugins/mailstorage/imap/dovecot_corpus_test.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_fixture_test.hpp"
#include "internal/testsupport/localzone/localzone.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {
namespace {

namespace fs = std::filesystem;
namespace corpus = imap::dovecotcorpus;
using Answers = std::map<uint64_t, std::string>;

// The last two set \Seen: the FLAGS that follow show it on both sides.
const std::vector<std::string> kItems = {
    "FLAGS", "UID", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", "BODY", "BODYSTRUCTURE", "BODY.PEEK[]",
    "BODY.PEEK[1]", "BODY.PEEK[1.2]", "BODY.PEEK[HEADER]", "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]",
    "BODY.PEEK[TEXT]<0.100>", "BODY.PEEK[1.MIME]", "BODY.PEEK[2]", "BODY.PEEK[2.MIME]", "BODY.PEEK[2.HEADER]",
    "BODY.PEEK[2.TEXT]", "BODY.PEEK[2.HEADER.FIELDS.NOT (SUBJECT)]", "BODY.PEEK[1.1.MIME]", "RFC822.HEADER",
    "BODY[TEXT]<0.100>", "(RFC822.TEXT FLAGS)", "FLAGS"};

const std::vector<std::vector<std::string>> kFlagSets = {
    {}, {"\\Seen"}, {"\\Answered", "\\Flagged"}, {"\\Deleted", "\\Seen"}, {"\\Draft"}, {"$Label1", "\\Seen"}};
const std::vector<std::vector<std::string>> kSystemFlagSets = {
    {}, {"\\Seen"}, {"\\Answered", "\\Flagged"}, {"\\Deleted", "\\Seen"}, {"\\Draft"},
    {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"}};

// The response with the names of its last FLAGS fragment sorted.
std::string sortedFlags(std::string_view response) {
  const size_t open = response.rfind("FLAGS (");
  if (open == std::string_view::npos) return std::string(response);
  const size_t from = open + 7;
  const size_t close = response.find(')', from);
  std::vector<std::string> names;
  std::string_view list = response.substr(from, close - from);
  while (!list.empty()) {
    const size_t sp = list.find(' ');
    names.emplace_back(list.substr(0, sp));
    list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
  }
  std::ranges::sort(names);
  return fmt::format("{}{}{}", response.substr(0, from), fmt::join(names, " "), response.substr(close));
}

// Why a difference is allowed, or "" when it is not:
// - FLAGS: the same names in another order (ours in the order the flags were made, the Maildir
//   storage's in the order of its signs);
// - HEADER.FIELDS that keeps no field: the empty form carries the blank line ({2}), where the
//   Maildir storage answers {0}.
std::string allowed(std::string_view item, std::string_view ours, std::string_view theirs) {
  if (item.find("FLAGS") != std::string_view::npos && sortedFlags(ours) == sortedFlags(theirs)) return "flag order";
  if (item.find("HEADER.FIELDS") != std::string_view::npos && ours.ends_with("] {2}\r\n\r\n") &&
      theirs.ends_with("] {0}\r\n") && ours.substr(0, ours.size() - 8) == theirs.substr(0, theirs.size() - 6)) {
    return "the empty HEADER.FIELDS form";
  }
  return "";
}

class FetchMaildirTest : public FetchIteratorTest {
protected:
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    FetchIteratorTest::TearDown();
  }
  Answers run(types::ImapFolder& f, const std::string& item) {
    Answers out;
    auto it = f.GetFetchIter(ctx, "1:*", item, false);
    EXPECT_TRUE(it) << item << ": " << it.error().Message();
    if (!it) return out;
    (*it)([&](const types::FetchIterValue* v, const Error& err) {
      if (err) {
        ADD_FAILURE() << item << ": " << err.Message();
        return false;
      }
      out[v->Num] = v->Res;
      return true;
    });
    return out;
  }
  Answers runOurs(const std::string& item) {
    Answers out;
    auto [got, err] = fetch("1:*", item);
    EXPECT_EQ(err, "") << item;
    for (const auto& v : got) out[v.Num] = v.Res;
    return out;
  }
  // The corpus delivered to a Maildir folder in `dir` and appended here with the same bytes, flags
  // and dates; a message that the Maildir storage refuses is marked here, so the UIDs stay alike.
  // `keywords`: some messages get the keyword $Label1 (which Dovecot would not read from the files).
  void deliverCorpus(bool keywords = true) {
    const auto& flagSets = keywords ? kFlagSets : kSystemFlagSets;
    dir = fs::temp_directory_path() / fmt::format("vesk-fetch-maildir-{}-{}", getpid(), std::random_device{}());
    fs::create_directories(dir / "vesk");
    auto box = maildir::mbox::NewFolder(ctx, (dir / "vesk").string(), "INBOX", "example.org");
    ASSERT_TRUE(box) << box.error().Message();
    maildirBox = std::move(*box);
    for (const auto& [base, message] : corpus::Messages()) {
      if (base.ends_with("_lf")) continue;  // an APPEND literal has CRLF line ends
      const size_t i = sources.size();
      const int64_t date = 1700000000 + 3661 * static_cast<int64_t>(i);
      auto rw = maildirBox->GetReaderWriterForNewMessage(ctx);
      ASSERT_TRUE(rw) << rw.error().Message();
      ASSERT_TRUE((*rw)->Write(message));
      (*rw)->SetFlags(flagSets[i % flagSets.size()]);
      auto mid = maildirBox->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(date));
      ASSERT_TRUE((*rw)->Close());
      append(message, flagSets[i % flagSets.size()], date);
      if (!mid) {
        exec(fmt::format("update {} set deleted = true where uid = (select max(uid) from {})", t("message"),
                         t("message")));
        continue;
      }
      sources.push_back(message);
      bases.push_back(base);
      mids.push_back(*mid);
    }
    exec(fmt::format("update {} set msg_count = {} where name = 'INBOX'", t("folder"), sources.size()));
    ASSERT_GT(sources.size(), 50u);
  }

  fs::path dir;
  std::unique_ptr<maildir::mbox::folder> maildirBox;
  std::vector<std::string> sources, bases, mids;  // by sequence number - 1
};

TEST_F(FetchMaildirTest, SameAnswersAsTheMaildirStorage) {
  if (!mainPool) return;
  VESK_REQUIRE_PEER_FILE(corpus::kMessages, "libpython3.11-testsuite");
  testsupport::localzone::ScopedZone utc("UTC");
  ASSERT_NO_FATAL_FAILURE(deliverCorpus());
  auto& box = maildirBox;

  std::map<std::string, int> allowances;
  for (const std::string& item : kItems) {
    const Answers theirs = run(*box, item);
    const Answers ours = runOurs(item);
    ASSERT_EQ(ours.size(), sources.size()) << item;
    ASSERT_EQ(theirs.size(), sources.size()) << item;
    for (const auto& [num, answer] : ours) {
      const std::string& other = theirs.at(num);
      if (answer == other) continue;
      const std::string why = allowed(item, answer, other);
      if (!why.empty()) {
        ++allowances[why];
        continue;
      }
      ADD_FAILURE() << item << " of message " << num << ":\n ours:    " << ::testing::PrintToString(answer)
                    << "\n Maildir: " << ::testing::PrintToString(other);
    }
  }
  for (const auto& [why, n] : allowances) std::cout << "allowed (" << why << "): " << n << "\n";
}

// The answers of this storage compared with Dovecot's over a copy of the Maildir folder's files
// by imap/testdata/dovecot_compare.py, with its allow-list (its "header-fields-none" is the
// Maildir storage's {0}, which this storage answers as Dovecot does): the command lists of the
// Maildir storage's Dovecot comparison in UID mode, then every section of each message.
TEST_F(FetchMaildirTest, SameAnswersAsDovecot) {
  if (!mainPool) return;
  VESK_REQUIRE_PEER_FILE(corpus::kMessages, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(corpus::kImap, "dovecot-imapd");
  VESK_REQUIRE_PEER_FILE(corpus::kDoveadm, "dovecot-core");
  testsupport::localzone::ScopedZone utc("UTC");
  ASSERT_NO_FATAL_FAILURE(deliverCorpus(false));
  namespace testmail = testsupport::testmail;
  using nlohmann::json;

  fs::create_directories(dir / "Maildir/new");
  fs::create_directories(dir / "Maildir/tmp");
  fs::copy(dir / "vesk/cur", dir / "Maildir/cur");
  for (const auto& e : fs::directory_iterator(dir / "vesk/cur")) {
    fs::last_write_time(dir / "Maildir/cur" / e.path().filename(), e.last_write_time());
  }

  const std::string fetchItems =
      "(FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[] BODY.PEEK[1] BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)] "
      "BODY.PEEK[TEXT]<0.100>)";
  const std::string seenItems = "BODY[TEXT]<0.100>";
  json ours = json::object();
  ours["commands"] = {{"fetch", fetchItems}, {"seen", seenItems}};
  json& answers = ours["messages"] = json::object();
  for (size_t i = 0; i < mids.size(); ++i) answers[mids[i]] = {{"source", bases[i]}};
  for (const auto& [step, items] : {std::pair{"fetch", fetchItems}, std::pair{"seen", seenItems}}) {
    auto [got, err] = fetch("1:*", items, true);
    ASSERT_EQ(err, "") << step;
    ASSERT_EQ(got.size(), mids.size()) << step;
    for (const auto& v : got) answers[mids.at(v.Num - 1)][step] = corpus::Latin(v.Res);
  }

  int status = 0;
  const std::string listed = testmail::RunCommand(
      "python3 " + testmail::ShellQuote(corpus::CompareScript().string()) + " --sections " +
          testmail::ShellQuote(dir.string()),
      &status);
  ASSERT_EQ(status, 0) << listed;
  const json itemLists = json::parse(listed);
  json& sections = ours["sections"] = json::object();
  for (size_t i = 0; i < mids.size(); ++i) {
    if (!itemLists.contains(mids[i])) continue;
    const std::string items = itemLists[mids[i]];
    auto [got, err] = fetch(std::to_string(i + 1), items);
    ASSERT_EQ(err, "") << items;
    ASSERT_EQ(got.size(), 1u) << items;
    sections[mids[i]] = {{"items", items}, {"answer", corpus::Latin(got[0].Res)}};
  }
  std::ofstream(dir / "ours.json") << ours.dump(1);

  const std::string out = testmail::RunCommand("python3 " + testmail::ShellQuote(corpus::CompareScript().string()) +
                                                   " --fetch " + testmail::ShellQuote(dir.string()) + " --pgsql 2>&1",
                                               &status);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::cout << out;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
