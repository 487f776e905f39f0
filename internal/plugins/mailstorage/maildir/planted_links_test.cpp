// Symbolic links planted in a mailbox, in place of a message file, a folder, the mailbox, a rule
// file, the archive marker or an index: no operation of the storage reads or writes the target.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/export_tree.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_db.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/mailbox_dirs.hpp"

namespace vesk::plugins::mailstorage::maildir {
namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
using testfixture::kRoot;

constexpr std::string_view kSecret = "outside the mailbox";

class PlantedLinksTest : public testfixture::FolderTest {
protected:
  void SetUp() override {
    FolderTest::SetUp();
    outside = dir / "outside";
    mailbox = dir / "mail" / "alice";
    inbox = mailbox / ".maildir";
    // A FIFO read or opened for reading without a writer would hang: the test then ends here.
    ::alarm(120);
    makeOutside();
    setFolders({{"Sent", "Sent"}, {"Trash", "Trash"}});
  }
  void TearDown() override {
    ::alarm(0);
    FolderTest::TearDown();
  }

  // The targets of the links: a file, a directory and a FIFO.
  void makeOutside() {
    fs::remove_all(outside);
    fs::create_directories(outside / "dir");
    write(outside / "secret", kSecret);
    fs::permissions(outside / "secret", fs::perms(0640));
    write(outside / "dir" / "inner", kSecret);
    ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
  }

  // Every entry below `root` with lstat's view: its type, mode and, for a regular file, bytes.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
      std::string what = fmt::format("{:o}", st.st_mode);
      if (S_ISREG(st.st_mode)) what += ":" + read(it->path());
      out[fs::relative(it->path(), root).string()] = what;
    }
    return out;
  }

  // Every operation of the storage on the mailbox, each allowed to fail; what they answered is
  // gathered in `seen`.
  void operate(mbox::folder* box) {
    std::unique_ptr<mbox::folder> reopened;
    if (box == nullptr) {
      auto got = mbox::GetInbox(ctx, kRoot, inbox.string(), "example.com");
      if (!got) {
        seen += got.error().Message() + "\n";
      } else {
        reopened = std::move(*got);
        box = reopened.get();
      }
    }
    if (box != nullptr) {
      (void)box->Repair(ctx);
      auto rw = box->GetReaderWriterForNewMessage(ctx);
      if (rw) {
        (void)(*rw)->Write(msgText("two"));
        if (auto mid = box->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1700000100)); !mid) {
          seen += mid.error().Message() + "\n";
        }
        (void)(*rw)->Close();
      }
      if (auto it = box->GetFetchIter(ctx, "1:*", "(FLAGS BODY[] RFC822.SIZE)", false); it) {
        (*it)([&](const types::FetchIterValue* v, const Error& err) {
          seen += (v != nullptr ? v->Res : err.Message()) + "\n";
          return true;
        });
      }
      if (auto it = box->GetStoreIter(ctx, "1:*", "+FLAGS", "(\\Flagged)", false, false); it) {
        (*it)([](const types::StoreIterValue*, const Error&) { return true; });
      }
      if (auto sent = box->GetFolder(ctx, "Sent"); sent) {
        (void)box->CopyTo(ctx, "1:*", 0, 0, 0, **sent, false);
        (void)(*sent)->Close(ctx);
      }
      if (auto work = box->GetFolder(ctx, "Work"); work) (void)(*work)->Close(ctx);
      if (auto listed = box->ListFolders(ctx); listed) {
        for (const auto& name : *listed) seen += name + "\n";
      }
      if (auto rules = box->GetParsedRules(ctx); rules) {
        for (const auto& r : *rules) seen += r.Name + "\n";
      }
      types::RuleStruct rule;
      rule.Name = "saved";
      (void)box->SaveRules(ctx, {rule});
    }
    for (const bool archived : {true, false, true}) (void)mbox::SetArchived(ctx, inbox.string(), archived);
    (void)mbox::GetArchived(ctx, inbox.string());
    (void)ExportWork(ctx, mailbox.string(), (dir / "export").string(), [](double) -> Status { return {}; });
  }

public:
  fs::path outside, mailbox, inbox;  // set once the test's directory is made

protected:
  std::string seen;
};

struct Plant {
  std::string_view what;
  // Planted only while no folder is open: an open folder keeps its directories' paths, so a
  // mailbox or INBOX directory swapped for a link under it is not noticed.
  bool closedOnly;
  // Puts the link in place; `msgFile` is the file of the message delivered before.
  std::function<void(const PlantedLinksTest*, const fs::path& msgFile)> plant;
};

void link(const fs::path& target, const fs::path& at) {
  fs::remove_all(at);
  fs::create_symlink(target, at);
}

TEST_F(PlantedLinksTest, NoOperationReadsOrWritesTheTarget) {
  const auto secret = [](const fs::path& at) {
    return [at](const PlantedLinksTest* t, const fs::path&) { link(t->outside / "secret", t->mailbox / at); };
  };
  const auto fifo = [](const fs::path& at) {
    return [at](const PlantedLinksTest* t, const fs::path&) { link(t->outside / "fifo", t->mailbox / at); };
  };
  const auto outDir = [](const fs::path& at) {
    return [at](const PlantedLinksTest* t, const fs::path&) { link(t->outside / "dir", t->mailbox / at); };
  };
  const std::string db(mbox::infoDBFileName);
  const std::vector<Plant> plants = {
      {"message file", false, [](const PlantedLinksTest* t, const fs::path& m) { link(t->outside / "secret", m); }},
      {"message file to a FIFO", false, [](const PlantedLinksTest* t, const fs::path& m) { link(t->outside / "fifo", m); }},
      {"unindexed message file", false, secret(".maildir/cur/1600000000.7-planted:2,S")},
      {"message file in new", false, secret(".maildir/new/1600000000.8-planted")},
      {"message file in a folder", false, secret(".maildir/.Trash/cur/1600000000.9-planted:2,")},
      {"folder", false, outDir(".maildir/.Work")},
      {"special folder", false, outDir(".maildir/.Sent")},
      {"cur of a folder", false, outDir(".maildir/.Trash/cur")},
      {"tmp of the INBOX", false, outDir(".maildir/tmp")},
      {"mailbox", true, [](const PlantedLinksTest* t, const fs::path&) { link(t->outside / "dir", t->mailbox); }},
      {"INBOX", true, outDir(".maildir")},
      {"rule file", false, secret("vesk_rules.json")},
      {"rule file to a FIFO", false, fifo("vesk_rules.json")},
      {"archive marker", false, secret(".maildir/archived.file")},
      {"archive marker to a FIFO", false, fifo(".maildir/archived.file")},
      {"archive marker to nothing", false,
       [](const PlantedLinksTest* t, const fs::path&) { link(t->outside / "made", t->inbox / "archived.file"); }},
      {"index database", true, secret(".maildir/" + db)},
      {"index database of a folder to a FIFO", true, fifo(".maildir/.Sent/" + db)},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    fs::remove_all(mailbox);
    fs::remove_all(dir / "export");
    makeOutside();
    seen.clear();
    auto box = mbox::GetInbox(ctx, kRoot, inbox.string(), "example.com");
    ASSERT_TRUE(box) << box.error().Message();
    const std::string mid = deliver(**box, msgText("one"), 1700000000);
    const fs::path msgFile = record(**box, mid).Params.at("path");
    // The index is closed, and its own files gone, before a link takes the database's place.
    if (p.closedOnly) {
      (*box)->Close(ctx);
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(inbox / (db + suffix));
    }
    const auto before = tree(outside);
    p.plant(this, msgFile);

    // Planted while the folder is open, then with the mailbox opened again.
    operate(p.closedOnly ? nullptr : box->get());
    (*box)->Close(ctx);
    operate(nullptr);

    EXPECT_EQ(tree(outside), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made")));
    EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
    // No link was turned into a file holding its target's bytes: not by COPY, delivery or export.
    for (const fs::path& root : {dir / "mail", dir / "export"}) {
      if (!fs::exists(root)) continue;
      for (const auto& [path, what] : tree(root)) EXPECT_EQ(what.find(kSecret), std::string::npos) << path;
    }
  }
}

// What the storage does in place of following: a link in cur is no message, a saved rule file
// replaces the link, and a folder or index that is a link is refused.
TEST_F(PlantedLinksTest, LinksAreSkippedReplacedOrRefused) {
  auto box = mbox::GetInbox(ctx, kRoot, inbox.string(), "example.com");
  ASSERT_TRUE(box) << box.error().Message();
  const std::string mid = deliver(**box, msgText("one"), 1700000000);
  const fs::path msgFile = record(**box, mid).Params.at("path");
  link(outside / "secret", msgFile);

  // The open folder has the row: reading the message is refused, and FETCH ends as for any
  // unreadable message.
  EXPECT_FALSE((*box)->GetMsgReaderWriter(ctx, record(**box, mid)));
  std::string answered;
  auto it = (*box)->GetFetchIter(ctx, "1:*", "BODY[]", false);
  ASSERT_TRUE(it);
  (*it)([&](const types::FetchIterValue* v, const Error& err) {
    answered += v != nullptr ? v->Res : trace::UnTrace(err).Message();
    return true;
  });
  EXPECT_EQ(answered, "fetch iter. msg error");
  (*box)->Close(ctx);

  // Opened again, the link is no file of the folder: its row goes, Repair passes it over.
  box = mbox::GetInbox(ctx, kRoot, inbox.string(), "example.com");
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_EQ((*box)->GetCurrentMsgCount(ctx), 0u);
  ASSERT_TRUE((*box)->Repair(ctx));
  EXPECT_EQ((*box)->GetCurrentMsgCount(ctx), 0u);
  // The link itself stays in cur (FETCH's \Seen may have renamed it).
  int links = 0;
  for (const auto& e : fs::directory_iterator(inbox / "cur")) links += fs::is_symlink(e.symlink_status());
  EXPECT_EQ(links, 1);

  // A rule file that is a link is refused on reading and replaced on saving.
  link(outside / "secret", mailbox / "vesk_rules.json");
  EXPECT_FALSE((*box)->GetParsedRules(ctx));
  types::RuleStruct rule;
  rule.Name = "r1";
  ASSERT_TRUE((*box)->SaveRules(ctx, {rule}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mailbox / "vesk_rules.json")));
  EXPECT_EQ((*box)->GetParsedRules(ctx), std::vector<types::RuleStruct>{rule});

  // A folder that is a link is neither opened nor listed.
  link(outside / "dir", inbox / ".Work");
  auto work = (*box)->GetFolder(ctx, "Work");
  ASSERT_FALSE(work);
  EXPECT_NE(work.error().Message().find("Too many levels of symbolic links"), std::string::npos)
      << work.error().Message();
  EXPECT_EQ((*box)->ListFolders(ctx), (std::vector<std::string>{"Sent", "Trash"}));
  (*box)->Close(ctx);

  // The archive marker as a link counts as the marker; removing it removes the link.
  link(outside / "made", inbox / "archived.file");
  EXPECT_EQ(mbox::GetArchived(ctx, inbox.string()), true);
  ASSERT_TRUE(mbox::SetArchived(ctx, inbox.string(), false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(inbox / "archived.file")));
  ASSERT_TRUE(mbox::SetArchived(ctx, inbox.string(), true));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(inbox / "archived.file")));

  // An index database that is a link is refused.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(inbox / (std::string(mbox::infoDBFileName) + suffix));
  link(outside / "secret", inbox / mbox::infoDBFileName);
  EXPECT_FALSE(mbox::GetInbox(ctx, kRoot, inbox.string(), "example.com"));
  EXPECT_EQ(read(outside / "secret"), kSecret);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir
