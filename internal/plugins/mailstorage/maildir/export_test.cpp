// Mailbox exports over a real Maildir tree in a temporary folder, with the in-memory settings
// store holding the domain's MailDirRoot and the export job's state.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/helpers/maildirexport/exporter.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/export_tree.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"
#include "internal/plugins/settingsdb/job_state.hpp"
#include "internal/testsupport/fakeplugins/journal_capture.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::plugins::mailstorage::maildir {
namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
namespace maildirexport = common::helpers::maildirexport;
using testsupport::memsettings::Call;
using testsupport::memsettings::ScopedActive;
using testsupport::memsettings::Store;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Drops the trace that an error gathers on its way up, so a test can compare the bare message.
std::string Text(const Error& err) { return trace::UnTrace(err).Message(); }

void WriteFile(const fs::path& path, std::string_view content) {
  // An ofstream does not create directories, so the parents must exist before the file is opened.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below `dir` by relative path, with lstat semantics: "dir", "link", "other" or
// "file:" and the content.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  // The map sorts by path, so two trees can be compared whole and a listing comes out in a fixed
  // order.
  std::map<std::string, std::string> out;
  // The directory iterator would throw on a missing path. An empty result therefore means either a
  // missing or an empty directory, and a test that cares has to check which.
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const auto st = it->symlink_status();
    // A FIFO keeps this value and is never opened, because opening one for reading would wait for
    // a writer.
    std::string what = "other";
    if (fs::is_symlink(st)) {
      what = "link";
    } else if (fs::is_directory(st)) {
      what = "dir";
    } else if (fs::is_regular_file(st)) {
      std::ifstream in(it->path(), std::ios::binary);
      what = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[fs::relative(it->path(), dir).string()] = what;
  }
  return out;
}

// Gives the permission bits of the entry itself, not of a link's target. A missing path yields 0,
// which matches neither of the modes the tests expect, 0600 and 0700.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Hostname() {
  // The buffer is zeroed and its last byte is withheld from the call, so the name ends in a NUL
  // even if it was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// `diff -r want got`: its exit status and output.
std::pair<int, std::string> DiffR(const fs::path& want, const fs::path& got) {
  // The quotes protect spaces in the paths but not a single quote. Error output is merged in, so a
  // failing test also shows why diff itself could not run.
  const std::string cmd = fmt::format("diff -r '{}' '{}' 2>&1", want.string(), got.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to the end of the output before the stream is closed, so the text is complete when the
  // status is collected.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // diff exits with 0 for equal trees, 1 for differences and 2 for trouble; -1 stands for an end
  // without an exit status, such as by a signal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

constexpr std::string_view kAddress = "alice@example.com";
// The content of both files that the links lead to. Finding it in an export proves that a link was
// followed.
constexpr std::string_view kSecret = "outside the mailbox";

// The mailbox of alice@example.com below <tmp>/mail: an INBOX and the folders .Sent and .Trash.
// The files and directories of each folder's "cur" are first written to <tmp>/want/<folder>, then
// copied into the mailbox; the INBOX's "cur" also gets a link to a file outside the mailbox, a
// link to a directory outside it and a FIFO, none of which an export may carry.
class ExportTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and a random number keep test runs that share the temporary folder apart.
    tmp = fs::temp_directory_path() /
          fmt::format("vesk-maildir-export-{}-{}", getpid(), std::random_device{}());
    mailbox = tmp / "mail" / "example.com" / "alice";
    inbox = mailbox / ".maildir";
    want = tmp / "want";

    WriteFile(want / "INBOX" / "1700000000.M1P1.host:2,S", "From: a\r\n\r\nfirst\r\n");
    WriteFile(want / "INBOX" / "1700000001.M2P1.host:2,", "From: b\r\n\r\nsecond\r\n");
    WriteFile(want / "INBOX" / "kept-dir" / "inner.eml", "inner");
    // An empty directory has no file to bring it along, so it shows that directories are copied
    // for their own sake.
    fs::create_directories(want / "INBOX" / "kept-dir" / "empty");
    WriteFile(want / "Sent" / "1700000002.M3P1.host:2,S", "sent");
    WriteFile(want / "Trash" / "1700000004.M5P1.host:2,T", "trash");
    // "new" and "tmp" come first because they create the folder's own directory, which the copy to
    // "cur" needs as an existing parent.
    for (const auto& [folder, dir] : {std::pair{"INBOX", inbox}, std::pair{"Sent", inbox / ".Sent"},
                                      std::pair{"Trash", inbox / ".Trash"}}) {
      for (const char* sub : {"new", "tmp"}) fs::create_directories(dir / sub);
      fs::copy(want / folder, dir / "cur", fs::copy_options::recursive);
    }
    // Outside "cur" and therefore not exported: index, rule file, new mail, a non-folder.
    WriteFile(inbox / "vesk_info.sqlite3", "index");
    WriteFile(mailbox / "vesk_rules.json", "[]");
    WriteFile(inbox / "new" / "1700000003.M4P1.host", "unread");
    // It has a "cur" like a real folder, so only the missing leading dot keeps it out. The next
    // entry is the reverse case: a dot name that is no directory.
    fs::create_directories(inbox / "no-dot-folder" / "cur");
    WriteFile(inbox / ".file-not-folder", "x");

    WriteFile(tmp / "outside" / "secret.txt", kSecret);
    WriteFile(tmp / "outside" / "dir" / "secret.eml", kSecret);
    fs::create_symlink(tmp / "outside" / "secret.txt", inbox / "cur" / "link-to-file");
    fs::create_directory_symlink(tmp / "outside" / "dir", inbox / "cur" / "link-to-dir");
    // The listing does not mark a link as a directory, so this dot name is no folder. Were it
    // taken for one, opening it without following links would fail and end the whole export.
    fs::create_directory_symlink(tmp / "outside" / "dir", inbox / ".LinkedFolder");
    ASSERT_EQ(::mkfifo((inbox / "cur" / "pipe").c_str(), 0600), 0);

    // The domain and the local part are directories below this root, which gives the mailbox path
    // set above.
    ASSERT_TRUE(store->SetString(ctx, sdbPluginRoot + "|example.com|MailDirRoot",
                                 (tmp / "mail").string()));
    ASSERT_TRUE(storage.Init(ctx));
  }
  void TearDown() override { fs::remove_all(tmp); }

  // The job's state of the address once its export is no longer running.
  maildirexport::ExportInfo WaitForEnd(std::string_view address = kAddress) {
    // Reads the state through an exporter of its own and not through GetExportInfo, because that
    // call reports an ended export once and then forgets it.
    auto reader = maildirexport::NewExporter(ctx, settingsdb::JobStateStore());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto info = reader->GetInfo(sdbPluginRoot, address);
      EXPECT_TRUE(info) << info.error().Message();
      // After 20 seconds the state is returned although it is still Active, so a stuck job fails
      // the caller's status check instead of hanging the test.
      if (!info || info->Status != maildirexport::Status::Active ||
          std::chrono::steady_clock::now() > until) {
        return info ? *info : maildirexport::ExportInfo{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The domain argument deliberately differs from the address's own domain, so a correct report
  // shows that the address alone selects the export. Reading an ended export this way uses up its
  // record.
  types::ExportInfo Report(std::string_view address = kAddress) {
    auto info = storage.GetExportInfo(ctx, "ignored.example", address);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? *info : types::ExportInfo{};
  }

  static types::ExportInfo NotFound(std::string_view address) {
    types::ExportInfo info;
    info.TargetFolder = fmt::format("/var/export/{}", address);
    return info;
  }

  const Context ctx = Context::Background();
  fs::path tmp, mailbox, inbox, want;
  std::shared_ptr<Store> store = std::make_shared<Store>();
  // Members are destroyed in reverse order, so the storage goes first, while the settings store
  // and the journal capture are still in place. Keep the storage declared last.
  ScopedActive active{store};
  testsupport::fakeplugins::JournalCapture journal;
  maildirStorage storage;
};

// Runs a whole export through the plug-in, then checks the saved states, the copied tree, the
// journal, a repeated start and the report, in that order, since the report removes the record the
// earlier checks read.
TEST_F(ExportTest, CopiesEachFoldersCurWithoutFollowingLinksAndReportsTheEndOnce) {
  const fs::path target = tmp / "export" / "alice";
  ASSERT_TRUE(storage.StartExportMailbox(ctx, "example.com", kAddress, target.string()));
  const auto state = WaitForEnd();
  ASSERT_EQ(state.Status, maildirexport::Status::Finished);
  // The state was saved at the start, after each of the eight entries of the three "cur"
  // directories (the percents themselves: the next test) and at the end.
  const std::string stateKey = sdbPluginRoot + "|example.com|ExportInfos";
  // kept-dir counts as one entry whatever it holds, because progress is recorded per entry of a
  // "cur" and not inside copied directories. That makes 1 + 8 + 1 saves.
  EXPECT_EQ(std::ranges::count(store->Calls(), Call{"SetString", stateKey}), 10);

  // The tree: the three folders with cur, new and tmp; of the mailbox only what "cur" holds.
  for (const char* dir : {".maildir", ".maildir/.Sent", ".maildir/.Trash"}) {
    for (const char* sub : {"cur", "new", "tmp"}) EXPECT_EQ(Mode(target / dir / sub), 0700u);
  }
  for (const auto& [folder, cur] :
       {std::pair{"INBOX", ".maildir/cur"}, std::pair{"Sent", ".maildir/.Sent/cur"},
        std::pair{"Trash", ".maildir/.Trash/cur"}}) {
    // The comparison works in both directions, so a lost message and a wrongly copied link or FIFO
    // both show up. It ignores modes, which are checked separately.
    const auto [status, out] = DiffR(want / folder, target / cur);
    EXPECT_EQ(status, 0) << folder << ":\n" << out;
    EXPECT_EQ(out, "") << folder;
  }
  const auto exported = Tree(target);
  std::vector<std::string> names;
  for (const auto& [path, what] : exported) {
    names.push_back(path);
    EXPECT_NE(what, "file:" + std::string(kSecret)) << path;
    EXPECT_NE(what, "link") << path;
  }
  // The list is exact: an index file, a rule file, unread mail or a further folder in the target
  // would fail it.
  EXPECT_EQ(names, (std::vector<std::string>{
                       ".maildir",
                       ".maildir/.Sent",
                       ".maildir/.Sent/cur",
                       ".maildir/.Sent/cur/1700000002.M3P1.host:2,S",
                       ".maildir/.Sent/new",
                       ".maildir/.Sent/tmp",
                       ".maildir/.Trash",
                       ".maildir/.Trash/cur",
                       ".maildir/.Trash/cur/1700000004.M5P1.host:2,T",
                       ".maildir/.Trash/new",
                       ".maildir/.Trash/tmp",
                       ".maildir/cur",
                       ".maildir/cur/1700000000.M1P1.host:2,S",
                       ".maildir/cur/1700000001.M2P1.host:2,",
                       ".maildir/cur/kept-dir",
                       ".maildir/cur/kept-dir/empty",
                       ".maildir/cur/kept-dir/inner.eml",
                       ".maildir/new",
                       ".maildir/tmp",
                   }));
  // Modes are set by the export and not taken from the source, whose files were created with the
  // process's default permissions.
  EXPECT_EQ(Mode(target / ".maildir/cur/1700000000.M1P1.host:2,S"), 0600u);
  EXPECT_EQ(Mode(target / ".maildir/cur/kept-dir"), 0700u);
  const std::string cur = (inbox / "cur").string();
  // Other journal lines may stand between these, and their order is not checked.
  EXPECT_THAT(journal.Lines(),
              IsSupersetOf({fmt::format("[DEBUG] export: {}/link-to-dir skipped: a symbolic link", cur),
                            fmt::format("[DEBUG] export: {}/link-to-file skipped: a symbolic link", cur),
                            fmt::format("[DEBUG] export: {}/pipe skipped: neither a file nor a "
                                        "directory",
                                        cur)}));

  // While the ended export is still recorded, another start changes nothing.
  const fs::path other = tmp / "export" / "again";
  ASSERT_TRUE(storage.StartExportMailbox(ctx, "example.com", kAddress, other.string()));
  EXPECT_FALSE(fs::exists(other));
  // Equality covers the target and the duration too, so the second start neither replaced the
  // record nor ran the job again.
  EXPECT_EQ(WaitForEnd(), state);

  // This first report removes the record of the ended export, so the state had to be read before
  // it. The second report below finds nothing.
  const auto report = Report();
  EXPECT_FALSE(report.Active);
  EXPECT_EQ(report.Hostname, Hostname());
  EXPECT_EQ(report.TargetFolder, target.string());
  EXPECT_EQ(report.Percent, 100);
  // The state holds the duration as a count of nanoseconds, while the report carries it as
  // formatted text.
  EXPECT_EQ(report.Duration,
            common::timeutil::FormatDuration(std::chrono::nanoseconds(state.Duration)));
  EXPECT_NE(report.Duration, "");
  EXPECT_EQ(report.Error, "");
  EXPECT_EQ(Report(), NotFound(kAddress));
}

// Calls the work directly, without the job. Eight entries make steps of 100 / 8 = 12.5, which a
// double holds exactly, so the values can be compared without a tolerance. The skipped links and
// the FIFO bring 50, 62.5 and 75.
TEST_F(ExportTest, WorkReportsThePercentAfterEachEntryAndSkipsLinksAsDone) {
  // INBOX cur: two messages, kept-dir, two links and the FIFO; Sent and Trash: one message each.
  std::vector<double> percents;
  ASSERT_TRUE(ExportWork(ctx, mailbox.string(), (tmp / "t").string(), [&](double p) {
    percents.push_back(p);
    return Status{};
  }));
  EXPECT_THAT(percents, ElementsAre(12.5, 25, 37.5, 50, 62.5, 75, 87.5, 100));
}

TEST_F(ExportTest, WorkFailsWhenAListedFileIsGone) {
  // After the first message is copied, the second one, already listed, disappears.
  const fs::path gone = inbox / "cur" / "1700000001.M2P1.host:2,";
  std::vector<double> percents;
  // The callback runs between two entries, when the names of this "cur" are already listed.
  // Removing the file here makes the lstat of the next entry fail.
  auto st = ExportWork(ctx, mailbox.string(), (tmp / "t").string(), [&](double p) {
    percents.push_back(p);
    fs::remove(gone);
    return Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), fmt::format("lstat {}: No such file or directory", gone.string()));
  // Progress is recorded only after an entry has succeeded, so the failed second one adds no
  // percent.
  EXPECT_THAT(percents, ElementsAre(12.5));
  // What was copied stays.
  EXPECT_TRUE(fs::exists(tmp / "t" / ".maildir/cur/1700000000.M1P1.host:2,S"));

  // A failed progress record ends the work with its error.
  auto stopped = ExportWork(ctx, mailbox.string(), (tmp / "u").string(),
                            [](double) -> Status { return Fail(NewError("store down")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(Text(stopped.error()), "store down");
}

TEST_F(ExportTest, EstimateAddsTheFilesDirectlyInEachCur) {
  // The expected sum is 18 + 19 + 4 + 5 = 46 bytes: two INBOX messages, "sent" and "trash".
  const auto size = ExportEstimate(mailbox.string());
  ASSERT_TRUE(size) << size.error().Message();
  // The three messages; not kept-dir's content, the links, the FIFO or anything outside cur.
  EXPECT_EQ(*size, int64_t(std::string_view("From: a\r\n\r\nfirst\r\n").size() +
                           std::string_view("From: b\r\n\r\nsecond\r\n").size() + 4 + 5));

  // .Trash itself remains and is still listed as a folder, so opening its "cur" fails. A folder
  // without "cur" is an error and not an empty folder.
  fs::remove_all(inbox / ".Trash" / "cur");
  const auto failed = ExportEstimate(mailbox.string());
  ASSERT_FALSE(failed);
  // The returned text does not name the cause; the path and the system error go to the journal
  // only.
  EXPECT_EQ(Text(failed.error()), "Не получилось получить информацию о размере maildir");
  EXPECT_TRUE(trace::IsTracedError(failed.error()));
  EXPECT_THAT(journal.Lines().back(),
              ::testing::StartsWith(fmt::format("[DEBUG] open {}: No such file or directory",
                                                (inbox / ".Trash" / "cur").string())));

  // The export job records the failed estimate; the report shows it once.
  ASSERT_TRUE(storage.StartExportMailbox(ctx, "example.com", kAddress, (tmp / "t").string()));
  EXPECT_EQ(WaitForEnd().Status, maildirexport::Status::Error);
  const auto report = Report();
  EXPECT_FALSE(report.Active);
  EXPECT_EQ(report.TargetFolder, (tmp / "t").string());
  // No entry was copied, so no percent was ever recorded, and a failed export reports no duration.
  EXPECT_EQ(report.Percent, 0);
  EXPECT_EQ(report.Duration, "");
  EXPECT_EQ(Report(), NotFound(kAddress));
}

TEST_F(ExportTest, AFailedCopyIsReportedOnce) {
  // A file where the export wants its INBOX directory.
  const fs::path target = tmp / "blocked";
  // The source is intact, so the estimate succeeds and the failure comes from the work, which
  // cannot create "cur" below a regular file.
  WriteFile(target / ".maildir", "in the way");
  ASSERT_TRUE(storage.StartExportMailbox(ctx, "example.com", kAddress, target.string()));
  EXPECT_EQ(WaitForEnd().Status, maildirexport::Status::Error);
  const auto report = Report();
  EXPECT_FALSE(report.Active);
  EXPECT_EQ(report.TargetFolder, target.string());
  EXPECT_EQ(report.Hostname, Hostname());
  EXPECT_EQ(report.Duration, "");
  EXPECT_EQ(Report(), NotFound(kAddress));
}

TEST_F(ExportTest, ExportsRunWithTheContextGivenToInit) {
  auto [initCtx, cancel] = WithCancel(Context::Background());
  // A second storage is needed because the fixture's own was initialised with a context that is
  // never cancelled.
  maildirStorage ended;
  ASSERT_TRUE(ended.Init(initCtx));
  cancel();
  const fs::path target = tmp / "t";
  // The context of this call is still live. If the job ran with it, the export would finish
  // instead of ending in an error.
  ASSERT_TRUE(ended.StartExportMailbox(ctx, "example.com", kAddress, target.string()));
  EXPECT_EQ(WaitForEnd().Status, maildirexport::Status::Error);
  // The target exists although the work made nothing in it: ExportWork checks the context before
  // creating a folder's directories. Tree is also empty for a missing path, hence the separate
  // check.
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(Tree(target).empty());
}

TEST_F(ExportTest, AnAddressNeverExportedIsNotFound) {
  EXPECT_EQ(Report("bob@example.com"), NotFound("bob@example.com"));
  // An address without "@" is an error, unlike a well-formed one that was never exported.
  auto none = storage.GetExportInfo(ctx, "example.com", "bob");
  ASSERT_FALSE(none);
  EXPECT_EQ(Text(none.error()), "unknown email format: bob");
  EXPECT_TRUE(trace::IsTracedError(none.error()));
}

TEST_F(ExportTest, RefusesAddressesWhosePartsAreNotSinglePathEntries) {
  using namespace std::string_literals;
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "a\0b"s};
  std::vector<std::string> addresses = {"alice", "alice@example.com@x", "@", "alice@@example.com"};
  // Each bad part is tried on both sides of the "@", which with the four above makes 14 addresses.
  for (const auto& name : bad) {
    addresses.push_back(name + "@example.com");
    addresses.push_back("alice@" + name);
  }
  // Taken once before all attempts, so anything a refused start leaves behind, target folder
  // included, shows in the comparison after the loop.
  const auto before = Tree(tmp);
  for (const auto& address : addresses) {
    // Prints the address in escaped form, so the NUL and the empty parts are visible in a failure.
    SCOPED_TRACE(::testing::PrintToString(address));
    auto st = storage.StartExportMailbox(ctx, "example.com", address, (tmp / "t").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(Text(st.error()), "unknown email format: " + address);
    EXPECT_TRUE(trace::IsTracedError(st.error()));
  }
  EXPECT_EQ(Tree(tmp), before);
  // A refused start must not leave a job state for the domain either.
  EXPECT_EQ(*store->GetString(ctx, sdbPluginRoot + "|example.com|ExportInfos"), "");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir
