// Differential test against Dovecot: the corpus of the structure comparison is delivered into a
// folder with varied system flags and internal dates; our FETCH answers (bodies, sections,
// partial text, size, date, flags, and \Seen stored by a FETCH) are compared with those of
// Dovecot's imap over a copy of the folder's files; then, per message, every section that
// Dovecot's BODYSTRUCTURE shows with ENVELOPE, BODY, BODYSTRUCTURE and RFC822.SIZE. The
// comparison and its allow-list are in imap/testdata/dovecot_compare.py.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/plugins/mailstorage/imap/dovecot_corpus_test.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"
#include "internal/testsupport/localzone/localzone.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
namespace corpus = imap::dovecotcorpus;
namespace testutil = testsupport::testmail;
using nlohmann::json;

// Both sides answer these in UID mode: first the items that read without marking, then one that
// marks \Seen.
constexpr std::string_view kFetchItems =
    "(FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[] BODY.PEEK[1] BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)] "
    "BODY.PEEK[TEXT]<0.100>)";
constexpr std::string_view kSeenItems = "BODY[TEXT]<0.100>";

const std::vector<std::vector<std::string>> kFlagSets = {
    {}, {"\\Seen"}, {"\\Answered", "\\Flagged"}, {"\\Deleted", "\\Seen"}, {"\\Draft"},
    {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"}};

class FetchDovecotTest : public testfixture::FolderTest {
protected:
  // Every response text of a FETCH in UID mode, by sequence number.
  std::map<uint64_t, std::string> fetchAll(folder& f, std::string_view items) {
    std::map<uint64_t, std::string> out;
    auto it = f.GetFetchIter(ctx, "1:*", items, true);
    EXPECT_TRUE(it) << it.error().Message();
    if (!it) return out;
    (*it)([&](const types::FetchIterValue* v, const Error& err) {
      if (err) {
        ADD_FAILURE() << err.Message();
        return false;
      }
      out[v->Num] = v->Res;
      return true;
    });
    return out;
  }
};

TEST_F(FetchDovecotTest, SameAnswersAsDovecot) {
  VESK_REQUIRE_PEER_FILE(corpus::kMessages, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(corpus::kImap, "dovecot-imapd");
  VESK_REQUIRE_PEER_FILE(corpus::kDoveadm, "dovecot-core");
  testsupport::localzone::ScopedZone utc("UTC");

  const auto messages = corpus::Messages();
  ASSERT_GT(messages.size(), 50u);
  const fs::path ourDir = dir / "vesk";
  fs::create_directories(ourDir);
  auto box = open(ourDir);
  ASSERT_TRUE(box);

  json ours = json::object();
  ours["commands"] = {{"fetch", kFetchItems}, {"seen", kSeenItems}};
  json& answers = ours["messages"] = json::object();
  std::vector<std::string> mids;  // by sequence number - 1
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& [base, message] = messages[i];
    auto rw = box->GetReaderWriterForNewMessage(ctx);
    ASSERT_TRUE(rw) << rw.error().Message();
    ASSERT_TRUE((*rw)->Write(message));
    (*rw)->SetFlags(kFlagSets[i % kFlagSets.size()]);
    // Dates an hour and some seconds apart, so that every field of INTERNALDATE varies.
    auto mid = box->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1700000000 + 3661 * int64_t(i)));
    ASSERT_TRUE((*rw)->Close());
    if (!mid) {
      answers["refused:" + base] = {{"source", base}, {"error", testsupport::testmail::Msg(mid.error())}};
      continue;
    }
    mids.push_back(*mid);
    answers[*mid] = {{"source", base}};
  }

  // Dovecot reads a copy of the files as delivered, modification times (its internal dates)
  // included.
  fs::create_directories(dir / "Maildir/new");
  fs::create_directories(dir / "Maildir/tmp");
  fs::copy(ourDir / "cur", dir / "Maildir/cur");
  for (const auto& e : fs::directory_iterator(ourDir / "cur")) {
    fs::last_write_time(dir / "Maildir/cur" / e.path().filename(), e.last_write_time());
  }

  for (const auto& [step, items] : {std::pair{"fetch", kFetchItems}, std::pair{"seen", kSeenItems}}) {
    const auto got = fetchAll(*box, items);
    ASSERT_EQ(got.size(), mids.size()) << step;
    for (const auto& [num, res] : got) answers[mids.at(num - 1)][step] = corpus::Latin(res);
  }

  // Every section Dovecot's BODYSTRUCTURE shows for a message, fetched from that message alone.
  int status = 0;
  const std::string listed = testsupport::testmail::RunCommand(
      "python3 " + testsupport::testmail::ShellQuote(corpus::CompareScript().string()) + " --sections " +
          testsupport::testmail::ShellQuote(dir.string()),
      &status);
  ASSERT_EQ(status, 0) << listed;
  const json itemLists = json::parse(listed);
  json& sections = ours["sections"] = json::object();
  for (size_t i = 0; i < mids.size(); ++i) {
    if (!itemLists.contains(mids[i])) continue;
    const std::string items = itemLists[mids[i]];
    std::map<uint64_t, std::string> got;
    auto it = box->GetFetchIter(ctx, std::to_string(i + 1), items, false);
    ASSERT_TRUE(it) << items << ": " << it.error().Message();
    (*it)([&](const types::FetchIterValue* v, const Error& err) {
      if (err) {
        ADD_FAILURE() << err.Message();
        return false;
      }
      got[v->Num] = v->Res;
      return true;
    });
    ASSERT_EQ(got.size(), 1u) << items;
    sections[mids[i]] = {{"items", items}, {"answer", corpus::Latin(got.begin()->second)}};
  }
  std::ofstream(dir / "ours.json") << ours.dump(1);

  const std::string out = testsupport::testmail::RunCommand("python3 " + testsupport::testmail::ShellQuote(corpus::CompareScript().string()) +
                                                   " --fetch " + testsupport::testmail::ShellQuote(dir.string()) + " 2>&1",
                                               &status);
  EXPECT_EQ(status, 0) << out;
  if (status == 0) std::cout << out;
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
