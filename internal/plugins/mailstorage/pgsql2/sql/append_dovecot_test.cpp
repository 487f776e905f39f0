// One script of APPENDs with flags and EXPUNGEs, a folder emptied among them, run on a private
// Dovecot (testdata/append_expunge_dovecot.py) and on the append and expunge statements: after
// every step the UIDs, UIDNEXT, the counts, the first unseen message and the expunged messages
// must be the same.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/uids.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

namespace fs = std::filesystem;
namespace testmail = testsupport::testmail;

constexpr std::string_view kPrefix = "dddddddddddddddddddddddddddddddddddddddd";
const fs::path kImap = "/usr/lib/dovecot/imap";

struct Step {
  std::vector<std::string> flags;  // an append with these flags
  bool expunge = false;
};

// The script: a folder emptied first, then appends in every flag combination and letter case the
// figures depend on, an expunge that takes some, one that takes none, and one after more appends.
const std::vector<Step> kScript = {
    {{"\\Deleted"}},
    {{"\\Deleted", "\\Seen"}},
    {{}, true},
    {{"\\Seen"}},
    {{}},
    {{"\\seen", "\\DELETED"}},
    {{"\\Deleted"}},
    {{"$Work", "\\Flagged"}},
    {{}, true},
    {{"\\Seen", "$work"}},
    {{}, true},
    {{"\\Deleted"}},
    {{"\\Answered"}},
    {{}, true},
};

std::string messageText(size_t i) {
  return fmt::format("From: Ann <ann@example.org>\r\nSubject: step {0}\r\nMessage-ID: <{0}@example.org>\r\n\r\n"
                     "Body of step {0}.\r\n",
                     i);
}

class AppendDovecotTest : public StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    if (!mainPool) return;
    exec(fmt::format("insert into mailboxes(email, domain, prefix) values ('d@example.org', 'example.org', '{}')",
                     kPrefix));
    migrate::migratedState().DeleteMigrated(kPrefix);
    auto st = migrate::MboxMigrate(ctx, *mainPool, kPrefix);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(CreateDefaultFlags(ctx, *pools, kDomain, kPrefix));
  }
  void TearDown() override {
    if (mainPool) migrate::migratedState().DeleteMigrated(kPrefix);
  }

  // The script on our statements in `folder`; each step as the Dovecot script prints it.
  types::Json ours(const std::string& folder, bool bgDelete) {
    EXPECT_TRUE(AddFolder(ctx, *pools, kDomain, kPrefix, folder, false));
    types::Json out = types::Json::array();
    for (size_t i = 0; i < kScript.size(); ++i) {
      types::Json step = types::Json::object();
      if (kScript[i].expunge) {
        auto gone = ExpungeFolder(ctx, *pools, kDomain, kPrefix, folder, bgDelete);
        EXPECT_TRUE(gone) << gone.error().Message();
        auto nums = gone ? gone->nums : std::vector<uint64_t>{};
        std::ranges::sort(nums);
        step["expunged"] = nums;
      } else {
        AddMsgInput m;
        m.folderName = folder;
        m.dateTs = 1'700'000'000;
        m.body = messageText(i);
        m.size = static_cast<int64_t>(m.body.size());
        m.flags = kScript[i].flags;
        m.envelope = "(NIL)";
        auto id = AddMsg(ctx, *pools, kDomain, kPrefix, m);
        EXPECT_TRUE(id) << id.error().Message();
        step["uid"] = std::stoll(one(fmt::format("select uid from \"{}_message\" where id = {}", kPrefix, id.value_or(0))));
      }
      // The live messages in number order; their numbers must run 1..n.
      const std::string live = fmt::format(
          "from \"{0}_message\" m join \"{0}_folder\" f on f.id = m.folder_id where f.name = '{1}' and not m.deleted",
          kPrefix, folder);
      EXPECT_EQ(one("select coalesce(string_agg(num::text, ',' order by num), '') " + live),
                one("select coalesce(string_agg(g::text, ','), '') from generate_series(1, (select count(*) " + live +
                    ")) g"));
      std::vector<int64_t> uids;
      const std::string list = one("select coalesce(string_agg(uid::text, ',' order by num), '') " + live);
      for (size_t at = 0; !list.empty() && at != std::string::npos;) {
        const size_t comma = list.find(',', at);
        uids.push_back(std::stoll(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        at = comma == std::string::npos ? comma : comma + 1;
      }
      step["uids"] = uids;
      step["uidnext"] = GetUidNext(ctx, *pools, kDomain, kPrefix, folder).value_or(0);
      step["messages"] = GetMsgCount(ctx, *pools, kDomain, kPrefix, folder).value_or(0);
      step["unseen"] = GetUnseenCount(ctx, *pools, kDomain, kPrefix, folder).value_or(0);
      step["first_unseen"] = GetFirstUnseenNum(ctx, *pools, kDomain, kPrefix, folder).value_or(0);
      out.push_back(std::move(step));
    }
    return out;
  }

  // The script on a private Dovecot's INBOX.
  types::Json theirs() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vesk-append-dovecot-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    types::Json script = types::Json::array();
    for (size_t i = 0; i < kScript.size(); ++i) {
      if (kScript[i].expunge) script.push_back({{"expunge", true}});
      else script.push_back({{"append", messageText(i)}, {"flags", kScript[i].flags}});
    }
    std::ofstream(dir / "script.json") << script.dump();
    int status = 0;
    const std::string out = testmail::RunCommand(
        "python3 " +
            testmail::ShellQuote(
                testmail::SourcePath("internal/plugins/mailstorage/pgsql2/testdata/append_expunge_dovecot.py").string()) +
            " " + testmail::ShellQuote((dir / "script.json").string()) + " " +
            testmail::ShellQuote((dir / "root").string()),
        &status);
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? types::Json::parse(out) : types::Json::array();
  }
};

TEST_F(AppendDovecotTest, AppendsAndExpungesAnswerAsDovecotDoes) {
  if (!mainPool) return;
  VESK_REQUIRE_PEER_FILE(kImap, "dovecot-imapd");
  const types::Json want = theirs();
  ASSERT_EQ(want.size(), kScript.size());
  // Both expunge modes: rows removed, and rows marked for the background deletion.
  for (auto [folder, bg] : {std::pair{"INBOX", false}, std::pair{"Marked", true}}) {
    SCOPED_TRACE(folder);
    const types::Json got = ours(folder, bg);
    for (size_t i = 0; i < kScript.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << "step " << i + 1;
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
