// The folder on real directory trees: opening and repair, the INBOX and subfolders, flags in file
// names, delivery, the counts read from "cur", recent messages, expunge and the rule file.
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/journal/journal.hpp"
#include "internal/plugins/mailstorage/imap/message12_test.hpp"
#include "internal/plugins/mailstorage/maildir/info/info.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using testfixture::kRoot;
using testfixture::Rows;
using Names = std::vector<std::string>;

// An empty subclass gives TEST_F a suite class local to this file; `dir` and `ctx`, used
// throughout, are inherited from the shared fixture.
class FolderTest : public testfixture::FolderTest {};

// The tree is half built beforehand: new holds two messages and a directory, cur holds one
// message, and tmp is missing. Opening has to supply tmp and move an entry only when it is a file
// whose name is still free in cur.
TEST_F(FolderTest, OpeningMakesTheTreeAndMovesNewIntoCur) {
  const fs::path f = dir / "box";
  fs::create_directories(f / "new" / "sub");
  write(f / "new" / "1700000000.1-a:2,S", msgText("a"));
  // The same name is put into cur below with other content, so a move that overwrote its target
  // would show in the content check at the end.
  write(f / "new" / "1600000000.1-c", "from new");
  fs::create_directories(f / "cur");
  write(f / "cur" / "1600000000.1-c", "already in cur");
  auto box = open(f, "a/b");
  // The slash comes back as "^", the spelling used in directory names. ListFolders turns it the
  // other way: a directory ".a^b" is listed as "a/b".
  EXPECT_EQ(box->GetName(ctx), "a^b");
  // The mask with perms::all (0777) leaves out the set-id and sticky bits, since a parent
  // directory can pass on its set-group-id bit.
  EXPECT_EQ(fs::status(f / "tmp").permissions() & fs::perms::all, fs::perms(0750));
  open(dir / "fresh");
  for (const auto sub : {"cur", "new", "tmp"}) {
    EXPECT_EQ(fs::status(dir / "fresh" / sub).permissions() & fs::perms::all, fs::perms(0750)) << sub;
  }
  EXPECT_TRUE(fs::exists(f / "vesk_info.sqlite3"));
  // A name already in cur keeps both files where they are; directories stay in new.
  EXPECT_EQ(names(f / "cur"), (Names{"1600000000.1-c", "1700000000.1-a:2,S"}));
  EXPECT_EQ(names(f / "new"), (Names{"1600000000.1-c", "sub"}));
  EXPECT_EQ(read(f / "cur" / "1600000000.1-c"), "already in cur");
}

// UIDs follow the byte order of the names, so 1600000000.5-y gets UID 1 although it is written
// second. The stored mid stops before ":2,", and the time is the number before the dot, which
// drops the ".5".
TEST_F(FolderTest, RepairIndexesCurInByteOrder) {
  // This name sorts between the two messages, so a directory taken for a message would show up as
  // the row with UID 2.
  fs::create_directories(dir / "cur" / "1650000000.1-dir");
  write(dir / "cur" / "1700000000.1-x:2,S", msgText("x"));
  write(dir / "cur" / "1600000000.5-y:2,", msgText("yy"));
  auto box = open();
  EXPECT_EQ(rows(box->Index(), "select uid, mid, time, size from info order by uid"),
            (Rows{{"1", "1600000000.5-y", "1600000000", std::to_string(msgText("yy").size())},
                  {"2", "1700000000.1-x", "1700000000", std::to_string(msgText("x").size())}}));
  // Two indexed messages leave a cached count of 2 and a next UID of 3, and the map pairs sequence
  // numbers 1 and 2 with their UIDs. Repair has to fill both tables along with the info rows.
  EXPECT_EQ(rows(box->Index(), "select msg_count, uid_next from num_uid_status_cache"), (Rows{{"2", "3"}}));
  EXPECT_EQ(rows(box->Index(), "select num, uid from num_uid_map order by num"), (Rows{{"1", "1"}, {"2", "2"}}));
}

// The row's time is parsed from the name up to its dot. "notes.txt" gives "notes", which is no
// number, and that one file makes the whole opening fail instead of being skipped.
TEST_F(FolderTest, RepairRefusesAFileWithoutADate) {
  fs::create_directories(dir / "cur");
  write(dir / "cur" / "notes.txt", "hello");
  auto box = NewFolder(ctx, dir.string(), "INBOX", "example.com");
  ASSERT_FALSE(box);
  EXPECT_NE(box.error().Message().find("parsing \"notes\": invalid syntax"), std::string::npos) << box.error().Message();
}

// A file found in cur without a row, at an opening or by Repair, is indexed with the size delivery
// stores: an LF-only message answers RFC822.SIZE in its CRLF form whichever way it came in. A row
// indexed before keeps its stored size.
TEST_F(FolderTest, FilesFoundWithoutARowGetTheSizeDeliveryStores) {
  // Only the line endings differ. Each text has five lines, so the CRLF form is five bytes longer
  // and a size taken straight from the LF file cannot match it.
  const std::string lf = "From: a@example.com\nSubject: lf only\n\nline one\nline two\n";
  const std::string crlf = "From: a@example.com\r\nSubject: lf only\r\n\r\nline one\r\nline two\r\n";
  const std::string answered = fmt::format("RFC822.SIZE {}", crlf.size());
  auto sizes = [&](folder& f) { return answers(f, "RFC822.SIZE"); };

  auto delivered = open(dir / "delivered");
  deliver(*delivered, lf, 1700000000);
  EXPECT_EQ(sizes(*delivered), Names{answered});

  const fs::path planted = dir / "planted";
  fs::create_directories(planted / "cur");
  write(planted / "cur" / "1700000000.1-open:2,S", lf);
  // The opening indexes the first file as UID 1. The three files below reach a folder that is
  // already open, so their rows come from AddInfo and Repair.
  auto box = open(planted);
  write(planted / "cur" / "1700000001.1-repair:2,", lf);
  write(planted / "cur" / "1700000002.1-crlf:2,", crlf);
  write(planted / "cur" / "1700000003.1-indexed:2,", lf);
  // Its row is made by hand with the LF size before Repair runs, so it holds UID 2, ahead of the
  // two files that Repair has yet to find. Repair must neither renumber the row nor correct its
  // size.
  ASSERT_TRUE(info::AddInfo(ctx, box->Index(), "1700000003.1-indexed", 1700000003, static_cast<int64_t>(lf.size())));
  ASSERT_TRUE(box->Repair(ctx));
  EXPECT_EQ(rows(box->Index(), "select mid, size from info order by uid"),
            (Rows{{"1700000000.1-open", std::to_string(crlf.size())},
                  {"1700000003.1-indexed", std::to_string(lf.size())},
                  {"1700000001.1-repair", std::to_string(crlf.size())},
                  {"1700000002.1-crlf", std::to_string(crlf.size())}}));
  // Without the reset, the assignment would open the tree a second time while the first folder
  // object still holds it.
  box.reset();
  box = open(planted);
  // The answers come in UID order, so the LF size of the row made by hand stands second. A new
  // opening leaves it alone just as Repair did.
  EXPECT_EQ(sizes(*box), (Names{answered, fmt::format("RFC822.SIZE {}", lf.size()), answered, answered}));
}

TEST_F(FolderTest, InboxOpensTheSpecialFolders) {
  // A configured name becomes a directory named "." plus its modified UTF-7 form. In "Entwürfe"
  // the letter U+00FC, as 16 bits cut into sixes (0, 15, 48), is written "&APw-", which gives
  // ".Entw&APw-rfe" below.
  setFolders({{"Archive", "Archive"}, {"Drafts", "Entwürfe"}, {"Junk", "Junk"}, {"Sent", "Sent"}, {"Trash", ""}});
  const fs::path inbox = dir / "alice" / ".maildir";
  auto box = GetInbox(ctx, kRoot, inbox.string(), "example.com");
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_TRUE((*box)->IsInbox());
  EXPECT_EQ((*box)->GetName(ctx), "INBOX");
  // The empty Trash name is the INBOX directory itself: nothing extra.
  EXPECT_EQ(names(inbox), (Names{".Archive", ".Entw&APw-rfe", ".Junk", ".Sent", "cur", "new", "tmp",
                                 "vesk_info.sqlite3", "vesk_info.sqlite3-shm", "vesk_info.sqlite3-wal"}));
  // The INBOX still holds its connection, hence SQLite's -shm and -wal files in the list above.
  // The subfolders must have been opened as folders, not just made as directories, so each needs
  // an index and a tmp of its own.
  for (const auto sub : {".Archive", ".Entw&APw-rfe", ".Junk", ".Sent"}) {
    EXPECT_TRUE(fs::exists(inbox / sub / "vesk_info.sqlite3")) << sub;
    EXPECT_TRUE(fs::is_directory(inbox / sub / "tmp")) << sub;
  }
  // The two views differ. GetSystemFolders gives the encoded directory names without their dot,
  // while GetIMAPDefaultFolders gives the settings back as they were set, with the umlaut.
  EXPECT_EQ((*box)->GetSystemFolders(ctx), (Names{"Archive", "Entw&APw-rfe", "Junk", "Sent"}));
  EXPECT_EQ((*box)->GetIMAPDefaultFolders(ctx),
            (std::map<std::string, std::string>{
                {"Archive", "Archive"}, {"Drafts", "Entwürfe"}, {"Junk", "Junk"}, {"Sent", "Sent"}, {"Trash", ""}}));
  // A subfolder inherits the settings root.
  auto sent = (*box)->GetFolder(ctx, "Sent");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ((*sent)->GetIMAPDefaultFolders(ctx), (*box)->GetIMAPDefaultFolders(ctx));
  // The shared settings do not make Sent a parent of system folders: that list stays empty for a
  // subfolder.
  EXPECT_EQ((*sent)->GetSystemFolders(ctx), Names{});
}

// Subfolders lie side by side on disk whatever their names suggest: "a.b" is the directory ".a.b"
// next to ".a", not inside it. Listing drops the leading dot, turns "^" into "/" and sorts by
// bytes, so "Sent" comes before "a".
TEST_F(FolderTest, SubfoldersBesideEachOther) {
  auto box = open();
  fs::create_directories(dir / ".Sent");
  fs::create_directories(dir / ".a^b");
  // A leading dot is not enough to be listed: the entry must be a directory.
  write(dir / ".x", "a file");
  EXPECT_EQ(box->ListFolders(ctx), (Names{"Sent", "a/b"}));

  ASSERT_TRUE(box->AddFolder(ctx, "a"));
  // GetFolder makes a folder that is missing. Nothing before this call created ".a.b", and the
  // checks below find it complete with its cur.
  auto ab = box->GetFolder(ctx, "a.b");
  ASSERT_TRUE(ab) << ab.error().Message();
  EXPECT_EQ((*ab)->GetName(ctx), "a.b");
  EXPECT_TRUE(fs::is_directory(dir / ".a.b" / "cur"));
  EXPECT_TRUE(fs::is_directory(dir / ".a" / "cur"));
  EXPECT_FALSE(fs::exists(dir / ".a" / ".b"));
  EXPECT_EQ(box->ListFolders(ctx), (Names{"Sent", "a", "a.b", "a/b"}));

  // Renaming moves that one directory; its subfolder keeps its name. An existing target is refused.
  ASSERT_TRUE(box->RenameFolder(ctx, "a", "c"));
  EXPECT_EQ(box->ListFolders(ctx), (Names{"Sent", "a.b", "a/b", "c"}));
  EXPECT_FALSE(box->RenameFolder(ctx, "c", "Sent"));
  // The refused rename must leave its source whole, so "c" can still be removed below.
  EXPECT_TRUE(fs::exists(dir / ".c" / "cur"));

  ASSERT_TRUE(box->RemoveFolder(ctx, "c"));
  // Removing a folder that does not exist counts as success, so a caller need not look first.
  ASSERT_TRUE(box->RemoveFolder(ctx, "never-there"));
  EXPECT_EQ(box->ListFolders(ctx), (Names{"Sent", "a.b", "a/b"}));
}

TEST_F(FolderTest, SubfolderNamesThatWouldLeaveTheFolderAreRefused) {
  auto box = open();
  const auto before = names(dir);
  // With the leading dot put in front, "." would become "..", the parent directory. A slash would
  // lead into another directory, and a NUL byte would end the path early in a system call. The
  // length 3 is needed because the constructor without it would stop at the NUL.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("/x"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(testing::Message() << "name " << testing::PrintToString(bad));
    EXPECT_FALSE(box->GetFolder(ctx, bad));
    EXPECT_FALSE(box->AddFolder(ctx, bad));
    EXPECT_FALSE(box->RemoveFolder(ctx, bad));
    EXPECT_FALSE(box->RenameFolder(ctx, bad, "ok"));
    // The target name is checked as well as the source, since a rename could otherwise move a
    // folder out of the tree.
    EXPECT_FALSE(box->RenameFolder(ctx, "ok", bad));
  }
  // A refusal has to come before any change on disk, so the listing must equal the one taken at
  // the start.
  EXPECT_EQ(names(dir), before);
  EXPECT_TRUE(fs::exists(dir / "cur"));
}

TEST_F(FolderTest, RemoveFolderFailureIsMailboxBusy) {
  auto box = open();
  ASSERT_TRUE(box->AddFolder(ctx, "Locked"));
  // Without write permission on the directory its entries cannot be unlinked, so the removal
  // fails.
  fs::permissions(dir / ".Locked", fs::perms(0500));
  // Root is not held back by the mode bits, so the failure could not be provoked. GTEST_SKIP
  // returns from the test here.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes anything";
  auto st = box->RemoveFolder(ctx, "Locked");
  // The mode is restored before the assertions because a failed ASSERT leaves the test at once,
  // and an ordinary user could then not delete the tree.
  fs::permissions(dir / ".Locked", fs::perms(0750));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), common::errors::ErrImapMailboxBusy);
}

// The flags of a message are the letters after ":2," in its file name, so changing them means a
// rename. A FlagChange holds the number of flags added or removed and then the names that result.
// The same `info` goes from call to call, so it has to stay up to date.
TEST_F(FolderTest, FlagChangesRenameTheFile) {
  auto box = open();
  const std::string mid = deliver(*box, msgText("m"), 1700000000);
  auto info = record(*box, mid);
  // Add: the signs are written sorted.
  ASSERT_TRUE(box->setMsgFlagNames(ctx, info, {"\\Seen"}));
  EXPECT_EQ(box->addFlagNamesToMsg(ctx, info, {"\\Flagged"}), (FlagChange{1, {"\\Flagged", "\\Seen"}}));
  EXPECT_EQ(names(dir / "cur"), Names{mid + ":2,FS"});
  // The change writes the new path into the caller's record. Later calls start from that path and
  // would look for a file that is gone if it still ended in the old signs.
  EXPECT_EQ(info.Params["path"], (dir / "cur" / (mid + ":2,FS")).string());
  // The stored spelling wins, and an unchanged set leaves the file alone.
  EXPECT_EQ(box->setMsgFlagNames(ctx, info, {"\\FLAGGED", "\\SEEN"}), (FlagChange{0, {"\\Flagged", "\\Seen"}}));
  // Matching ignores case and the blank name is dropped, so nothing is left to add and the count
  // is 0.
  EXPECT_EQ(box->addFlagNamesToMsg(ctx, info, {"\\seen", " "}), (FlagChange{0, {"\\Flagged", "\\Seen"}}));
  EXPECT_EQ(box->delFlagNamesFromMsg(ctx, info, {"\\Seen"}), (FlagChange{1, {"\\Flagged"}}));
  EXPECT_EQ(box->delFlagNamesFromMsg(ctx, info, {"\\Flagged"}), (FlagChange{1, {}}));
  // The suffix ":2," stays when the last flag goes.
  EXPECT_EQ(names(dir / "cur"), Names{mid + ":2,"});
  // A keyword takes the first free sign and keeps its first spelling.
  EXPECT_EQ(box->setMsgFlagNames(ctx, info, {"$Work", "\\Answered"}), (FlagChange{2, {"$Work", "\\Answered"}}));
  // The default signs are D, F, P, R, S and T, so the first free letter is A and goes to $Work; R
  // is \Answered. Starting from no flags, that makes two changes.
  EXPECT_EQ(names(dir / "cur"), Names{mid + ":2,AR"});
  EXPECT_EQ(box->addFlagNamesToMsg(ctx, info, {"$WORK"}), (FlagChange{0, {"$Work", "\\Answered"}}));
  // Two spellings of one flag in one replacement stand for it once: one sign, one name, one change.
  EXPECT_EQ(box->setMsgFlagNames(ctx, info, {"\\SEEN", "$work", "\\seen", "$Work"}),
            (FlagChange{2, {"$Work", "\\Seen"}}));
  // From AR to AS, \Answered goes and \Seen comes, which are the two changes. $Work is in both
  // sets and does not count.
  EXPECT_EQ(names(dir / "cur"), Names{mid + ":2,AS"});
  EXPECT_EQ(box->setMsgFlagNames(ctx, info, {"$Work", "\\Answered"}), (FlagChange{2, {"$Work", "\\Answered"}}));
  // Blank names never reach the flag table.
  EXPECT_EQ(box->ExistingFlags(ctx), (Names{"$Forwarded", "$Work", "\\Answered", "\\Deleted", "\\Draft", "\\Flagged",
                                            "\\Seen"}));
  // A record without a path.
  common::message::ImapMsgInfo none;
  // Flags are read from the path, so a record without one gets its own error rather than an empty
  // list that would look like a message without flags.
  auto got = box->getMsgFlagNames(ctx, none);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrEmptyMsgPath));
}

TEST_F(FolderTest, DeliveryStoresRowAndFileWithFlagsInTheirOrder) {
  auto box = open();
  // The 250 are nanoseconds. They enter the mid as a plain unpadded number, "1700000000.250-", so
  // the part after the dot is not a decimal fraction of a second.
  const auto date = common::timeutil::Time::FromUnix(1700000000, 250);
  const std::string text = msgText("body");
  const std::string mid = deliver(*box, text, date, {"\\Seen", "\\Answered", "$Urgent"});
  EXPECT_TRUE(mid.starts_with("1700000000.250-")) << mid;
  // The dash is followed by exactly 32 more characters, which complete the mid.
  EXPECT_EQ(mid.size(), std::string("1700000000.250-").size() + 32);
  // A later flag change sorts the signs, but delivery keeps the order it was given: S, R, then A,
  // the first free letter, for the new keyword $Urgent.
  EXPECT_EQ(names(dir / "cur"), Names{mid + ":2,SRA"});
  EXPECT_EQ(names(dir / "tmp"), Names{});
  // Both file times must be the delivery date, not the moment of writing. The nanosecond check
  // needs a file system that stores times that finely.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "cur" / (mid + ":2,SRA")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(read(dir / "cur" / (mid + ":2,SRA")), text);
  EXPECT_EQ(rows(box->Index(), "select uid, mid, time, size from info"),
            (Rows{{"1", mid, "1700000000", std::to_string(text.size())}}));
  // The next UID, the message count and the usage must all move together with the one new row.
  EXPECT_EQ(box->GetUidNext(ctx), 2u);
  EXPECT_EQ(box->GetCurrentMsgCount(ctx), 1u);
  EXPECT_EQ(box->GetUsage(ctx), static_cast<int64_t>(text.size()));
  auto t = box->GetMsgTime(ctx, record(*box, mid));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 1700000000);
  // The index keeps whole Unix seconds without a zone, so the time comes back with the local
  // offset that applied at that moment.
  EXPECT_EQ(t->OffsetSeconds(), common::timeutil::LocalOffsetAt(1700000000));
}

// Delivery stores the ENVELOPE, BODY and BODYSTRUCTURE texts in the index, and the folder answers
// them from there; a message indexed without them (a repaired tree) gets them on first request.
TEST_F(FolderTest, DeliveryStoresTheStructureTexts) {
  // ENVELOPE fields are known by their place: date, subject, from, sender, reply-to, to, cc, bcc,
  // in-reply-to, message-id. A field without a value must therefore still stand as NIL, as bcc and
  // in-reply-to do here.
  const std::string envelope =
      "(\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
      "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
      "((NIL NIL \"imap\" \"cac.washington.edu\")) "
      "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) "
      "NIL NIL \"<B27397-0100000@cac.washington.edu>\")";
  const std::string body = R"(("TEXT" "PLAIN" ("charset" "US-ASCII") NIL NIL "7bit" 3028 92))";
  // The long form is the short one with the four extension fields for MD5, disposition, language
  // and location, here all NIL.
  const std::string bodystructure = R"(("TEXT" "PLAIN" ("charset" "US-ASCII") NIL NIL "7bit" 3028 92 NIL NIL NIL NIL))";

  auto box = open();
  const std::string mid = deliver(*box, imap::testdata::Message12(), 837596665);
  // The tables are read before any accessor runs. After a request the rows could have been written
  // by that request, which would prove nothing about delivery.
  EXPECT_EQ(rows(box->Index(), "select info_id, data from envelope"), (Rows{{"1", envelope}}));
  EXPECT_EQ(rows(box->Index(), "select info_id, short, full from structure"), (Rows{{"1", body, bodystructure}}));
  auto st = box->GetMsgBodystructure(ctx, record(*box, mid));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Body, body);
  EXPECT_EQ(st->Bodystructure, bodystructure);
  auto env = box->GetMsgEnvelopeFields(ctx, record(*box, mid));
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, envelope);

  // A multipart message keeps both structure texts from its one reading.
  const std::string multi = deliver(*box,
      "From: a@example.com\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>two</p>\r\n"
      "--b--\r\n", 1700000000);
  auto ms = box->GetMsgBodystructure(ctx, record(*box, multi));
  ASSERT_TRUE(ms) << ms.error().Message();
  // The CRLF before a boundary belongs to the delimiter. "one" is therefore 3 octets with no line
  // end of its own, 0 lines, and "<p>two</p>" is 10 octets and 0 lines. A part that names no
  // encoding is reported as "7bit".
  EXPECT_EQ(ms->Body, R"((("text" "plain" NIL NIL NIL "7bit" 3 0)("text" "html" NIL NIL NIL "7bit" 10 0) "mixed"))");
  EXPECT_EQ(ms->Bodystructure,
            R"((("text" "plain" NIL NIL NIL "7bit" 3 0 NIL NIL NIL NIL)("text" "html" NIL NIL NIL "7bit" 10 0 NIL NIL NIL NIL))"
            R"( "mixed" ("boundary" "b") NIL NIL NIL))");

  // Texts missing from the index are built from the file and stored on the first request.
  rows(box->Index(), "delete from envelope");
  rows(box->Index(), "delete from structure");
  auto again = box->GetMsgEnvelopeFields(ctx, record(*box, mid));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, envelope);
  auto st2 = box->GetMsgBodystructure(ctx, record(*box, mid));
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(st2->Bodystructure, bodystructure);
  // The multipart message lost its texts too, but only info_id 1 has a row again: the texts are
  // rebuilt for the message asked for, not for the whole folder.
  EXPECT_EQ(rows(box->Index(), "select info_id, data from envelope"), (Rows{{"1", envelope}}));
  EXPECT_EQ(rows(box->Index(), "select info_id, full from structure"), (Rows{{"1", bodystructure}}));
}

TEST_F(FolderTest, DeliveryWithAnUnreadableHeaderLeavesNoRow) {
  auto box = open();
  // The delivery is done in its single steps, a writer in tmp and then AddMsg, so that both the
  // error and the file left behind can be examined.
  auto rw = box->GetReaderWriterForNewMessage(ctx);
  ASSERT_TRUE(rw);
  // A line that starts with a space continues the header line before it. As the very first line it
  // has nothing to continue, so the header cannot be parsed.
  ASSERT_TRUE((*rw)->Write(" folded first line\r\nSubject: x\r\n\r\nbody\r\n"));
  auto mid = box->AddMsg(ctx, **rw, common::timeutil::Time::FromUnix(1700000000));
  ASSERT_FALSE(mid);
  EXPECT_NE(mid.error().Message().find("malformed MIME header initial line"), std::string::npos) << mid.error().Message();
  EXPECT_EQ(rows(box->Index(), "select count(*) from info"), (Rows{{"0"}}));
  EXPECT_EQ(names(dir / "cur"), Names{});
  // The file stays in tmp for its owner, who destroys it.
  EXPECT_EQ(names(dir / "tmp"), Names{(*rw)->FileName()});
  ASSERT_TRUE((*rw)->Destroy());
  EXPECT_EQ(names(dir / "tmp"), Names{});
  // The UID it used is not given again: UIDs only grow.
  deliver(*box, msgText("ok"), 1700000000);
  // UID 1 went to the failed delivery, so the first message that is really stored gets UID 2.
  EXPECT_EQ(rows(box->Index(), "select uid from info"), (Rows{{"2"}}));
  expectSound(box->Index());
}

TEST_F(FolderTest, CountsReadCurAndNormaliseNames) {
  auto box = open();
  const std::string mid = deliver(*box, msgText("d"), 1500000000);
  // Files that reach cur by other means while the index holds rows get no row.
  fs::create_directories(dir / "cur" / "M0-dir:2,");
  for (const auto name : {"M1:2,S", "M2:2,", "M3:2", "M4", "M5:2,T,x", "M6:2,ST"}) write(dir / "cur" / name, "");
  // Unseen: the delivered message, M2, M3 (renamed to M3:2,) and M5 (renamed to M5:2,T).
  EXPECT_EQ(box->GetUnseenCount(ctx), 4u);
  // T is the sign of \Deleted. M5, once cut to ":2,T", and M6 carry it, which makes 2.
  EXPECT_EQ(box->GetDeletedCount(ctx), 2u);
  // M4 has no ":2" at all, so it is neither renamed nor counted as unseen. The directory keeps its
  // name and is not counted, although it looks like an unseen message.
  EXPECT_EQ(names(dir / "cur"), (Names{mid + ":2,", "M0-dir:2,", "M1:2,S", "M2:2,", "M3:2,", "M4", "M5:2,T", "M6:2,ST"}));
  EXPECT_EQ(rows(box->Index(), "select count(*) from info"), (Rows{{"1"}}));
  // Only indexed messages have sequence numbers.
  EXPECT_EQ(box->GetFirstUnseenNum(ctx), 1u);
  auto info = record(*box, mid);
  ASSERT_TRUE(box->addFlagNamesToMsg(ctx, info, {"\\Seen"}));
  // 0 means that no indexed message is unseen. M2, M3 and M5 are still unseen in cur but have no
  // number that could be returned.
  EXPECT_EQ(box->GetFirstUnseenNum(ctx), 0u);
  // An ended context stops the walk: 0 without error.
  auto ended = WithCancel(ctx);
  ended.second();
  EXPECT_EQ(box->GetUnseenCount(ended.first), 0u);
}

TEST_F(FolderTest, ExpungeAndFirstUnseenGiveSequenceNumbers) {
  auto box = open();
  // UIDs follow delivery; names begin with the internal date, so name order differs.
  const std::string a = deliver(*box, msgText("a"), 1700000300, {"\\Seen"});  // uid 1, 3rd by name
  const std::string b = deliver(*box, msgText("b"), 1700000100, {"\\Seen"});  // uid 2, 1st by name
  const std::string c = deliver(*box, msgText("c"), 1700000200);                // uid 3, 2nd by name
  const std::string d = deliver(*box, msgText("d"), 1700000050, {"\\Seen"});  // uid 4, 0th by name
  // Only c is unseen. Its UID 3 makes it number 3, while its place by name would give another
  // answer.
  EXPECT_EQ(box->GetFirstUnseenNum(ctx), 3u);
  auto ib = record(*box, b), ia = record(*box, a);
  ASSERT_TRUE(box->addFlagNamesToMsg(ctx, ib, {"\\Deleted"}));
  ASSERT_TRUE(box->addFlagNamesToMsg(ctx, ia, {"\\Deleted"}));
  // A directory whose name carries the sign T looks like a deleted message and must survive the
  // expunge.
  fs::create_directories(dir / "cur" / "1700000150.0-dir:2,T");
  // Both are numbers from before the removal, a being 1 and b being 2, in ascending order although
  // b comes first by name. Counting down as messages go would give 1 and 1.
  EXPECT_EQ(box->ExpungeReturnNums(ctx), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(names(dir / "cur"), (Names{d + ":2,S", "1700000150.0-dir:2,T", c + ":2,"}));
  EXPECT_EQ(rows(box->Index(), "select uid from info order by uid"), (Rows{{"3"}, {"4"}}));
  // The UIDs 3 and 4 stay, but the sequence numbers close up: c moves from 3 to 1 and d from 4 to
  // 2.
  EXPECT_EQ(box->GetFirstUnseenNum(ctx), 1u);
  EXPECT_EQ(rows(box->Index(), "select num, uid from num_uid_map order by num"), (Rows{{"1", "3"}, {"2", "4"}}));
  expectSound(box->Index());

  // With the context ended nothing is removed.
  auto id = record(*box, d);
  ASSERT_TRUE(box->addFlagNamesToMsg(ctx, id, {"\\Deleted"}));
  auto ended = WithCancel(ctx);
  ended.second();
  // An ended context is an error here, unlike in GetUnseenCount, which answers 0.
  EXPECT_FALSE(box->ExpungeReturnNums(ended.first));
  EXPECT_EQ(names(dir / "cur").size(), 3u);
  // d has been number 2 since the first expunge. The cancelled call must have left that number and
  // the \Deleted flag in place.
  EXPECT_EQ(box->ExpungeReturnNums(ctx), (std::vector<uint64_t>{2}));
}

TEST_F(FolderTest, RecentIsASetOfMessagesNewerThanTheOpening) {
  auto box = open();
  // The clock is read after the opening, so the folder's own opening time lies slightly earlier.
  // The dates below keep at least 5 seconds away from this value, so that a slow opening does not
  // change the outcome.
  const int64_t opened = common::timeutil::Time::Now().Unix();
  deliver(*box, msgText("old"), opened - 100);
  EXPECT_EQ(box->CheckRecent(ctx, false), 0u);
  deliver(*box, msgText("1"), opened + 5);
  EXPECT_EQ(box->CheckRecent(ctx, false), 1u);
  deliver(*box, msgText("2"), opened + 6);
  EXPECT_EQ(box->CheckRecent(ctx, false), 2u);
  // With true the call still returns the count and then empties the set, so the next call gives 0.
  EXPECT_EQ(box->CheckRecent(ctx, true), 2u);
  EXPECT_EQ(box->CheckRecent(ctx, false), 0u);
  deliver(*box, msgText("3"), opened - 5);
  // The new message is dated before the opening and does not count. The delivery brings messages 1
  // and 2 back into the set, since both are still newer than the opening.
  EXPECT_EQ(box->CheckRecent(ctx, false), 2u);
}

TEST_F(FolderTest, StoredMessagesAreNeverCreated) {
  auto box = open();
  const std::string mid = deliver(*box, msgText("m"), 1700000000, {"\\Seen"});
  auto info = record(*box, mid);
  auto rw = box->GetMsgReaderWriter(ctx, info);
  ASSERT_TRUE(rw) << rw.error().Message();
  EXPECT_EQ((*rw)->GetFlags(), Names{"\\Seen"});
  EXPECT_EQ((*rw)->ReadAll(), msgText("m"));
  // Moved away by another folder object: a failure, and nothing left behind in cur.
  fs::rename(info.Params["path"], dir / "moved");
  // The record still names the old path. Opening that path in a mode that creates files would put
  // an empty message into cur, which the last check rules out. Two of the accessors report an
  // error, while GetFetchImapMessage returns null.
  EXPECT_FALSE(box->GetMsgReaderWriter(ctx, info));
  EXPECT_FALSE(box->GetSearchImapMessage(ctx, info));
  EXPECT_EQ(box->GetFetchImapMessage(ctx, info), nullptr);
  EXPECT_EQ(names(dir / "cur"), Names{});
}

TEST_F(FolderTest, RuleFileBesideTheFolder) {
  setFolders({{"Sent", "Sent"}});
  const fs::path inbox = dir / "alice" / ".maildir";
  auto box = GetInbox(ctx, kRoot, inbox.string(), "example.com");
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_EQ((*box)->GetParsedRules(ctx), std::vector<types::RuleStruct>{});
  // The rule file lies in the parent of the folder's directory: "alice" for "alice/.maildir". With
  // no rules it holds an empty JSON array.
  EXPECT_EQ(read(dir / "alice" / "vesk_rules.json"), "[]");
  EXPECT_EQ(fs::status(dir / "alice" / "vesk_rules.json").permissions() & fs::perms::all, fs::perms(0640));

  types::RuleStruct rule;
  rule.Name = "r1";
  ASSERT_TRUE((*box)->SaveRules(ctx, {rule}));
  EXPECT_EQ((*box)->GetParsedRules(ctx), std::vector<types::RuleStruct>{rule});
  const std::string saved = read(dir / "alice" / "vesk_rules.json");
  EXPECT_TRUE(saved.starts_with("[\n\t{\n\t\t\"Name\": \"r1\",")) << saved;
  // The mode is checked again because saving must not loosen or tighten it.
  EXPECT_EQ(fs::status(dir / "alice" / "vesk_rules.json").permissions() & fs::perms::all, fs::perms(0640));

  // A subfolder's rule file is the one in the INBOX directory.
  auto sent = (*box)->GetFolder(ctx, "Sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)->GetParsedRules(ctx), std::vector<types::RuleStruct>{});
  EXPECT_EQ(read(inbox / "vesk_rules.json"), "[]");
  // A JSON null must read as an empty list, not as a failure.
  write(inbox / "vesk_rules.json", "null");
  EXPECT_EQ((*sent)->GetParsedRules(ctx), std::vector<types::RuleStruct>{});
}

TEST_F(FolderTest, MailboxLevelOperationsOnTheInboxOnly) {
  setFolders({{"Sent", "Sent"}});
  auto inbox = GetInbox(ctx, kRoot, dir.string(), "example.com");
  ASSERT_TRUE(inbox) << inbox.error().Message();
  auto sub = (*inbox)->GetSubscription(ctx);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ((*sub)->Subscribed(ctx), (Names{"INBOX", "", "", "", "Sent", ""}));
  // The first amount is the internal one, so 3 is what the Internal counter must return.
  ASSERT_TRUE((*inbox)->IncDailySentMsgCount(ctx, 3, 1));
  EXPECT_EQ((*inbox)->GetDailySentMsgCount(ctx, DailySentMsgCounter::Internal), 3);

  auto sent = (*inbox)->GetFolder(ctx, "Sent");
  ASSERT_TRUE(sent);
  // The cast to a pointer gives null when the object is of another type, so the assertion has to
  // come before the first use of `f`.
  auto* f = dynamic_cast<folder*>(sent->get());
  ASSERT_NE(f, nullptr);
  // All four calls are made on a subfolder before the loop body runs; each must fail with the same
  // prefix.
  for (const Error& err : {ErrorOf(f->GetSubscription(ctx)), ErrorOf(f->ResetDailySentMsgCount(ctx)),
                           ErrorOf(f->IncDailySentMsgCount(ctx, 1, 1)),
                           ErrorOf(f->GetDailySentMsgCount(ctx, DailySentMsgCounter::External))}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("not inbox")) << err.Message();
  }
  // The refusal must come before the subscription database is opened, or a stray file would be
  // left in the subfolder.
  EXPECT_FALSE(fs::exists(dir / ".Sent" / "vesk_subscription.sqlite3"));
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
