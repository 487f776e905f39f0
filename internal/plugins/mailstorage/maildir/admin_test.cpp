// Mailbox administration, daily counters and domain rule files over real domain trees.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::maildir {
namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using Strings = std::vector<std::string>;

constexpr std::string_view kDomain = "example.com";

// The message without its trace, or "" for no error. Tests compare exact texts with it and check
// separately whether an error was traced.
std::string Text(const Error& err) { return err ? trace::UnTrace(err).Message() : ""; }

// Brings a Result of whatever value type, or a Status, down to a plain Error that is empty on
// success, so calls with different return types fit into one table.
template <typename R>
Error Err(const R& r) {
  return r ? Error() : r.error();
}

// A file that cannot be opened reads as "", so a test that expects an empty file has to check
// separately that it exists.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Makes the missing parent directories and replaces a file that is already there.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every entry below `top` with what it is: directories, files with size and content, links with
// their target. Links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = fs::relative(e.path(), top).string();
    // Asked before is_directory, which follows links and would report a link to a directory as
    // "dir".
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      // Small files by content, the others (indexes) by a digest, so that a difference stays legible.
      const std::string data = readFile(e.path());
      // The size is recorded in both forms; the 64-byte limit decides between the content itself
      // and its hash.
      out[rel] = "file " + std::to_string(data.size()) + " " +
                 (data.size() <= 64 ? data : std::to_string(std::hash<std::string>{}(data)));
    }
  }
  return out;
}

// Permission bits together with the set-id and sticky bits, without the file type. A failed stat
// is reported and gives 0, because st starts zeroed.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The smallest message with a header and a body: the empty line between the two CRLF pairs
// separates them.
std::string message(std::string_view subject) {
  return "Subject: " + std::string(subject) + "\r\n\r\nbody\r\n";
}

// A configured domain whose MailDirRoot lies two levels below the test's own directory, so that
// even a path that escaped the root would stay inside what the tests compare.
class MaildirAdminTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Fixes the mask so that the modes tested below do not depend on who runs the tests: 0640 and
    // 0750 lose no bits to 022. TearDown puts the old mask back, since it belongs to the whole
    // process.
    oldMask = ::umask(022);
    // The process id and a random number keep test processes that run side by side out of each
    // other's trees.
    dir = fs::temp_directory_path() /
          ("vesk-maildir-admin-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
    root = dir / "srv" / "mail";
    // A directory is made for kDomain alone. Another domain given to configure has settings but no
    // directory, and two tests depend on that.
    fs::create_directories(domainDir());
    configure(kDomain);
  }
  void TearDown() override {
    fs::remove_all(dir);
    ::umask(oldMask);
  }

  // Starts from the storage's empty settings and changes just the root and the special folders, so
  // the remaining fields keep what the storage itself puts there.
  void configure(std::string_view domain) {
    auto p = std::any_cast<MaildirParams>(*storage.GetEmptySettings(ctx));
    p.MailDirRoot = root.string();
    p.IMAPDefaultFolders = {
        {"Archive", "Archive"}, {"Drafts", "Drafts"}, {"Junk", "Junk"}, {"Sent", "Sent"}, {"Trash", "Trash"}};
    ASSERT_TRUE(storage.SetSettings(ctx, domain, p));
  }

  fs::path domainDir(std::string_view domain = kDomain) const { return root / domain; }
  // The layout the storage is expected to use. Files are planted and looked up through this path,
  // so a changed INBOX path setting would need a change here too.
  fs::path inbox(std::string_view local) const { return domainDir() / local / ".maildir"; }

  void mkdirs(std::initializer_list<std::string_view> names) {
    for (const auto name : names) fs::create_directories(domainDir() / name);
  }

  // Keeps the order of the page, so comparing the result tests the sorting as well.
  Strings emails(const Page<types::Mbox>& page) {
    Strings out;
    for (const auto& m : page.first) out.push_back(m.Email);
    return out;
  }

  mode_t oldMask = 0;
  fs::path dir;
  fs::path root;
  const Context ctx = Context::Background();
  // Declared before active, which is initialized from it.
  std::shared_ptr<Store> store = std::make_shared<Store>();
  ScopedActive active{store};
  maildirStorage storage;
  // The tests call the operations through the interface and turn to `storage` for the settings
  // methods.
  Plugin& plugin = storage;
};

TEST_F(MaildirAdminTest, ListingSearchesTheLowerCasedTextInAddressesAsTheyAre) {
  // Upper-case letters sort before lower-case ones in byte order, so "Alice" leads the expected
  // lists although "bob" is made first.
  mkdirs({"bob", "Alice", "carol"});
  writeFile(domainDir() / "notes.txt", "not a mailbox");
  fs::create_symlink(dir, domainDir() / "linked");  // a link is no mailbox

  struct Case {
    std::string search;
    Strings want;
  };
  // "b@EXAMPLE" matches across the "@", and "example.com" matches each mailbox of the domain,
  // because the search runs over full addresses and not over local parts.
  const Case cases[] = {
      {"", {"Alice@example.com", "bob@example.com", "carol@example.com"}},
      {"ALI", {}},  // "ali" is not in "Alice@..."
      {"CAR", {"carol@example.com"}},
      {"b@EXAMPLE", {"bob@example.com"}},
      {"example.com", {"Alice@example.com", "bob@example.com", "carol@example.com"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    // The third argument plays no part in the result, and page 0 of size 0 switches paging off.
    auto r = plugin.GetMailboxes(ctx, kDomain, "ignored", {.Search = c.search, .PageNum = 0, .PageSize = 0});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(emails(*r), c.want) << c.search;
    EXPECT_EQ(r->second, static_cast<int64_t>(c.want.size())) << c.search;
  }
  auto r = plugin.GetMailboxes(ctx, kDomain, "", {});
  ASSERT_TRUE(r);
  // Compares the whole entry, which pins that a listing leaves Prefix and MultistorageAccessKey
  // empty.
  EXPECT_EQ(r->first.front(), (types::Mbox{.Email = "Alice@example.com", .Prefix = "", .Archived = false,
                                           .MultistorageAccessKey = ""}));

  // A configured domain without a directory cannot be listed.
  configure("empty.org");
  // The settings are found, so the failure comes from opening the domain's directory, and its path
  // appears in the message.
  auto missing = plugin.GetMailboxes(ctx, "empty.org", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Text(missing.error()), "open " + (root / "empty.org").string() + ": No such file or directory");
}

TEST_F(MaildirAdminTest, PagesByCeiling) {
  mkdirs({"m1", "m2", "m3", "m4", "m5"});
  struct Case {
    std::string search;
    int64_t num, size;
    Strings want;
    int64_t total;
  };
  const Strings all = {"m1@example.com", "m2@example.com", "m3@example.com", "m4@example.com", "m5@example.com"};
  // Five mailboxes at two a page make three pages, the last with one entry. Page LLONG_MAX of size
  // 2 begins at 5, as its number is far above 5 / 2 = 2. Size LLONG_MAX gives 5 / LLONG_MAX = 0:
  // page 2 is past the end because 1 > 0, and page 1 ends at 0 + min(LLONG_MAX, 5) = 5.
  const Case cases[] = {
      {"", 1, 2, {"m1@example.com", "m2@example.com"}, 5},
      {"", 3, 2, {"m5@example.com"}, 5},
      {"", 4, 2, {}, 5},
      {"", 2, 3, {"m4@example.com", "m5@example.com"}, 5},
      {"", 1, 5, all, 5},
      {"", 0, 2, all, 5},
      {"", -1, 2, all, 5},
      {"", 2, 0, all, 5},
      {"", 2, -3, all, 5},
      {"", LLONG_MAX, 2, {}, 5},
      {"", 2, LLONG_MAX, {}, 5},
      {"", 1, LLONG_MAX, all, 5},
      {"M3", 1, 2, {"m3@example.com"}, 1},
      {"M3", 2, 2, {}, 1},
      {"zzz", 1, 2, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = plugin.GetMailboxes(ctx, kDomain, "", {.Search = c.search, .PageNum = c.num, .PageSize = c.size});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(emails(*r), c.want) << c.search << " page " << c.num << " size " << c.size;
    // The total is the number of matches and not of entries shown, so it stays 5 even on a page
    // past the end.
    EXPECT_EQ(r->second, c.total) << c.search << " page " << c.num << " size " << c.size;
  }
}

TEST_F(MaildirAdminTest, ArchiveMarkerStates) {
  for (const auto name : {"alice", "bob", "Dave"}) fs::create_directories(inbox(name));
  mkdirs({"carol"});  // no INBOX directory
  // The marker is written by hand, because SetMailboxArchived lower-cases the address and would
  // look for "dave".
  writeFile(inbox("Dave") / "archived.file", "");

  // The blanks and capitals are normalized away, so the marker lands in the directory "alice".
  ASSERT_TRUE(plugin.SetMailboxArchived(ctx, kDomain, " Alice@Example.COM ", true));
  EXPECT_TRUE(fs::is_regular_file(inbox("alice") / "archived.file"));
  ASSERT_TRUE(plugin.SetMailboxArchived(ctx, kDomain, "alice@example.com", true));  // already so

  struct Case {
    std::string address;
    bool archived;
  };
  // A mailbox without an INBOX directory and one that does not exist at all both read as not
  // archived, and neither is an error.
  for (const auto& c : {Case{"alice@example.com", true}, Case{"ALICE@example.com", true},
                        Case{"bob@example.com", false}, Case{"carol@example.com", false},
                        Case{"nobody@example.com", false}}) {
    EXPECT_EQ(plugin.IsMailboxArchived(ctx, kDomain, c.address), c.archived) << c.address;
  }

  // The listing looks into each listed directory, whatever the case of its name.
  auto page = plugin.GetMailboxes(ctx, kDomain, "", {});
  ASSERT_TRUE(page);
  std::map<std::string, bool> states;
  for (const auto& m : page->first) states[m.Email] = m.Archived;
  EXPECT_EQ(states, (std::map<std::string, bool>{{"Dave@example.com", true},
                                                  {"alice@example.com", true},
                                                  {"bob@example.com", false},
                                                  {"carol@example.com", false}}));
  // alice and Dave carry the marker; bob and carol do not, and carol counts as active even without
  // an INBOX.
  EXPECT_EQ(plugin.GetMboxCount(ctx, kDomain), (MboxCount{.Active = 2, .Archived = 2}));

  ASSERT_TRUE(plugin.SetMailboxArchived(ctx, kDomain, "alice@example.com", false));
  // Taking away a marker that is already gone succeeds, just as setting it twice did.
  ASSERT_TRUE(plugin.SetMailboxArchived(ctx, kDomain, "alice@example.com", false));
  EXPECT_FALSE(fs::exists(inbox("alice") / "archived.file"));
  EXPECT_EQ(plugin.IsMailboxArchived(ctx, kDomain, "alice@example.com"), false);
  // alice has moved to the active side and Dave is still archived: 3 and 1.
  EXPECT_EQ(plugin.GetMboxCount(ctx, kDomain), (MboxCount{.Active = 3, .Archived = 1}));

  // Marking a mailbox without an INBOX directory fails and makes nothing.
  auto carol = plugin.SetMailboxArchived(ctx, kDomain, "carol@example.com", true);
  // Unlike reading the marker, setting it needs the INBOX directory to exist.
  ASSERT_FALSE(carol);
  EXPECT_TRUE(trace::IsTracedError(carol.error()));
  EXPECT_FALSE(fs::exists(domainDir() / "carol" / ".maildir"));
}

TEST_F(MaildirAdminTest, DeleteMailbox) {
  for (const auto name : {"alice", "bob", "carol"}) writeFile(inbox(name) / "cur" / "1:2,S", message(name));
  writeFile(dir / "outside" / "keep", "outside data");
  // A mailbox entry that is a link to a directory outside the mail root, with data in it that has
  // to outlive the deletion.
  fs::create_symlink(dir / "outside", domainDir() / "linked");

  struct Case {
    std::string address;
    std::string err;  // empty: success
    Strings gone;     // mailbox directories that must be gone afterwards
  };
  // The cases run in order over one tree. "@example.com" has an empty local part, and
  // "../example.com" would lead back to the domain directory, so both would remove the whole
  // domain if they were let through.
  const Case cases[] = {
      {"bob@example.com", "", {"bob"}},
      {"nobody@example.com", "", {}},
      {"@example.com", "invalid email: @example.com", {}},
      {"alice", "invalid email: alice", {}},
      {"../example.com@example.com", "invalid email: ../example.com@example.com", {}},
      {"Alice@example.com", "", {}},  // the name is taken as it stands: no "Alice" here
      {"carol@x@y", "", {"carol"}},
      {"linked@example.com", "", {"linked"}},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the successful ones before it have changed the tree.
    const auto before = snapshot(dir);
    auto st = plugin.DeleteMailbox(ctx, kDomain, c.address);
    EXPECT_EQ(Text(Err(st)), c.err) << c.address;
    if (!st) {
      EXPECT_TRUE(trace::IsTracedError(st.error()));
      EXPECT_EQ(snapshot(dir), before) << c.address;
    }
    // symlink_status looks at the entry itself; plain exists would follow a link and judge its
    // target instead.
    for (const auto& name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(domainDir() / name))) << name;
  }
  // Shows that deleting "Alice" above did not reach "alice".
  EXPECT_TRUE(fs::exists(inbox("alice") / "cur" / "1:2,S"));
  // The link went, never what it pointed to.
  EXPECT_EQ(readFile(dir / "outside" / "keep"), "outside data");
}

TEST_F(MaildirAdminTest, RenameMailboxAndDomain) {
  writeFile(inbox("alice") / "cur" / "1:2,S", message("a"));
  writeFile(inbox("bob") / "cur" / "2:2,", message("b"));

  // Both addresses are normalized: the old one finds "alice", and the new one gives "alicia"
  // without blanks or capitals.
  ASSERT_TRUE(plugin.RenameMailbox(ctx, kDomain, "Alice@Example.com", " ALICIA@example.com "));
  EXPECT_FALSE(fs::exists(domainDir() / "alice"));
  EXPECT_EQ(readFile(inbox("alicia") / "cur" / "1:2,S"), message("a"));

  // The rename's system error comes back plain, and nothing moved.
  const auto before = snapshot(dir);
  // bob's directory has mail in it, so the system refuses to put another directory in its place.
  auto busy = plugin.RenameMailbox(ctx, kDomain, "alicia@example.com", "bob@example.com");
  ASSERT_FALSE(busy);
  EXPECT_FALSE(trace::IsTracedError(busy.error()));
  EXPECT_EQ(busy.error().Message(), "rename " + (domainDir() / "alicia").string() + " " +
                                        (domainDir() / "bob").string() + ": Directory not empty");
  // The source is missing here. Neither failure may leave a trace in the tree, which the snapshot
  // below checks for both at once.
  auto ghost = plugin.RenameMailbox(ctx, kDomain, "ghost@example.com", "x@example.com");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().Message(), "rename " + (domainDir() / "ghost").string() + " " +
                                         (domainDir() / "x").string() + ": No such file or directory");
  EXPECT_EQ(snapshot(dir), before);

  // The domain directory moves first; finish then sees it in place and its answer is returned.
  const Error finishErr = NewError("settings not moved");
  bool sawMoved = false;
  // The callback looks at the disk while RenameDomain is still running, which is how the order of
  // move and finish becomes visible.
  auto renamed = plugin.RenameDomain(ctx, kDomain, "example.org", [&]() -> Status {
    sawMoved = fs::exists(root / "example.org" / "alicia" / ".maildir" / "cur" / "1:2,S") &&
               !fs::exists(domainDir());
    return Fail(finishErr);
  });
  EXPECT_TRUE(sawMoved);
  ASSERT_FALSE(renamed);
  // The same error comes back, untraced, and the directory stays under example.org; the second
  // rename below relies on that.
  EXPECT_TRUE(Is(renamed.error(), finishErr));
  EXPECT_FALSE(trace::IsTracedError(renamed.error()));
  // No settings follow the directory.
  EXPECT_EQ(Text(storage.GetSettings(ctx, "example.org").error()), "unknown domain");

  // A failed rename never calls finish.
  bool called = false;
  // The directory of kDomain moved away in the first rename, so this one has no source and fails
  // before finish can run.
  auto missing = plugin.RenameDomain(ctx, kDomain, "example.net", [&]() -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(missing);
  EXPECT_FALSE(called);
  EXPECT_EQ(Text(missing.error()), "rename " + domainDir().string() + " " + (root / "example.net").string() +
                                       ": No such file or directory");
  EXPECT_TRUE(trace::IsTracedError(missing.error()));
}

TEST_F(MaildirAdminTest, GetInboxOpensAListedDomainsInboxWithItsSpecialFolders) {
  // other.org was never configured, so the domain list refuses it before a path is built.
  auto unknown = plugin.GetInbox(ctx, "other.org", "alice");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Text(unknown.error()), "unknown mail domain other.org");
  EXPECT_TRUE(trace::IsTracedError(unknown.error()));

  // alice has no directory yet: opening the INBOX makes the mailbox.
  auto box = plugin.GetInbox(ctx, kDomain, "alice");
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_EQ((*box)->GetName(ctx), "INBOX");
  // The names are those that configure set as special folders.
  EXPECT_EQ((*box)->ListFolders(ctx), (Strings{"Archive", "Drafts", "Junk", "Sent", "Trash"}));
  ASSERT_TRUE((*box)->Close(ctx));
  // Each folder has the three Maildir directories, and a special folder lies inside the INBOX
  // directory under its name with a leading dot.
  for (const auto sub : {"cur", "new", "tmp", ".Sent/cur", ".Trash/tmp"}) {
    EXPECT_TRUE(fs::is_directory(inbox("alice") / sub)) << sub;
  }
}

TEST_F(MaildirAdminTest, DailyCountersMakeTheInboxAndResetStopsAtTheFirstFailure) {
  // Even reading a counter makes the mailbox. The address is lower-cased first, so the tree
  // appears under "new".
  EXPECT_EQ(plugin.GetInternalDailySentMsgCount(ctx, kDomain, "New@Example.com"), 0);
  for (const auto sub : {"cur", "new", "tmp", ".Archive/cur", ".Drafts/new", ".Junk/tmp", ".Sent/cur",
                         ".Trash/cur"}) {
    EXPECT_TRUE(fs::is_directory(inbox("new") / sub)) << sub;
  }
  // The counters live in a database file inside the INBOX directory.
  EXPECT_TRUE(fs::is_regular_file(inbox("new") / "vesk_daily_sent_msg_count.sqlite3"));
  EXPECT_EQ(plugin.GetExternalDailySentMsgCount(ctx, kDomain, "new@example.com"), 0);

  // Increments add up and may be negative: the internal count goes 2 + 2 - 1 = 3, the external one
  // 5 + 5 + 0 = 10. The capitals in the second call reach the same mailbox.
  ASSERT_TRUE(plugin.IncDailySentMsgCount(ctx, kDomain, "new@example.com", 2, 5));
  ASSERT_TRUE(plugin.IncDailySentMsgCount(ctx, kDomain, "NEW@example.com", 2, 5));
  ASSERT_TRUE(plugin.IncDailySentMsgCount(ctx, kDomain, "new@example.com", -1, 0));
  EXPECT_EQ(plugin.GetInternalDailySentMsgCount(ctx, kDomain, "new@example.com"), 3);
  EXPECT_EQ(plugin.GetExternalDailySentMsgCount(ctx, kDomain, "new@example.com"), 10);

  // An unconfigured domain has no INBOX format.
  EXPECT_EQ(Text(Err(plugin.GetInternalDailySentMsgCount(ctx, "other.org", "a@other.org"))),
            "unknown mail domain other.org");

  // Reset walks the mailbox directories in name order; other entries are passed over.
  for (const auto name : {"a", "b", "c"}) ASSERT_TRUE(plugin.IncDailySentMsgCount(ctx, kDomain, name, 1, 1));
  // A plain file among the mailbox directories, which the reset has to step over without an error.
  writeFile(domainDir() / "notes.txt", "x");
  ASSERT_TRUE(plugin.ResetDailySentMsgCount(ctx, kDomain));
  for (const auto name : {"a", "b", "c", "new"}) {
    EXPECT_EQ(plugin.GetInternalDailySentMsgCount(ctx, kDomain, name), 0) << name;
    EXPECT_EQ(plugin.GetExternalDailySentMsgCount(ctx, kDomain, name), 0) << name;
  }

  // A name without "@" is taken as the local part. Values other than 0 on both sides of the broken
  // mailbox show how far the reset gets.
  for (const auto name : {"a", "c"}) ASSERT_TRUE(plugin.IncDailySentMsgCount(ctx, kDomain, name, 4, 4));
  fs::create_directories(domainDir() / "b2");
  // "b2" sorts after "b" and before "c". With a file in place of its INBOX directory, making the
  // directory fails there.
  writeFile(inbox("b2"), "a file where the INBOX should be");
  auto st = plugin.ResetDailySentMsgCount(ctx, kDomain);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "mkdir " + inbox("b2").string() + ": Not a directory");
  // "a" comes before the broken mailbox and was reset; "c" comes after it and keeps its 4.
  EXPECT_EQ(plugin.GetInternalDailySentMsgCount(ctx, kDomain, "a"), 0);
  EXPECT_EQ(plugin.GetInternalDailySentMsgCount(ctx, kDomain, "c"), 4);
  EXPECT_EQ(plugin.GetExternalDailySentMsgCount(ctx, kDomain, "c"), 4);
}

TEST_F(MaildirAdminTest, DeletedMessagesOfInboxAndSent) {
  // In Maildir names the flags follow "2,", and T marks a message as trashed. Two of the four
  // names carry it, "2:2,T" and "3:2,ST", so the expected count is 2.
  const std::pair<const char*, const char*> files[] = {{"1:2,S", "a"}, {"2:2,T", "b"}, {"3:2,ST", "c"}, {"4:2,", "d"}};
  for (const auto& [name, subject] : files) writeFile(inbox("alice") / "cur" / name, message(subject));
  for (const auto name : {"INBOX", "inbox", "InBoX"}) {
    EXPECT_EQ(plugin.GetDeletedMsgCount(ctx, kDomain, "alice", name), 2u) << name;
  }

  // The folder did not exist before this call; asking for its count makes it, which lets the test
  // plant files in it next.
  EXPECT_EQ(plugin.GetDeletedMsgCount(ctx, kDomain, "alice", "Sent"), 0u);
  for (const auto sub : {"cur", "new", "tmp"}) EXPECT_TRUE(fs::is_directory(inbox("alice") / ".Sent" / sub));
  writeFile(inbox("alice") / ".Sent" / "cur" / "5:2,T", message("e"));
  writeFile(inbox("alice") / ".Sent" / "new" / "6", message("f"));  // moved to cur, no flags
  // Message 5 has the T flag and message 6 has no flags, so one is counted.
  EXPECT_EQ(plugin.GetDeletedMsgCount(ctx, kDomain, "alice", "Sent"), 1u);
  // Folder names other than INBOX keep their case: "sent" is another folder.
  EXPECT_EQ(plugin.GetDeletedMsgCount(ctx, kDomain, "alice", "sent"), 0u);
  // A folder of its own beside ".Sent", so the test needs a file system that tells upper from
  // lower case.
  EXPECT_TRUE(fs::is_directory(inbox("alice") / ".sent" / "cur"));
}

// The first rule has its optional members set; the second leaves Conditions and Action unset, is
// disabled and has a name outside ASCII. Together they put both forms of each optional member into
// the written file.
std::vector<types::RuleStruct> sampleRules() {
  return {
      types::RuleStruct{
          .Name = "spam to junk",
          .Disabled = false,
          .Condition = types::RuleConditionStruct{.Op = "and",
                                                  .Conditions = std::vector<Strings>{{"header", "X-Spam", "contains", "yes"}}},
          .Action = types::RuleActionStruct{.Actions = std::vector<Strings>{{"move", "Junk"}}},
      },
      types::RuleStruct{.Name = "Отпуск",
                        .Disabled = true,
                        .Condition = types::RuleConditionStruct{.Op = "or", .Conditions = std::nullopt},
                        .Action = std::nullopt},
  };
}

// Finds the reference file from VESK_SOURCE_DIR, or from the current directory if that is not set.
// A file not found reads as "", which makes the comparison fail.
std::string golden(const std::string& name) {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  return readFile(fs::path(src ? src : ".") / "internal/plugins/mailstorage/maildir/testdata" / name);
}

TEST_F(MaildirAdminTest, RuleFilesAreMadeWrittenAndReadBack) {
  configure("rules.org");  // a domain without a directory yet
  const fs::path incoming = root / "rules.org" / "vesk_rules.json";
  const fs::path outgoing = root / "rules.org" / "vesk_outgoing_rules.json";

  // Reading the rules of a domain that has none makes its directory and a file with an empty list,
  // with the modes checked below.
  auto none = plugin.GetParsedGlobalRules(ctx, "rules.org");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(readFile(incoming), "[]");
  EXPECT_EQ(modeOf(incoming), 0640u);
  EXPECT_EQ(modeOf(root / "rules.org"), 0750u);
  // Reading the incoming rules does not make the other file.
  EXPECT_FALSE(fs::exists(outgoing));

  const auto rules = sampleRules();
  ASSERT_TRUE(plugin.SaveGlobalRules(ctx, "rules.org", rules));
  // A comparison byte for byte, so the layout and the order of keys are fixed as well as the
  // values.
  EXPECT_EQ(readFile(incoming), golden("global_rules.json"));
  EXPECT_EQ(modeOf(incoming), 0640u);
  EXPECT_EQ(plugin.GetParsedGlobalRules(ctx, "rules.org"), rules);
  // The outgoing rules are a file of their own, made on first use.
  EXPECT_EQ(plugin.GetParsedOutgoingGlobalRules(ctx, "rules.org"), std::vector<types::RuleStruct>{});
  EXPECT_EQ(readFile(outgoing), "[]");
  ASSERT_TRUE(plugin.SaveOutgoingGlobalRules(ctx, "rules.org", std::vector<types::RuleStruct>{rules[1]}));
  EXPECT_EQ(plugin.GetParsedOutgoingGlobalRules(ctx, "rules.org"), std::vector<types::RuleStruct>{rules[1]});
  // Saving the outgoing rules has left the incoming ones as they were.
  EXPECT_EQ(plugin.GetParsedGlobalRules(ctx, "rules.org"), rules);
  // No rules are written as an empty list, not as null, although null is accepted when read.
  ASSERT_TRUE(plugin.SaveOutgoingGlobalRules(ctx, "rules.org", {}));
  EXPECT_EQ(readFile(outgoing), "[]");
  // Saving leaves no temporary file behind.
  EXPECT_EQ(snapshot(root / "rules.org").size(), 2u);

  // Keys are matched whatever their case, other keys ignored; null is no rules.
  writeFile(outgoing, R"([{"name": "n", "DISABLED": true, "extra": 1,
                           "condition": {"op": "and", "CONDITIONS": [["a", "b"]]}, "action": null}])");
  // "name", "DISABLED" and "CONDITIONS" find their members, "extra" is dropped, and the null
  // action becomes an unset one.
  EXPECT_EQ(plugin.GetParsedOutgoingGlobalRules(ctx, "rules.org"),
            (std::vector<types::RuleStruct>{types::RuleStruct{
                .Name = "n",
                .Disabled = true,
                .Condition = types::RuleConditionStruct{.Op = "and", .Conditions = std::vector<Strings>{{"a", "b"}}},
                .Action = std::nullopt}}));
  writeFile(outgoing, "null");
  EXPECT_EQ(plugin.GetParsedOutgoingGlobalRules(ctx, "rules.org"), std::vector<types::RuleStruct>{});

  // Broken JSON and a directory in the file's place are errors; the directory stays.
  writeFile(outgoing, "[{");
  EXPECT_FALSE(plugin.GetParsedOutgoingGlobalRules(ctx, "rules.org"));
  // The file has to go first, as a directory cannot be made under a name that is taken.
  fs::remove(incoming);
  fs::create_directories(incoming);
  auto dirRead = plugin.GetParsedGlobalRules(ctx, "rules.org");
  ASSERT_FALSE(dirRead);
  EXPECT_TRUE(trace::IsTracedError(dirRead.error()));
  // Saving must not replace a directory that stands where the file belongs.
  EXPECT_FALSE(plugin.SaveGlobalRules(ctx, "rules.org", rules));
  EXPECT_TRUE(fs::is_directory(incoming));
}

// Names that are not one path entry are refused before the tree is touched, even for a domain
// whose settings exist under that name.
TEST_F(MaildirAdminTest, NamesThatAreNotOnePathEntryChangeNothing) {
  // Each bad name with the quoted form expected in the message. The last has a NUL inside, so its
  // length is given explicitly; as a plain literal it would end after "a".
  const std::pair<std::string, std::string> bad[] = {
      {"", R"("")"}, {".", R"(".")"}, {"..", R"("..")"}, {"a/b", R"("a/b")"}, {std::string("a\0b", 3), R"("a\x00b")"},
  };
  writeFile(inbox("alice") / "cur" / "1:2,T", message("a"));
  // This file and the next two lie where unchecked names would lead: "a/b" as a local part, "a/b"
  // as a domain, and ".." as a local part, which climbs from the domain directory to the root. An
  // operation that let such a name through would find something to act on.
  writeFile(domainDir() / "a" / "b" / ".maildir" / "cur" / "2:2,T", message("b"));
  writeFile(root / "a" / "b" / "alice" / ".maildir" / "cur" / "3:2,T", message("c"));
  writeFile(root / ".maildir" / "cur" / "4:2,T", message("d"));
  // Written straight into the store, so that each bad name is a listed domain with a root and an
  // INBOX path. A refusal then has to come from the check of the name and not from missing
  // settings.
  for (const auto& [name, quoted] : bad) {
    const std::string prefix = sdbPluginRoot + "|" + name + "|";
    ASSERT_TRUE(store->SetString(ctx, prefix + "MailDirRoot", root.string()));
    ASSERT_TRUE(store->SetString(ctx, prefix + "MaildirInboxPath", "%s/%s/.maildir"));
    ASSERT_TRUE(store->StrListAppend(ctx, sdbPluginRoot + "|mailDomains", name));
  }
  // One snapshot serves all the calls below, since none of them may change anything.
  const auto before = snapshot(dir);
  const std::vector<types::RuleStruct> rules = sampleRules();
  // A std::string, because the calls below join it to other strings with "+".
  const std::string d(kDomain);

  // One operation of the tables: call puts the bad name into one argument and gives back the
  // error. DeleteMailbox words its refusal differently and quotes the whole address, so its
  // entries set deleteMailbox and say how that address is built.
  struct Op {
    std::string what;
    std::function<Error(const std::string&)> call;
    bool deleteMailbox = false;  // refused with "invalid email: <address>"
    std::function<std::string(const std::string&)> address = nullptr;
  };
  // The bad name stands for the domain here and the local parts are valid. Where an address is
  // passed, it carries the bad domain as well. RenameDomain appears twice, once for each of its
  // names.
  const std::vector<Op> domainOps = {
      {"GetInbox", [&](const std::string& n) { return Err(plugin.GetInbox(ctx, n, "alice")); }},
      {"GetMailboxes", [&](const std::string& n) { return Err(plugin.GetMailboxes(ctx, n, "", {})); }},
      {"DeleteMailbox", [&](const std::string& n) { return Err(plugin.DeleteMailbox(ctx, n, "alice@" + n)); }, true,
       [](const std::string& n) { return "alice@" + n; }},
      {"RenameMailbox",
       [&](const std::string& n) { return Err(plugin.RenameMailbox(ctx, n, "alice@" + n, "zed@" + n)); }},
      {"RenameDomain old", [&](const std::string& n) { return Err(plugin.RenameDomain(ctx, n, "new.org", {})); }},
      {"RenameDomain new", [&](const std::string& n) { return Err(plugin.RenameDomain(ctx, d, n, {})); }},
      {"SetMailboxArchived",
       [&](const std::string& n) { return Err(plugin.SetMailboxArchived(ctx, n, "alice@" + n, true)); }},
      {"IsMailboxArchived", [&](const std::string& n) { return Err(plugin.IsMailboxArchived(ctx, n, "alice@" + n)); }},
      {"GetMboxCount", [&](const std::string& n) { return Err(plugin.GetMboxCount(ctx, n)); }},
      {"GetDeletedMsgCount",
       [&](const std::string& n) { return Err(plugin.GetDeletedMsgCount(ctx, n, "alice", "INBOX")); }},
      {"GetInternalDailySentMsgCount",
       [&](const std::string& n) { return Err(plugin.GetInternalDailySentMsgCount(ctx, n, "alice@" + n)); }},
      {"GetExternalDailySentMsgCount",
       [&](const std::string& n) { return Err(plugin.GetExternalDailySentMsgCount(ctx, n, "alice@" + n)); }},
      {"IncDailySentMsgCount",
       [&](const std::string& n) { return Err(plugin.IncDailySentMsgCount(ctx, n, "alice@" + n, 1, 1)); }},
      {"ResetDailySentMsgCount", [&](const std::string& n) { return Err(plugin.ResetDailySentMsgCount(ctx, n)); }},
      {"GetParsedGlobalRules", [&](const std::string& n) { return Err(plugin.GetParsedGlobalRules(ctx, n)); }},
      {"GetParsedOutgoingGlobalRules",
       [&](const std::string& n) { return Err(plugin.GetParsedOutgoingGlobalRules(ctx, n)); }},
      {"SaveGlobalRules", [&](const std::string& n) { return Err(plugin.SaveGlobalRules(ctx, n, rules)); }},
      {"SaveOutgoingGlobalRules",
       [&](const std::string& n) { return Err(plugin.SaveOutgoingGlobalRules(ctx, n, rules)); }},
  };
  // The domain is valid here and the bad name is the local part, so the empty name gives the
  // address "@example.com". RenameMailbox is tried with the bad name on either side.
  const std::vector<Op> localOps = {
      {"GetInbox", [&](const std::string& n) { return Err(plugin.GetInbox(ctx, d, n)); }},
      {"DeleteMailbox", [&](const std::string& n) { return Err(plugin.DeleteMailbox(ctx, d, n + "@" + d)); }, true,
       [&](const std::string& n) { return n + "@" + d; }},
      {"RenameMailbox from",
       [&](const std::string& n) { return Err(plugin.RenameMailbox(ctx, d, n + "@" + d, "zed@" + d)); }},
      {"RenameMailbox to",
       [&](const std::string& n) { return Err(plugin.RenameMailbox(ctx, d, "alice@" + d, n + "@" + d)); }},
      {"SetMailboxArchived",
       [&](const std::string& n) { return Err(plugin.SetMailboxArchived(ctx, d, n + "@" + d, true)); }},
      {"IsMailboxArchived", [&](const std::string& n) { return Err(plugin.IsMailboxArchived(ctx, d, n + "@" + d)); }},
      {"GetDeletedMsgCount", [&](const std::string& n) { return Err(plugin.GetDeletedMsgCount(ctx, d, n, "INBOX")); }},
      {"GetInternalDailySentMsgCount",
       [&](const std::string& n) { return Err(plugin.GetInternalDailySentMsgCount(ctx, d, n + "@" + d)); }},
      {"GetExternalDailySentMsgCount",
       [&](const std::string& n) { return Err(plugin.GetExternalDailySentMsgCount(ctx, d, n + "@" + d)); }},
      {"IncDailySentMsgCount",
       [&](const std::string& n) { return Err(plugin.IncDailySentMsgCount(ctx, d, n + "@" + d, 1, 1)); }},
  };
  // Domain and mailbox are valid here, so the refusal can only be about the folder name.
  const std::vector<Op> folderOps = {
      {"GetDeletedMsgCount", [&](const std::string& n) { return Err(plugin.GetDeletedMsgCount(ctx, d, "alice", n)); }},
  };

  // The role goes into the failure text, since one operation can appear in more than one table.
  for (const auto& [role, ops] : {std::pair{"domain", &domainOps}, {"local part", &localOps}, {"folder", &folderOps}}) {
    for (const auto& op : *ops) {
      for (const auto& [name, quoted] : bad) {
        const std::string where = op.what + " with " + quoted + " as " + role;
        const Error err = op.call(name);
        const std::string want = op.deleteMailbox ? "invalid email: " + op.address(name) : "invalid name " + quoted;
        EXPECT_EQ(Text(err), want) << where;
        EXPECT_TRUE(trace::IsTracedError(err)) << where;
        // Compared after each call, so a change is blamed on the operation and name that made it.
        EXPECT_EQ(snapshot(dir), before) << where;
      }
    }
  }
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir
