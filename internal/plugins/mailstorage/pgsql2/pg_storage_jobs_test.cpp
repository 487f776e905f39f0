// The export and permanent-deletion jobs of pgStorage on the test database: the Maildir tree an
// export writes, read back against the stored payloads and flags, the reports, and the deletion
// job's passes.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/base/plugin.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.hpp"
#include "internal/plugins/mailstorage/pgsql2/migrate/state_cache.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/flags.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"
#include "internal/testsupport/testmail/testmail.hpp"
#include "internal/types/json.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

namespace fs = std::filesystem;
using sql::kDomain;
using Strings = std::vector<std::string>;

// Both mailboxes are in example.org. Ivan's is the one exported; Olga's shows what an export must
// leave out and what a deletion over the whole domain must reach.
constexpr std::string_view kIvan = "ivan@example.org";
const std::string kIvanPrefix = tools::GetPrefix(kIvan);
const std::string kOlgaPrefix = tools::GetPrefix("olga@example.org");

// Takes the trace wrapping off first, so that a test can compare the whole message for equality
// instead of searching in it.
std::string text(const Error& err) { return common::trace::UnTrace(err).Message(); }

// Each test runs against a storage that SetUp initialises over two migrated mailboxes, each with
// INBOX and Sent, and a private directory tmp for the export targets. Tests add messages through
// SQL, start a job, poll its report until the job ends, then compare the files or rows left behind
// with what SQL says. The wait helpers go through the same calls that hand out a finished report
// once, so a test must keep what they return: asking again yields the default record.
class PgStorageJobsTest : public sql::StorageSQLTest {
protected:
  void SetUp() override {
    StorageSQLTest::SetUp();
    // Returning here does not stop the test body from running, so every test repeats this check
    // before it touches the storage or the pools.
    if (!db) return;
    vesk::settings::Init();
    ASSERT_TRUE(registry.registry->Set(ctx, "jsonFileUserDB", base::PTypeUserDB, directory));
    ASSERT_TRUE(store->StrListAppend(ctx, "UserDBProviders", "src1"));
    // The provider's PluginName must equal the name the fake directory was registered under above,
    // and its MailDomain the domain of the two mailboxes; that is what ties example.org to this
    // directory.
    for (auto [field, value] : std::vector<std::pair<std::string, std::string>>{
             {"Name", "Office"}, {"MailDomain", std::string(kDomain)}, {"PluginName", "jsonFileUserDB"},
             {"PluginDesc", "desc"}}) {
      ASSERT_TRUE(store->SetString(ctx, "UserDBProviders|src1|" + field, value));
    }
    for (auto [email, prefix] : {std::pair{std::string(kIvan), kIvanPrefix},
                                 std::pair{std::string("olga@example.org"), kOlgaPrefix}}) {
      exec(fmt::format("insert into mailboxes(email, domain, prefix, multistorage_access_key) values ('{}', "
                       "'example.org', '{}', 'KeyA')",
                       email, prefix));
      // The prefixes are constants shared by all the tests in the process, so a migration
      // remembered for them is forgotten before MboxMigrate runs. Flags and folders follow it
      // because they go into the mailbox's own tables.
      migrate::migratedState().DeleteMigrated(prefix);
      ASSERT_TRUE(migrate::MboxMigrate(ctx, *mainPool, prefix));
      ASSERT_TRUE(sql::CreateDefaultFlags(ctx, *pools, kDomain, prefix));
      for (auto name : {"INBOX", "Sent"}) ASSERT_TRUE(sql::AddFolder(ctx, *pools, kDomain, prefix, name, false));
    }
    // The process id and the database name keep concurrent runs apart. Whatever an earlier run
    // left under the same name is removed, since the tests compare the whole tree below tmp.
    tmp = fs::temp_directory_path() / fmt::format("vesk_export_{}_{}", ::getpid(), db->Name());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    ASSERT_TRUE(storage.Init(ctx));
  }
  void TearDown() override {
    // Without a database SetUp returned before tmp was set, so there is nothing to remove.
    if (!db) return;
    fs::remove_all(tmp);
    for (const auto& p : {kIvanPrefix, kOlgaPrefix}) migrate::migratedState().DeleteMigrated(p);
  }

  // Stores one message and returns its id. A failure is recorded as a test failure and gives 0, so
  // the caller carries on. The folder must exist already, and flags are given by name, such as
  // \Seen.
  int64_t add(std::string_view prefix, std::string folder, std::string body, Strings flags, int64_t date) {
    sql::AddMsgInput in;
    in.folderName = std::move(folder);
    in.dateTs = date;
    in.size = static_cast<int64_t>(body.size());
    in.flags = std::move(flags);
    in.textParts = {body.substr(0, 200)};
    // The body is moved only after its size and its first 200 bytes have been taken; moved any
    // earlier, both would be read from a moved-from string.
    in.body = std::move(body);
    in.envelope = "(NIL)";
    in.bodyStruct = "(\"text\" \"plain\")";
    in.bodyStructExt = "(\"text\" \"plain\" NIL)";
    auto id = sql::AddMsg(ctx, *pools, kDomain, prefix, in);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // A mailbox's table name, quoted so that PostgreSQL keeps its case and punctuation: prefix ab
  // and table flag give "ab_flag", quotes included.
  static std::string t(std::string_view prefix, std::string_view table) {
    return fmt::format("\"{}_{}\"", prefix, table);
  }

  // The export's report once it no longer runs.
  types::ExportInfo waitExport(std::string_view address) {
    // At most 600 polls 50 ms apart, so about 30 seconds. The first inactive report ends the wait,
    // and reading it uses it up. A mailbox with no export on record is inactive too and returns at
    // once with the default record, so call this only after a start.
    for (int i = 0; i < 600; ++i) {
      auto info = storage.GetExportInfo(ctx, kDomain, address);
      EXPECT_TRUE(info) << info.error().Message();
      if (!info || !info->Active) return info.value_or(types::ExportInfo{});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the export did not end";
    return {};
  }
  types::MailsPermDeletionInfo waitDeletion() {
    for (int i = 0; i < 600; ++i) {
      auto info = storage.GetMailsPermDeletionInfo(ctx, kDomain);
      EXPECT_TRUE(info) << info.error().Message();
      // The same condition under which GetMailsPermDeletionInfo finishes the job. The report that
      // ends this loop is therefore the last one for that run, and the next call gets the default
      // record.
      if (!info || info->Percent == 100 || !info->Error.empty()) return info.value_or(types::MailsPermDeletionInfo{});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the deletion did not end";
    return {};
  }

  // "<sha256>:<letters>" of every live message of the folder, by SQL, sorted.
  Strings stored(std::string_view prefix, std::string_view folder) {
    // Each flag id is mapped to its Maildir letter, flags without a letter drop out as null, and
    // the rest are joined in alphabetical order: $Forwarded, \Seen and $Label give "PS". The
    // coalesce keeps a message without letters as "<sha256>:"; without it the whole concatenation
    // would be null.
    return sorted(column(fmt::format(
        "select encode(sha256(p.data), 'hex') || ':' || coalesce((select string_agg(l, '' order by l) from "
        "unnest(mf.flags) fid join {3} f on f.id = fid cross join lateral (select case f.name when '\\Draft' then "
        "'D' when '\\Flagged' then 'F' when '$Forwarded' then 'P' when '\\Answered' then 'R' when '\\Seen' then "
        "'S' when '\\Deleted' then 'T' end l) x where l is not null), '') from {0} m join {1} p on p.message_id "
        "= m.id join {2} mf on mf.message_id = m.id join {4} fo on fo.id = m.folder_id where not m.deleted and "
        "fo.name = $1",
        t(prefix, "message"), t(prefix, "message_payload"), t(prefix, "message_flag"), t(prefix, "flag"),
        t(prefix, "folder")), {std::string(folder)}));
  }
  // The same of the files in `dir`/cur, the letters taken from the names; every file 0600.
  Strings exported(const fs::path& dir) {
    Strings out;
    for (const auto& e : fs::directory_iterator(dir / "cur")) {
      const std::string name = e.path().filename().string();
      struct stat st {};
      EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
      // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
      // file type that st_mode also holds.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      // The position of the colon that starts the info part. Adding 3 skips ":2,", so a name
      // ending in ":2,RS" yields "RS", and one ending in ":2," yields an empty string.
      const auto comma = name.rfind(":2,");
      EXPECT_NE(comma, std::string::npos) << name;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The database hashes the file as well, so both sides of the comparison use the same
      // function. Binding the data as bytea passes it byte for byte, including NUL and bytes that
      // are not valid text.
      auto rows = mainPool->Query(ctx, "select encode(sha256($1::bytea), 'hex')",
                                  {common::pgdb::Param::Bytea(data)});
      EXPECT_TRUE(rows);
      out.push_back((*rows)[0].At<std::string>(0).value() + ":" + name.substr(comma + 3));
    }
    // An empty tmp shows that every message written there was also renamed into cur. Nothing is
    // ever delivered into new.
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << dir;
    EXPECT_TRUE(fs::is_empty(dir / "new")) << dir;
    return sorted(out);
  }
  static Strings sorted(Strings v) {
    std::ranges::sort(v);
    return v;
  }
  // Every path below `root`, relative, sorted.
  static Strings tree(const fs::path& root) {
    Strings out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Only directories are collected. Message file names hold generated ids, so they could not
      // be listed in an expected tree; exported() checks the files instead.
      if (e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    }
    return sorted(out);
  }

  testsupport::fakeplugins::ScopedPool registry;
  std::shared_ptr<testsupport::fakeplugins::UserDB> directory =
      std::make_shared<testsupport::fakeplugins::UserDB>("jsonFileUserDB");
  fs::path tmp;
  pgStorage storage;  // last: its jobs end first
};

// Exports a mailbox holding real mail, a nested folder, a hidden one, a shared one and one whose
// name cannot be a directory. The result is checked three ways: the directory tree, the contents
// against SQL, and what Dovecot reads from a copy.
TEST_F(PgStorageJobsTest, ExportWritesEveryFolderAsStored) {
  if (!db) return;
  VESK_REQUIRE_PEER_FILE(testsupport::testmail::kPythonEmailData, "libpython3.11-testsuite");
  VESK_REQUIRE_PEER_FILE(testsupport::testmail::kDoveadm, "dovecot-core");
  // Folder names are stored in IMAP's modified UTF-7 and the export uses them as they are, so the
  // expected directory carries the encoded name. Dovecot's answer further down shows the decoded
  // one.
  const std::string root = common::helpers::ToImap4Utf7("Общие папки");
  // The folder is Olga's and Ivan merely has access, so his export must create its directories and
  // leave them empty.
  ASSERT_TRUE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, "olga@example.org", "Common"));
  ASSERT_TRUE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, "", "Common", "", std::string(kIvan)));
  // Two of these must get no directory: "a/../b" because it is not a single path element, and
  // Hidden because the folder list holds only visible folders. The dot in Work.Sub stays as it is,
  // giving ".Work.Sub".
  for (auto [name, hide] : {std::pair{"Work", false}, std::pair{"Work.Sub", false}, std::pair{"a/../b", false},
                            std::pair{"Hidden", true}}) {
    ASSERT_TRUE(sql::AddFolder(ctx, *pools, kDomain, kIvanPrefix, name, hide));
  }
  const std::vector<std::string> folders = {"INBOX", "INBOX", "Sent", "Work", "Work.Sub", "a/../b", "Hidden"};
  const std::vector<Strings> flagSets = {{},
                                         {"\\Seen", "\\Answered"},
                                         {"\\Draft", "\\Flagged"},
                                         {"$Forwarded", "\\Seen", "$Label"},
                                         {"\\Deleted"},
                                         {"\\Flagged", "\\Deleted", "\\Answered", "\\Draft", "$Forwarded", "\\Seen"}};
  const auto sources = testsupport::testmail::PythonEmailMessages();
  ASSERT_GE(sources.size(), 28u);
  // INBOX is listed twice among seven entries, so 28 messages put 8 into INBOX and 4 into each
  // other folder. Seven folder entries against six flag sets means that no pairing repeats within
  // the 28, and message 27 is dated 27 * 37 = 999 days after message 0.
  for (size_t i = 0; i < 28; ++i) {
    std::ifstream in(sources[i], std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    add(kIvanPrefix, folders[i % folders.size()], body, flagSets[i % flagSets.size()],
        978307200 + static_cast<int64_t>(i) * 86400 * 37);
  }
  // Olga's messages are not Ivan's.
  add(kOlgaPrefix, "INBOX", "Subject: other\r\n\r\nx\r\n", {}, 978307200);

  // Created before the export starts, so that the line logged by the job is captured.
  sql::JournalCapture journal;
  const fs::path target = tmp / "out";
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, target.string()));
  const types::ExportInfo info = waitExport(kIvan);
  // A folder name that is no directory name fails the export after the others were written.
  EXPECT_EQ(info, (types::ExportInfo{.Active = false, .Hostname = info.Hostname, .TargetFolder = target.string(),
                                     .Percent = 0, .Duration = "", .Error = ""}));
  bool logged = false;
  for (const auto& line : journal.Lines()) {
    logged = logged || line.find("folder names that cannot be Maildir directories were not exported: \"a/../b\"") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged) << fmt::format("{}", fmt::join(journal.Lines(), "\n"));

  // Nothing but the tree below the target.
  EXPECT_EQ(tree(tmp), sorted({"out", "out/.maildir", "out/.maildir/cur", "out/.maildir/new", "out/.maildir/tmp",
                               "out/.maildir/.Sent", "out/.maildir/.Sent/cur", "out/.maildir/.Sent/new",
                               "out/.maildir/.Sent/tmp", "out/.maildir/.Work", "out/.maildir/.Work/cur",
                               "out/.maildir/.Work/new", "out/.maildir/.Work/tmp", "out/.maildir/.Work.Sub",
                               "out/.maildir/.Work.Sub/cur", "out/.maildir/.Work.Sub/new",
                               "out/.maildir/.Work.Sub/tmp", "out/.maildir/." + root + ".Common",
                               "out/.maildir/." + root + ".Common/cur", "out/.maildir/." + root + ".Common/new",
                               "out/.maildir/." + root + ".Common/tmp"}));
  const fs::path md = target / ".maildir";
  EXPECT_EQ(exported(md), stored(kIvanPrefix, "INBOX"));
  // The fixed count makes sure that the comparison above was not between two empty lists.
  EXPECT_EQ(stored(kIvanPrefix, "INBOX").size(), 8u);
  for (std::string name : {"Sent", "Work", "Work.Sub"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exported(md / ("." + name)), stored(kIvanPrefix, name));
    EXPECT_EQ(stored(kIvanPrefix, name).size(), 4u);
  }
  EXPECT_TRUE(exported(md / ("." + root + ".Common")).empty());

  // A private Dovecot reads a copy of the export, owned by a plain user.
  const fs::path dv = tmp / "dovecot";
  fs::create_directories(dv);
  fs::copy(md, dv / "Maildir", fs::copy_options::recursive);
  const fs::path script =
      testsupport::testmail::SourcePath("internal/plugins/mailstorage/pgsql2/testdata/export_dovecot_read.py");
  int status = 0;
  // Joining stderr to the output puts the script's error text into the assertion message. It also
  // means that a successful run must print nothing but JSON, since the whole output is parsed.
  const std::string out = testsupport::testmail::RunCommand(
      "python3 " + testsupport::testmail::ShellQuote(script.string()) + " " +
          testsupport::testmail::ShellQuote(dv.string()) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  const auto read = types::Json::parse(out);
  // Allowed: Dovecot shows the shared root, the parent that the shared folder's name implies.
  EXPECT_EQ(read.at("folders").get<Strings>(),
            sorted({"INBOX", "Sent", "Work", "Work.Sub", "Общие папки", "Общие папки.Common"}));
  std::map<std::string, Strings> theirs;
  for (const auto& m : read.at("messages")) {
    std::string letters;
    // The pairs are in alphabetical order of their letters, the order in which stored() joins
    // them, so the two strings can be compared directly.
    for (auto [flag, letter] : std::vector<std::pair<std::string, char>>{
             {"\\Draft", 'D'}, {"\\Flagged", 'F'}, {"$Forwarded", 'P'}, {"\\Answered", 'R'}, {"\\Seen", 'S'},
             {"\\Deleted", 'T'}}) {
      // Spaces around the list and around the flag make the search match whole flags, also at
      // either end of the list.
      const std::string flags = " " + m.at("flags").get<std::string>() + " ";
      if (flags.find(" " + flag + " ") != std::string::npos) letters += letter;
    }
    theirs[m.at("mailbox").get<std::string>()].push_back(m.at("sha256").get<std::string>() + ":" + letters);
  }
  for (const auto& [dovecotName, storedName] : std::vector<std::pair<std::string, std::string>>{
           {"INBOX", "INBOX"}, {"Sent", "Sent"}, {"Work", "Work"}, {"Work.Sub", "Work.Sub"}}) {
    SCOPED_TRACE(dovecotName);
    // Allowed: Dovecot's Maildir reads no letter P ($Forwarded).
    Strings want;
    for (std::string v : stored(kIvanPrefix, storedName)) {
      // The hash is lower-case hex, so erasing "P" can touch only the letters after the colon:
      // "PS" becomes "S". The list is sorted again below because this can change the order of
      // entries with equal hashes.
      std::erase(v, 'P');
      want.push_back(v);
    }
    // Indexing the map gives an empty list for a folder that Dovecot did not report, so a missing
    // folder shows as a mismatch and not as an exception.
    EXPECT_EQ(sorted(theirs[dovecotName]), sorted(want));
  }
  EXPECT_TRUE(theirs["Общие папки.Common"].empty());
  // Reported once.
  auto after = storage.GetExportInfo(ctx, kDomain, kIvan);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TargetFolder, "/var/export/ivan@example.org");
}

// Follows the report through its states: the default for a mailbox never exported, finished but
// unread, read once, back to the default, and failed for a mailbox that does not exist.
TEST_F(PgStorageJobsTest, ExportReports) {
  if (!db) return;
  auto never = storage.GetExportInfo(ctx, kDomain, "nobody@example.org");
  ASSERT_TRUE(never) << never.error().Message();
  EXPECT_EQ(*never, (types::ExportInfo{.Active = false, .Hostname = "", .TargetFolder = "/var/export/nobody@example.org",
                                       .Percent = 0, .Duration = "", .Error = ""}));
  auto bare = storage.GetExportInfo(ctx, kDomain, "nobody");
  ASSERT_FALSE(bare);
  EXPECT_EQ(text(bare.error()), "unknown email format: nobody");

  add(kIvanPrefix, "Sent", "Subject: a\r\n\r\nbody\r\n", {"\\Seen", "\\Answered"}, 1700000000);
  const fs::path target = tmp / "first";
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, target.string()));
  // Finished but not yet reported: a second start changes nothing.
  const std::string key = fmt::format("{}|example.org|ExportInfos", sql::kRoot);
  for (int i = 0; i < 600; ++i) {
    auto state = store->GetString(ctx, key);
    if (state && state->find("\"Status\":2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, (tmp / "second").string()));
  // Gives a job that had been started by mistake time to create its directory before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(tmp / "second"));

  auto done = storage.GetExportInfo(ctx, kDomain, kIvan);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done->Active);
  EXPECT_EQ(done->Percent, 100);
  EXPECT_EQ(done->TargetFolder, target.string());
  EXPECT_FALSE(done->Duration.empty());
  EXPECT_EQ(done->Error, "");
  const Strings files = [&] {
    Strings names;
    for (const auto& e : fs::directory_iterator(target / ".maildir" / ".Sent" / "cur")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }();
  ASSERT_EQ(files.size(), 1u);
  // The name begins with the message's own date, not the time of the export, and ends with the
  // letters in alphabetical order: \Seen and \Answered become "RS".
  EXPECT_TRUE(files[0].starts_with("1700000000.0-")) << files[0];
  EXPECT_TRUE(files[0].ends_with(":2,RS")) << files[0];
  // INBOX holds no message here, yet its directories are made, since they are created before any
  // message is read.
  EXPECT_TRUE(fs::is_empty(target / ".maildir" / "cur"));

  auto next = storage.GetExportInfo(ctx, kDomain, kIvan);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (types::ExportInfo{.Active = false, .Hostname = "", .TargetFolder = "/var/export/ivan@example.org",
                                      .Percent = 0, .Duration = "", .Error = ""}));

  // An unknown mailbox fails in its estimate: the record ends failed.
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, "nobody@example.org", (tmp / "none").string()));
  const auto failed = waitExport("nobody@example.org");
  EXPECT_FALSE(failed.Active);
  EXPECT_EQ(failed.Percent, 0);
  EXPECT_EQ(failed.Duration, "");
  EXPECT_FALSE(fs::exists(tmp / "none" / ".maildir"));
}

// The export job's free-space figure is the seam: a target with less room than 1.1 times the
// mailbox's live messages (INBOX and its own folders; a deleted message does not count) ends the
// record failed with the job's text before anything is written, reported once; with just enough
// room the same mailbox is exported.
TEST_F(PgStorageJobsTest, ExportWithoutRoomIsReportedFailedOnce) {
  if (!db) return;
  // Shared with the callback, because the storage belongs to the fixture and outlives this test's
  // locals. It is atomic because the job may read it from another thread.
  auto free = std::make_shared<std::atomic<uint64_t>>(0);
  storage.SetExportOptions({.now = {},
                            .freeSpace = [free](const std::string&) { return free->load(); },
                            .hostname = [] { return std::string("node1"); }});
  // SetUp has already initialised the storage, so Init runs again now that the options have been
  // changed, before any export starts.
  ASSERT_TRUE(storage.Init(ctx));
  const std::string inbox = "Subject: a\r\n\r\n" + std::string(1000, 'a') + "\r\n";
  const std::string sent = "Subject: s\r\n\r\n" + std::string(2000, 's') + "\r\n";
  add(kIvanPrefix, "INBOX", inbox, {}, 1700000000);
  add(kIvanPrefix, "Sent", sent, {"\\Seen"}, 1700000000);
  // Far larger than the two live messages together. Were it counted, the second export below would
  // be short of room as well.
  const int64_t gone = add(kIvanPrefix, "INBOX", std::string(100000, 'd'), {}, 1700000000);
  exec(fmt::format("update {} set deleted = true where id = {}", t(kIvanPrefix, "message"), gone));
  // The bodies are 1016 and 2016 bytes, 3032 together, and 1.1 times that is 3335.2. The cast
  // drops the fraction, so the first export is offered 3334 bytes and must fail, while the second
  // is offered 3336 and must pass.
  const double needed = static_cast<double>(inbox.size() + sent.size()) * 1.1;

  const fs::path target = tmp / "short";
  *free = static_cast<uint64_t>(needed) - 1;
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, target.string()));
  // Read once, without polling: the test expects the check for room to be over by the time the
  // start returns.
  auto failed = storage.GetExportInfo(ctx, kDomain, kIvan);
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(*failed, (types::ExportInfo{.Active = false, .Hostname = "node1", .TargetFolder = target.string(),
                                        .Percent = 0, .Duration = "", .Error = "Недостаточно места в целевой папке"}));
  // is_empty throws for a path that does not exist, so this also requires that the target
  // directory itself was created.
  EXPECT_TRUE(fs::is_empty(target));
  auto next = storage.GetExportInfo(ctx, kDomain, kIvan);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (types::ExportInfo{.Active = false, .Hostname = "", .TargetFolder = "/var/export/ivan@example.org",
                                      .Percent = 0, .Duration = "", .Error = ""}));

  const fs::path roomy = tmp / "roomy";
  *free = static_cast<uint64_t>(needed) + 1;
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, roomy.string()));
  const auto done = waitExport(kIvan);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Percent, 100);
  EXPECT_EQ(done.Hostname, "node1");
  EXPECT_EQ(done.TargetFolder, roomy.string());
  // One file, although INBOX has two rows: the message marked deleted is not exported.
  EXPECT_EQ(exported(roomy / ".maildir").size(), 1u);
  EXPECT_EQ(exported(roomy / ".maildir" / ".Sent").size(), 1u);
}

// A second start while the mailbox's export runs (here held up by a lock on the payloads) changes
// neither the record nor the file system; the running export then ends as it would have.
TEST_F(PgStorageJobsTest, ASecondStartWhileTheExportRunsChangesNothing) {
  if (!db) return;
  add(kIvanPrefix, "INBOX", "Subject: a\r\n\r\nbody\r\n", {}, 1700000000);
  const std::string payloads = t(kIvanPrefix, "message_payload");
  auto lock = mainPool->Begin(ctx);
  ASSERT_TRUE(lock) << lock.error().Message();
  // Access exclusive conflicts with every other lock mode, even that of a plain select, so the
  // export stops at its first read of the payloads until this transaction ends.
  ASSERT_TRUE(lock->Exec(ctx, fmt::format("lock table {} in access exclusive mode", payloads)));

  const fs::path first = tmp / "first";
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, first.string()));
  // Counts the requests still waiting for a lock on this table. The test's own lock is granted and
  // so not counted; a result of 1 means that the export is blocked and surely still running.
  const std::string waiting =
      fmt::format("select count(*) from pg_locks where not granted and relation = '{}'::regclass", payloads);
  for (int i = 0; i < 600 && one(waiting) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(one(waiting), "1") << "the export never reached the payloads";

  const std::string key = fmt::format("{}|example.org|ExportInfos", sql::kRoot);
  // Taken before the report is read, so the comparison below covers both the reading of a running
  // export's report and the second start.
  const auto before = store->GetString(ctx, key);
  ASSERT_TRUE(before);
  auto running = storage.GetExportInfo(ctx, kDomain, kIvan);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(running->Active);
  EXPECT_EQ(running->TargetFolder, first.string());
  EXPECT_EQ(running->Error, "");
  ASSERT_TRUE(storage.StartExportMailbox(ctx, kDomain, kIvan, (tmp / "second").string()));
  // A failed read becomes an empty string and so fails the comparison.
  EXPECT_EQ(store->GetString(ctx, key).value_or(""), *before);
  EXPECT_FALSE(fs::exists(tmp / "second"));

  // Ending the transaction releases the lock, and the blocked export goes on.
  ASSERT_TRUE(lock->Rollback(ctx));
  const auto done = waitExport(kIvan);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Percent, 100);
  EXPECT_EQ(done.TargetFolder, first.string());
  EXPECT_EQ(exported(first / ".maildir").size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "second"));
}

// Runs the job three times on one domain: a pass that only finds, a real deletion with the same
// condition, and a condition that cannot be parsed.
TEST_F(PgStorageJobsTest, PermDeletionJob) {
  if (!db) return;
  for (int i = 0; i < 5; ++i) add(kIvanPrefix, "INBOX", fmt::format("Subject: {}\r\n\r\nsale\r\n", i), {}, 1700000000);
  add(kIvanPrefix, "Sent", "Subject: s\r\n\r\nsale\r\n", {}, 1700000000);
  add(kIvanPrefix, "Sent", "Subject: k\r\n\r\nkeep\r\n", {}, 1700000000);
  add(kOlgaPrefix, "INBOX", "Subject: o\r\n\r\nsale\r\n", {}, 1700000000);
  types::MailsPermDeletionInfo info;
  info.Condition.Op = "and";
  info.Condition.Conditions = std::vector<Strings>{{"body", "=", "sale"}};
  info.OnlyFind = true;

  ASSERT_TRUE(storage.StartMailsPermDeletion(ctx, kDomain, info));
  const auto found = waitDeletion();
  EXPECT_EQ(found.Error, "");
  // Five matches in Ivan's INBOX, one in his Sent and one in Olga's INBOX; the "keep" message does
  // not match.
  EXPECT_EQ(found.Count, 7);
  EXPECT_FALSE(found.Active);
  // Reported once, then the default record.
  auto next = storage.GetMailsPermDeletionInfo(ctx, kDomain);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Percent, 0);
  EXPECT_EQ(next->Condition.Op, "and");
  ASSERT_TRUE(next->Condition.Conditions);
  ASSERT_EQ(next->Condition.Conditions->size(), 1u);
  EXPECT_EQ((*next->Condition.Conditions)[0][0], "date");
  // All of Ivan's own rows, five in INBOX and two in Sent, so the finding pass deleted nothing.
  // That this is also 7 is chance: the count above includes Olga's message and leaves out "keep".
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kIvanPrefix, "message"))), "7");

  // The deletion outlives the request that started it.
  info.OnlyFind = false;
  {
    // The request's context is cancelled right after the start, so a job that still used it would
    // end with an error instead of reaching 100 percent.
    auto [request, cancel] = WithCancel(ctx);
    ASSERT_TRUE(storage.StartMailsPermDeletion(request, kDomain, info));
    cancel();
  }
  const auto deleted = waitDeletion();
  EXPECT_EQ(deleted.Error, "");
  EXPECT_EQ(deleted.Percent, 100);
  EXPECT_EQ(deleted.Count, 0);
  EXPECT_EQ(column(fmt::format("select p.data from {} m join {} p on p.message_id = m.id", t(kIvanPrefix, "message"),
                               t(kIvanPrefix, "message_payload"))),
            Strings{"Subject: k\r\n\r\nkeep\r\n"});
  // The deletion was started for the domain, not for a mailbox, so Olga's matching message is gone
  // as well.
  EXPECT_EQ(one(fmt::format("select count(*) from {}", t(kOlgaPrefix, "message"))), "0");
  // The folder's stored counters must follow the deletion. All five INBOX messages were unread, so
  // both the total and the unseen count drop to 0.
  EXPECT_EQ(one(fmt::format("select concat_ws(' ', msg_count, unseen_count) from {} where name = 'INBOX'",
                            t(kIvanPrefix, "folder"))),
            "0 0");

  // A bad condition ends the job with its error.
  info.Condition.Conditions = std::vector<Strings>{{"date", "<", "2024-01-01"}};
  // The start is accepted all the same; the condition is refused inside the job, and the error
  // text is what ends the wait.
  ASSERT_TRUE(storage.StartMailsPermDeletion(ctx, kDomain, info));
  EXPECT_EQ(waitDeletion().Error, "unknown token");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
