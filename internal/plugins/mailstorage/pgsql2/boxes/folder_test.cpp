/*
 * Runs an open folder against the PostgreSQL test database and checks both what its calls answer
 * and what they leave in the tables. A test opens INBOX for alice or bob through the fixture,
 * reaches other folders from it or by name, acts through the folder interface, and then reads the
 * rows back with plain SQL. Steps within a test build on the rows left by earlier ones, so their
 * order matters. Without a database every test returns at once and passes having checked nothing.
 */
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.hpp"

#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder_fixture_test.hpp"
#include "internal/testsupport/fakeplugins/folder.hpp"

namespace vesk::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace errors = common::errors;

// Opens folders through an INBOX object, as a session would, so the name rules are tested together
// with the choice of table set. The mailbox's own names are served from its own prefix, and a
// granted shared name from "sh_fol".
TEST_F(FolderTest, OpensFoldersByName) {
  if (!db) return;
  auto in = inbox();
  ASSERT_TRUE(in);
  struct Case {
    std::string name;
    std::string wantName;    // "" : the open fails with wantErr
    std::string wantPrefix;
    bool recovery = false;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"inbox", "INBOX", alicePrefix, false, ""},
      {"InBoX", "INBOX", alicePrefix, false, ""},
      {"Work", "Work", alicePrefix, false, ""},
      {"__RECOVERY__", "__RECOVERY__", alicePrefix, true, ""},
      {root + ".Sales", "", "", false, "mailbox does not exists"},  // alice has no grant
      {root + ".Nowhere", "", "", false, "mailbox does not exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = in->GetFolder(ctx, c.name);
    // An empty wantName marks a refused open. A shared folder that exists but is not granted, and
    // one that does not exist at all, must give the same error, so the answer does not tell the
    // user which it was.
    if (c.wantName.empty()) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(Is(f.error(), errors::ErrImapMailboxNameDoesNotExists)) << f.error().Message();
      EXPECT_EQ(Text(f.error()), c.wantErr);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
    // The prefix belongs to the storage's own MBox interface and not to ImapFolder, hence the
    // cast. Being a cast to a reference, it throws if the folder is of another type.
    auto& mbox = dynamic_cast<Folder&>(**f);
    EXPECT_EQ((*f)->GetName(ctx), c.wantName);
    EXPECT_EQ(mbox.Prefix(), c.wantPrefix);
    EXPECT_EQ((*f)->IsRecovery(ctx), c.recovery);
    EXPECT_FALSE((*f)->Shared(ctx));
    // Only the object the mailbox opening marks hands out subscriptions.
    auto sub = (*f)->GetSubscription(ctx);
    ASSERT_FALSE(sub);
    EXPECT_EQ(Text(sub.error()), "current folder is not inbox");
  }
  // Opening made the rows; the recovery folder's hidden.
  EXPECT_EQ(folders(alicePrefix), "INBOX/false Work/false __RECOVERY__/true");

  // With a grant (by group) the shared folder is opened from the shared-folder set.
  auto bobInbox = inbox(bob);
  // The fixture's directory puts bob in the group "sales", which was granted access to this
  // folder, while alice has no groups. That difference alone turns the refusal above into a
  // successful open.
  auto sales = bobInbox->GetFolder(ctx, root + ".Sales");
  ASSERT_TRUE(sales) << sales.error().Message();
  // The shared-folder set keeps the folder under its bare name, so the root prefix used to open it
  // is gone from GetName.
  EXPECT_EQ((*sales)->GetName(ctx), "Sales");
  EXPECT_EQ(dynamic_cast<Folder&>(**sales).Prefix(), "sh_fol");
  EXPECT_TRUE((*sales)->Shared(ctx));
}

// Covers a mailbox that loses its registration while a session still has it open. The folder holds
// no connection and the mailbox is tested per operation, so the old object must start failing too,
// not just new opens.
TEST_F(FolderTest, UnregisteredMailboxIsInvalid) {
  if (!db) return;
  auto in = inbox();
  ASSERT_TRUE(in);
  // Removes the registry row and nothing else. The mailbox's tables stay, so the failures below
  // come from the mailbox test and not from missing tables.
  exec("delete from mailboxes where email = 'alice@example.org'");
  auto again = newFolder(ctx, kRoot, "INBOX", alice, alicePrefix, kDomain, *pools);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errInvalidMailBox));
  EXPECT_EQ(Text(again.error()), "invalid mailbox");
  // Every operation with the mailbox test fails alike; those without it still answer.
  EXPECT_TRUE(Is(in->AddFolder(ctx, "X").error(), errInvalidMailBox));
  EXPECT_TRUE(Is(in->GetUidNext(ctx).error(), errInvalidMailBox));
  EXPECT_TRUE(Is(in->ListFolders(ctx).error(), errInvalidMailBox));
  EXPECT_TRUE(Is(in->ExpungeReturnNums(ctx).error(), errInvalidMailBox));
  EXPECT_TRUE(Is(in->GetSubscription(ctx).error(), errInvalidMailBox));
  EXPECT_TRUE(Is(in->GetFetchIter(ctx, "1", "FLAGS", false).error(), errInvalidMailBox));
  // The append tests the registry inside its own transaction.
  auto rw = common::helpers::NewBytesReaderWriter("Subject: x\r\n\r\nbody\r\n");
  rw->SetFlags({"$New"});
  EXPECT_TRUE(Is(in->AddMsg(ctx, *rw, common::timeutil::Time::FromUnix(1'700'000'000)).error(), errInvalidMailBox));
  EXPECT_EQ(in->GetName(ctx), "INBOX");
  EXPECT_TRUE(in->Close(ctx));
  // The tables are still readable, and the refused AddFolder has left no "X" row behind.
  EXPECT_EQ(folders(alicePrefix), "INBOX/false");
}

// Folder management on names under the shared root answers success but does nothing, for either
// side of a rename. The results alone therefore prove little, and the test compares both table
// sets before and after.
TEST_F(FolderTest, NamesUnderTheSharedRootChangeNothing) {
  if (!db) return;
  auto in = inbox(bob);
  ASSERT_TRUE(in);
  // Gives the last rename an existing source, so that an unchanged listing means the shared target
  // stopped it and not a missing folder.
  ASSERT_TRUE(in->AddFolder(ctx, "Mine"));
  const std::string shared = sharedState();
  const std::string own = folders(bobPrefix);
  EXPECT_TRUE(in->AddFolder(ctx, root + ".New"));
  EXPECT_TRUE(in->RemoveFolder(ctx, root + ".Sales"));
  EXPECT_TRUE(in->RenameFolder(ctx, root + ".Sales", "Stolen"));
  EXPECT_TRUE(in->RenameFolder(ctx, "Mine", root + ".Mine"));
  EXPECT_EQ(sharedState(), shared);
  EXPECT_EQ(folders(bobPrefix), own);
}

// From a shared folder every other name is the mailbox's own: nothing of the shared-folder set
// is created, removed or renamed without a grant.
TEST_F(FolderTest, FromASharedFolderOtherNamesAreTheMailboxs) {
  if (!db) return;
  auto in = inbox(bob);
  ASSERT_TRUE(in);
  auto salesOpened = in->GetFolder(ctx, root + ".Sales");
  ASSERT_TRUE(salesOpened) << salesOpened.error().Message();
  auto& sales = **salesOpened;
  const std::string shared = sharedState();

  // Opening creates the row in bob's own set, which is what the later removal of "Work" takes away
  // again.
  auto work = sales.GetFolder(ctx, "Work");
  ASSERT_TRUE(work) << work.error().Message();
  EXPECT_EQ(dynamic_cast<Folder&>(**work).Prefix(), bobPrefix);
  EXPECT_FALSE((*work)->Shared(ctx));
  EXPECT_TRUE(sales.AddFolder(ctx, "Projects"));
  EXPECT_TRUE(sales.RenameFolder(ctx, "Projects", "Plans"));
  EXPECT_TRUE(sales.RemoveFolder(ctx, "Work"));
  // "Sales" without the root is a name of bob's own mailbox, even though the open folder calls
  // itself "Sales". Bob has no such folder, and the shared one must survive.
  EXPECT_TRUE(sales.RemoveFolder(ctx, "Sales"));
  types::RuleStruct rule;
  rule.Name = "r1";
  // Rules saved through the shared folder must land in bob's own set. They are read back through
  // his INBOX object, and sharedState below also counts the shared rules table.
  ASSERT_TRUE(sales.SaveRules(ctx, {rule}));
  auto rules = in->GetParsedRules(ctx);
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 1U);
  EXPECT_EQ(rules->front().Name, "r1");

  EXPECT_EQ(sharedState(), shared);
  EXPECT_EQ(folders(bobPrefix), "INBOX/false Plans/false");
  // A name under the root still needs the grant.
  auto other = sales.GetFolder(ctx, root + ".Other");
  ASSERT_FALSE(other);
  EXPECT_EQ(Text(other.error()), "mailbox does not exists");
  auto listed = sales.ListFolders(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (Strings{"Plans", root + ".Sales"}));
}

TEST_F(FolderTest, ListsTheMailboxsVisibleFoldersThenTheSharedOnes) {
  if (!db) return;
  // The setting holds the name in plain UTF-8 while folder rows hold it in IMAP's modified UTF-7,
  // so the special folder is found only if the two forms are converted before they are compared.
  setDomain("Trash", "Корзина");
  setDomain("Sent", "Sent");
  auto in = inbox(bob);
  ASSERT_TRUE(in);
  // Added out of order to show that the listing sorts. The name equal to the shared root itself
  // must not turn up in it, and neither does INBOX.
  for (const std::string& name : Strings{"b", "a", root, ToImap4Utf7("Корзина"), "__RECOVERY__"}) {
    ASSERT_TRUE(in->AddFolder(ctx, name));
  }
  ASSERT_TRUE(in->AddFolder(ctx, "Hidden"));
  exec(fmt::format("update \"{}_folder\" set hide = true where name = 'Hidden'", bobPrefix));
  struct Case {
    std::string name;
    bool recoveryOn;
    bool recoveryShown;
    Strings want;
  };
  const std::string trash = ToImap4Utf7("Корзина");
  // The recovery folder is listed only when the domain setting is on and its row is not hidden.
  // The encoded trash name begins with "&", which sorts before "_" and letters. The shared name
  // begins with "&" too yet comes last, so the two groups are not sorted as one list.
  const std::vector<Case> cases = {
      {"recovery off, hidden", false, false, {trash, "a", "b", root + ".Sales"}},
      {"recovery off, shown", false, true, {trash, "a", "b", root + ".Sales"}},
      {"recovery on, hidden", true, false, {trash, "a", "b", root + ".Sales"}},
      {"recovery on, shown", true, true, {trash, "__RECOVERY__", "a", "b", root + ".Sales"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setDomainBool("RecoveryEnabled", c.recoveryOn);
    exec(fmt::format("update \"{}_folder\" set hide = {} where name = '__RECOVERY__'", bobPrefix,
                     c.recoveryShown ? "false" : "true"));
    auto listed = in->ListFolders(ctx);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(*listed, c.want);
    // INBOX first, then the special folders that are listed (Sent has no row).
    auto system = in->GetSystemFolders(ctx);
    ASSERT_TRUE(system) << system.error().Message();
    Strings want = {"INBOX", trash};
    if (c.recoveryOn && c.recoveryShown) want.push_back("__RECOVERY__");
    // Sorting from the second element keeps the check that INBOX comes first while leaving the
    // order of the other folders open.
    std::sort(system->begin() + 1, system->end());
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(*system, want);
  }
}

TEST_F(FolderTest, AppendStoresEveryItemAndTheFiguresFollow) {
  if (!db) return;
  auto in = inbox();
  ASSERT_TRUE(in);
  const auto date = common::timeutil::Time::FromUnix(1'700'000'000);
  append(*in, Message("Привет", "m1@example.org", "first text"), {"\\Seen", "$Work"}, date);
  append(*in,
         "Subject: two\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nalpha\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nYmV0YQ==\r\n--b--\r\n",
         {}, date);
  EXPECT_EQ(messages(alicePrefix, "INBOX"), "1:1:false:$Work \\Seen,2:2:false:");
  EXPECT_EQ(in->GetCurrentMsgCount(ctx), 2U);
  EXPECT_EQ(in->GetUidNext(ctx), 3U);
  // The first message was appended with \Seen, so the second is the one unseen message and also
  // the first unseen number.
  EXPECT_EQ(in->GetUnseenCount(ctx), 1U);
  EXPECT_EQ(in->GetFirstUnseenNum(ctx), 2U);
  auto flags = in->ExistingFlags(ctx);
  ASSERT_TRUE(flags);
  EXPECT_NE(std::find(flags->begin(), flags->end(), "$Work"), flags->end());
  common::message::ImapMsgInfo info;
  info.Uid = 1;
  EXPECT_EQ(in->GetMsgTime(ctx, info).value().Unix(), 1'700'000'000);
  auto env = in->GetMsgEnvelopeFields(ctx, info);
  ASSERT_TRUE(env) << env.error().Message();
  // The subject is sent as a literal whose length counts bytes: six Cyrillic letters of two UTF-8
  // bytes each give {12}. Sender and Reply-To are absent from the message and repeat From, as IMAP
  // requires.
  EXPECT_EQ(*env,
            "(\"Mon, 7 Feb 1994 21:52:25 -0800\" {12}\r\nПривет ((\"Ann\" NIL \"ann\" \"example.org\")) "
            "((\"Ann\" NIL \"ann\" \"example.org\")) ((\"Ann\" NIL \"ann\" \"example.org\")) "
            "((NIL NIL \"bob\" \"example.org\")) NIL NIL NIL \"<m1@example.org>\")");
  info.Uid = 2;
  auto st = in->GetMsgBodystructure(ctx, info);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->Body.starts_with("((\"text\" \"plain\"")) << st->Body;
  EXPECT_TRUE(st->Bodystructure.find("\"mixed\" (\"boundary\" \"b\")") != std::string::npos) << st->Bodystructure;
  // The header items and the text index of both parts.
  EXPECT_EQ(one(fmt::format("select string_agg(section::text || ' ' || name, ',' order by id) from \"{0}_message_header\" "
                            "where message_id = (select id from \"{0}_message\" where uid = 2)",
                            alicePrefix)),
            "{} Subject,{} MIME-Version,{} Content-Type,{1} Content-Type,{2} Content-Type,"
            "{2} Content-Transfer-Encoding");
  // The word stands in neither message as written, so a hit on UID 2 shows that the base64 part
  // was decoded before it was indexed.
  auto search = in->GetSearchIter(ctx, "BODY beta", true);
  ASSERT_TRUE(search) << search.error().Message();
  Strings found;
  (*search)([&](std::span<const uint64_t> batch, const Error& err) {
    EXPECT_FALSE(err) << err.Message();
    for (auto n : batch) found.push_back(std::to_string(n));
    return true;
  });
  EXPECT_EQ(found, Strings{"2"});
}

TEST_F(FolderTest, CheckRecentCountsEachNewMessageOnce) {
  if (!db) return;
  auto in = inbox();
  ASSERT_TRUE(in);
  // Dates the messages ahead of the clock, so they still count as newer than the previous check
  // however quickly the checks follow each other.
  const auto later = common::timeutil::Time::FromUnix(common::timeutil::Time::Now().Unix() + 100);
  EXPECT_EQ(in->CheckRecent(ctx, false), 0U);
  append(*in, Message("a", "a@x"), {}, later);
  EXPECT_EQ(in->CheckRecent(ctx, false), 1U);
  append(*in, Message("b", "b@x"), {}, later);
  // The first message is found again on the second change, and still counted once.
  EXPECT_EQ(in->CheckRecent(ctx, false), 2U);
  EXPECT_EQ(in->Recent(), (std::vector<uint64_t>{1, 2}));
  // Nothing has arrived since the last check: with keepRecent the figure stays at 2, without it
  // the figure drops to 0.
  EXPECT_EQ(in->CheckRecent(ctx, true), 2U);
  EXPECT_EQ(in->CheckRecent(ctx, false), 0U);
  // Older messages are never recent.
  append(*in, Message("c", "c@x"), {}, common::timeutil::Time::FromUnix(1'000'000'000));
  // The new arrival makes the folder look again. Messages 1 and 2 are still dated ahead and are
  // found once more, the old third one is not, giving 2 and not 3.
  EXPECT_EQ(in->CheckRecent(ctx, false), 2U);
}

TEST_F(FolderTest, CopyToHonoursSetQuotaAndDestination) {
  if (!db) return;
  setDomain("Trash", "Trash");
  auto in = inbox();
  ASSERT_TRUE(in);
  for (int i = 0; i < 3; ++i) append(*in, Message("m", fmt::format("m{}@x", i), std::string(3000, 'x')), {"\\Seen"});
  auto dst = open("Dest");
  auto trash = open("Trash");
  ASSERT_TRUE(dst && trash);

  sql::JournalCapture journal;
  // Neither set matches a message: there are three, with UIDs up to 3. Such a copy succeeds,
  // stores nothing and leaves a journal line.
  EXPECT_TRUE(in->CopyTo(ctx, "5", 0, 0, 0, *dst, false));
  EXPECT_TRUE(in->CopyTo(ctx, "9:12", 0, 0, 0, *dst, true));
  EXPECT_EQ(messages(alicePrefix, "Dest"), "");
  const Strings lines = journal.Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find("IMAP COPY. Condition list is empty. MAILBOX: alice@example.org "
                                         "SRC_FOLDER: INBOX, UID: false,  SET: 5") != std::string::npos;
                         }),
            lines.end());

  struct Case {
    std::string name;
    std::string set;
    bool uid;
    int64_t uQuota, usage, trashQuota;
    types::ImapFolder* to;
    bool quotaExceeded;
    std::string want;  // destination afterwards
  };
  // Each message is a little over 3000 bytes and the quota figures count in units of about a
  // kilobyte. Two messages add about 6 to 90 and fit into 100; three add about 9 to 95 and do not.
  // A quota of 0 means no limit. For the domain's trash folder the last figure applies: two
  // messages exceed 3, one fits. The cases run in order, since each expected listing includes what
  // earlier copies left.
  const std::vector<Case> cases = {
      {"within quota", "2:*", false, 100, 90, 0, dst.get(), false, "1:1:false:\\Seen,2:2:false:\\Seen"},
      {"over quota", "1:3", true, 100, 95, 0, dst.get(), true, "1:1:false:\\Seen,2:2:false:\\Seen"},
      {"no quota", "1", false, 0, 1000, 0, dst.get(), false, "1:1:false:\\Seen,2:2:false:\\Seen,3:3:false:\\Seen"},
      {"trash over its quota", "1:2", false, 100, 0, 3, trash.get(), true, ""},
      {"trash within its quota", "1", false, 100, 0, 3, trash.get(), false, "1:1:false:\\Seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = in->CopyTo(ctx, c.set, c.uQuota, c.usage, c.trashQuota, *c.to, c.uid);
    if (c.quotaExceeded) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), errors::ErrImapUserQuotaExceeded));
      EXPECT_EQ(Text(st.error()), "user quota exceeded");
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    // Also checked after a refusal: a copy over quota must store none of its messages, not the
    // part that would still have fitted.
    EXPECT_EQ(messages(alicePrefix, c.to->GetName(ctx)), c.want);
  }

  // A destination of another storage.
  testsupport::fakeplugins::Folder foreign(std::string(kDomain), "alice", nullptr);
  auto st = in->CopyTo(ctx, "1", 0, 0, 0, foreign, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrForeignDestination));
}

// STORE through the folder: the op and names are read first; a bad op fails at once.
TEST_F(FolderTest, StoreIterChangesFlags) {
  if (!db) return;
  auto in = inbox();
  ASSERT_TRUE(in);
  append(*in, Message("a", "a@x"));
  auto bad = in->GetStoreIter(ctx, "1", "*", "\\Seen", false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Text(bad.error()), "invalid op: *");
  // The double space between the names is deliberate input: it must not yield an empty flag.
  auto it = in->GetStoreIter(ctx, "1", "+", "\\Seen  \\Flagged", false, false);
  ASSERT_TRUE(it) << it.error().Message();
  Strings got;
  (*it)([&](const types::StoreIterValue* v, const Error& err) {
    EXPECT_FALSE(err) << err.Message();
    // The value is a pointer and may be null, so it is tested before use.
    if (v) got.push_back(v->Res);
    return true;
  });
  EXPECT_EQ(got.size(), 1U);
  EXPECT_EQ(messages(alicePrefix, "INBOX"), "1:1:false:\\Flagged \\Seen");
}

TEST_F(FolderTest, UsageOfTheRecoveryFolderIsZero) {
  if (!db) return;
  auto in = inbox();
  auto rec = open("__RECOVERY__");
  ASSERT_TRUE(in && rec);
  append(*in, Message("a", "a@x", std::string(500, 'y')));
  append(*rec, Message("a", "a@x", std::string(500, 'y')));
  EXPECT_GT(in->GetUsage(ctx).value(), 500);
  // Holds the same message as INBOX, whose usage is above the 500 bytes of the body, yet must
  // report zero.
  EXPECT_EQ(rec->GetUsage(ctx), 0);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::boxes
