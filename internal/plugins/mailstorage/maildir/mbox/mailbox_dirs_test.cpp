/*
 * Checks path building, counting and the archive marker against real directories in a temporary
 * tree, with the settings served from an in-memory store. The fixture makes that store active for
 * each test, and configure writes a domain's two settings into it. Errors are compared by prefix
 * or by a contained phrase, which leaves the rest of the traced text open.
 */
#include "internal/plugins/mailstorage/maildir/mbox/mailbox_dirs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/maildir/mbox/fixture_test.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;

constexpr std::string_view kRoot = "plugins|2|maildirStorage";

class MailboxDirsTest : public testfixture::TempDirTest {
protected:
  // Keys take the form "plugins|2|maildirStorage|example.com|MailDirRoot". The temporary directory
  // serves as the mail root of every configured domain.
  void configure(std::string_view domain, std::string_view inboxFormat) {
    ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|{}|MailDirRoot", kRoot, domain), dir.string()));
    ASSERT_TRUE(store->SetString(ctx, fmt::format("{}|{}|MaildirInboxPath", kRoot, domain), inboxFormat));
  }

  // Must stay declared before active, which is initialised from it.
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
};

TEST_F(MailboxDirsTest, InboxPathPutsDomainAndLocalPartInLiterally) {
  struct Case {
    std::string_view format, local, want;
  };
  // The second case has verbs inside the local part, and the third has "%d" and "%%" in the
  // format; all of them must come through as plain text.
  const Case cases[] = {
      {"%s/%s/.maildir", "alice", "/r/example.com/alice/.maildir"},
      {"%s/%s/.maildir", "a%sb%d", "/r/example.com/a%sb%d/.maildir"},
      {"mail/%d%%/%s/x/%s", "bob", "/r/mail/%d%%/example.com/x/bob"},
  };
  for (const auto& c : cases) EXPECT_EQ(InboxPath("/r", c.format, "example.com", c.local), c.want) << c.format;
  for (const std::string_view bad : {"", "%s/.maildir", "%s/%s/%s", "%d/%d"}) {
    auto got = InboxPath("/r", bad, "example.com", "alice");
    ASSERT_FALSE(got) << bad;
    // The expected text is 31 characters long: 20 for the fixed words with their trailing space
    // and 11 for the domain.
    EXPECT_EQ(got.error().Message().substr(0, 31), "unknown mail domain example.com") << bad;
  }
}

TEST_F(MailboxDirsTest, CountsActiveAndArchivedMailboxes) {
  configure("example.com", "%s/%s/.maildir");
  const fs::path domainDir = dir / "example.com";
  fs::create_directories(domainDir / "alice" / ".maildir");
  fs::create_directories(domainDir / "bob" / ".maildir");
  // carol has no INBOX directory and still counts as active, so with bob the active count is 2;
  // alice alone is archived, and notes.txt is no directory.
  fs::create_directories(domainDir / "carol");
  std::ofstream(domainDir / "notes.txt") << "not a mailbox";
  std::ofstream(domainDir / "alice" / ".maildir" / "archived.file");
  EXPECT_EQ(MboxCount(ctx, kRoot, "example.com"), (MboxCounts{.count = 2, .archived = 1}));

  auto missing = MboxCount(ctx, kRoot, "other.org");  // no MailDirRoot: "" joined with the domain
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("open other.org: No such file or directory"), std::string::npos)
      << missing.error().Message();

  configure("unconfigured.org", "");
  // The format is tested only when a mailbox is found, so one directory is needed to reach the
  // error.
  fs::create_directories(dir / "unconfigured.org" / "dave");
  auto unconfigured = MboxCount(ctx, kRoot, "unconfigured.org");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().Message().substr(0, 36), "unknown mail domain unconfigured.org");

  // From here settings reads fail, and the count must report that error rather than go on with an
  // empty root.
  store->SetFault([](std::string_view, std::string_view) { return NewError("store down"); });
  auto down = MboxCount(ctx, kRoot, "example.com");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message().substr(0, 10), "store down");
}

TEST_F(MailboxDirsTest, ArchiveMarkerIsSetAndRemovedOnce) {
  const std::string inbox = (dir / ".maildir").string();
  EXPECT_EQ(GetArchived(ctx, inbox), false);  // no such directory
  // The missing directory reads as not archived, so the call goes on to create the marker, and
  // that is what fails.
  auto noDir = SetArchived(ctx, inbox, true);
  ASSERT_FALSE(noDir);
  EXPECT_NE(noDir.error().Message().find("No such file or directory"), std::string::npos);

  fs::create_directories(inbox);
  const fs::path marker = fs::path(inbox) / "archived.file";
  ASSERT_TRUE(SetArchived(ctx, inbox, true));
  ASSERT_TRUE(fs::exists(marker));
  // Four bytes of content reveal whether the repeated call truncates or recreates the marker: the
  // size would drop to 0.
  std::ofstream(marker) << "kept";
  ASSERT_TRUE(SetArchived(ctx, inbox, true));  // already archived: untouched
  EXPECT_EQ(fs::file_size(marker), 4u);
  EXPECT_EQ(GetArchived(ctx, inbox), true);
  ASSERT_TRUE(SetArchived(ctx, inbox, false));
  EXPECT_FALSE(fs::exists(marker));
  // Removing an absent marker must succeed without reaching unlink, which would report a missing
  // file.
  ASSERT_TRUE(SetArchived(ctx, inbox, false));
  EXPECT_EQ(GetArchived(ctx, inbox), false);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
