// The plug-in object's delegated mailbox access and shared-folder administration, called through
// the mail-storage interface: what each answers and stores, the argument errors that come before
// any statement, and the errors that are only DEBUG lines.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/common/helpers/imap_utf7.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/mailbox_test_fixture.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {
namespace {

using common::timeutil::Time;
using sql::JournalCapture;
using sql::kBrokenDomain;
using sql::kDomain;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The error's own text, or "ok".
std::string Text(const Error& err) { return err ? common::trace::UnTrace(err).Message() : "ok"; }
// Success gives "ok" whatever the value is. An error goes through the overload above, which strips
// the trace, so tests can compare the bare message without source positions.
template <typename T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : Text(r.error());
}

// The list's order is kept, so one string comparison checks both the folders and their sorting.
std::string names(const std::vector<types::SharedFolderMeta>& folders) {
  Strings out;
  for (const auto& f : folders) out.push_back(f.CName + "/" + f.Creator);
  return fmt::format("{}", fmt::join(out, " "));
}

// The mailbox "owner@example.org" registered with its tables, and the object initialised on the
// same test database, its clock one minute further at each reading.
class PgStorageSharedTest : public sql::MailboxesTest {
protected:
  void SetUp() override {
    MailboxesTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before anything uses the database.
    if (IsSkipped() || HasFatalFailure()) return;
    registerMbox(kDomain, owner);
    // The tables are made under the prefix that GetPrefix gives for the owner, the same one the
    // plug-in's methods derive from the address, so both sides meet in the same tables.
    migrateMbox(tools::GetPrefix(owner));
    ASSERT_TRUE(storage.Init(ctx));
    // The clock moves before it answers: the first reading is 1'700'000'060, the next
    // 1'700'000'120. Grants added one after another thus get different times, and ordering them by
    // created_at has one possible result.
    storage.SetClock([this] { return Time::FromUnix(clock_ += 60); });
  }
  // The owner's grants "access_to/type", newest first.
  std::string grants() {
    // string_agg gives null over no rows; coalesce turns that into an empty string, so a mailbox
    // without grants reads as "".
    return one(fmt::format("select coalesce(string_agg(access_to || '/' || type, ' ' order by created_at desc), '') "
                           "from {}",
                           migrate::MboxTable(tools::GetPrefix(owner), "mailbox_shared_access")->Text()));
  }
  // The rows of shared_folder_access "domain/creator/name/group/email", sorted.
  std::string folderRows() {
    return one(
        "select coalesce(string_agg(domain || '/' || creator || '/' || name || '/' || group_access || '/' || "
        "email_access, ' ' order by domain, name, group_access, email_access), '') from shared_folder_access");
  }

  const std::string owner = "owner@example.org";
  pgStorage storage;
  // The tests call through the interface reference, so they check the overrides that a user of the
  // interface reaches.
  Plugin& plugin = storage;

private:
  int64_t clock_ = 1'700'000'000;
};

// Each operation once, in an order that builds on the ones before: its answer, or the rows it
// left, as text; none may answer "not implemented".
TEST_F(PgStorageSharedTest, EveryOperationAnswersThroughThePluginInterface) {
  // A name outside ASCII shows which form each operation uses: it is passed and stored in modified
  // UTF-7, while the folder list is expected to give it decoded.
  const std::string shared = common::helpers::ToImap4Utf7("Общие");
  // run makes the call and returns its error. seen is called after run has succeeded, so it may
  // dereference the result that run stored.
  struct Step {
    std::string name;
    std::function<Error()> run;
    std::function<std::string()> seen;
    std::string want;
  };
  // These hold each answer between a step's run and its seen. Both lambdas capture them by
  // reference, so they are declared before the steps and outlive them.
  Result<Page<std::string>> granted;
  Result<bool> held;
  Result<std::pair<types::SharedFolderMeta, int64_t>> folder;
  Result<Page<types::SharedFolderMeta>> folders;
  Result<std::string> creator;
  bool exists = false;
  Result<std::any> none;
  const std::vector<Step> steps = {
      {"AddMailboxSharedAccess",
       [&] {
         // The leading blank and the capitals are deliberate: this grant has to land in the same
         // tables as the two below, which use the plain address. Each later call runs only if the
         // one before it succeeded, so the first error is the one returned.
         auto st = plugin.AddMailboxSharedAccess(ctx, kDomain, " Owner@Example.org", "ann@example.org", "read");
         if (st) st = plugin.AddMailboxSharedAccess(ctx, kDomain, owner, "staff", "read");
         if (st) st = plugin.AddMailboxSharedAccess(ctx, kDomain, owner, "bob@example.org", "full");
         return st ? Error() : st.error();
       },
       [&] { return grants(); }, "bob@example.org/full staff/read ann@example.org/read"},
      {"MailboxSharedAccessList",
       [&] {
         // The "full" grant of bob is filtered out by the type, which leaves two of the three
         // grants, newest first.
         granted = plugin.MailboxSharedAccessList(ctx, kDomain, owner, "read", {});
         return granted ? Error() : granted.error();
       },
       [&] { return fmt::format("{} of {}", fmt::join(granted->first, ","), granted->second); },
       "staff,ann@example.org of 2"},
      {"CheckMailboxSharedAccess",
       [&] {
         // joe has no grant and staff has one, so this shows that a single match suffices.
         held = plugin.CheckMailboxSharedAccess(ctx, kDomain, owner, Strings{"joe@example.org", "staff"});
         return held ? Error() : held.error();
       },
       [&] { return fmt::format("{}", *held); }, "true"},
      {"DeleteMailboxSharedAccess",
       [&] {
         // With no grantee and no search text the type is the sole filter: both read grants go and
         // bob's full grant stays.
         auto st = plugin.DeleteMailboxSharedAccess(ctx, kDomain, owner, "", "read", "");
         return st ? Error() : st.error();
       },
       [&] { return grants(); }, "bob@example.org/full"},
      {"CreateSharedFolder",
       [&] {
         // Creating a folder leaves one row with neither group nor address. The grants added later
         // are further rows beside it.
         auto st = plugin.CreateSharedFolder(ctx, kDomain, owner, shared);
         return st ? Error() : st.error();
       },
       [&] { return folderRows(); }, fmt::format("example.org/owner@example.org/{}//", shared)},
      {"AddSharedFolderAccess",
       [&] {
         // The creator is passed empty, yet the expected grant rows carry the owner's address, so
         // the stored creator does not come from this argument.
         plugin.AddSharedFolderAccess(ctx, kDomain, shared, "", "ann@example.org", "");
         plugin.AddSharedFolderAccess(ctx, kDomain, shared, "", "", "staff");
         return Error();
       },
       [&] { return folderRows(); },
       fmt::format("example.org/owner@example.org/{0}// example.org/owner@example.org/{0}//ann@example.org "
                   "example.org/owner@example.org/{0}/staff/",
                   shared)},
      {"GetSharedFolder",
       [&] {
         // The last flag asks for groups: the answer lists staff, leaves the addresses empty
         // although ann has a grant, and counts 1.
         folder = plugin.GetSharedFolder(ctx, kDomain, owner, shared, true, true, {});
         return folder ? Error() : folder.error();
       },
       [&] {
         return fmt::format("{} {} [{}] [{}] {}", folder->first.Name, folder->first.Creator,
                            fmt::join(folder->first.Groups, ","), fmt::join(folder->first.Emails, ","),
                            folder->second);
       },
       fmt::format("{} owner@example.org [staff] [] 1", shared)},
      {"GetSharedFolderNamesAndOwners",
       [&] {
         // No creator and userAccess false list the domain's folders without narrowing them to a
         // user. The expected name is the decoded one, unlike in the steps around it.
         folders = plugin.GetSharedFolderNamesAndOwners(ctx, kDomain, "", false, {});
         return folders ? Error() : folders.error();
       },
       [&] { return fmt::format("{} of {}", names(folders->first), folders->second); },
       "Общие/owner@example.org of 1"},
      {"GetSharedFolderOwner",
       [&] {
         creator = plugin.GetSharedFolderOwner(ctx, kDomain, shared);
         return creator ? Error() : creator.error();
       },
       [&] { return *creator; }, owner},
      {"SharedFolderExists",
       [&] {
         // Both answers are needed: a method that returned true for any name would pass the first
         // half and fail the second.
         exists = plugin.SharedFolderExists(ctx, kDomain, shared) && !plugin.SharedFolderExists(ctx, kDomain, "Other");
         return Error();
       },
       [&] { return fmt::format("{}", exists); }, "true"},
      {"DeleteSharedFolderAccess",
       [&] {
         // Only ann's row may go. The group is empty, and the staff grant and the folder's own row
         // have to survive.
         plugin.DeleteSharedFolderAccess(ctx, kDomain, shared, "ann@example.org", "");
         return Error();
       },
       [&] { return folderRows(); },
       fmt::format("example.org/owner@example.org/{0}// example.org/owner@example.org/{0}/staff/", shared)},
      {"DeleteSharedFolderAllAccesses",
       [&] {
         // The "false" in the expected text is has_value() of the empty std::any. The folder's own
         // row remains, as this operation removes grants and not the folder.
         none = plugin.DeleteSharedFolderAllAccesses(ctx, kDomain, shared);
         return none ? Error() : none.error();
       },
       [&] { return fmt::format("{} {}", none->has_value(), folderRows()); },
       fmt::format("false example.org/owner@example.org/{}//", shared)},
      {"DeleteSharedFolder",
       [&] {
         auto st = plugin.DeleteSharedFolder(ctx, kDomain, shared);
         return st ? Error() : st.error();
       },
       [&] {
         // Two places are checked, split by the bar: no access rows are left before it, and the
         // folder table of the shared prefix holds 0 rows of that name after it.
         return folderRows() + "|" + one(fmt::format("select count(*) from {} where name = '{}'",
                                                     migrate::MboxTable(migrate::kSharedFolderPrefix, "folder")->Text(),
                                                     shared));
       },
       "|0"},
  };
  // The order of the list matters, since each step starts from the rows the earlier ones left. The
  // first error ends the test, because seen would otherwise dereference a failed result.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Error err = step.run();
    // This is tested ahead of the general check, so an operation without an implementation fails
    // on its own assertion.
    ASSERT_FALSE(err && Is(err, common::errors::ErrNotImplemented));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(step.seen(), step.want);
  }
}

TEST_F(PgStorageSharedTest, DelegatedAccessBeforeInitIsAnError) {
  // The fixture's storage is already initialised, so a second object is needed whose Init was not
  // called. The arguments below are valid ones, which lets the calls get past the argument checks
  // to the missing registry.
  pgStorage fresh;
  Plugin& p = fresh;
  const std::string want = "pgStorage is not initialised";
  EXPECT_EQ(Text(p.AddMailboxSharedAccess(ctx, kDomain, owner, "ann", "read")), want);
  EXPECT_EQ(Text(p.CheckMailboxSharedAccess(ctx, kDomain, owner, Strings{"ann"})), want);
  EXPECT_EQ(Text(p.DeleteMailboxSharedAccess(ctx, kDomain, owner, "ann", "read", "")), want);
  EXPECT_EQ(Text(p.MailboxSharedAccessList(ctx, kDomain, owner, "read", {})), want);
  EXPECT_EQ(Text(p.CreateSharedFolder(ctx, kDomain, owner, "F")), want);
  EXPECT_EQ(Text(p.GetSharedFolderOwner(ctx, kDomain, "F")), want);
  // The capture begins here, after the calls that return their errors. The next two cannot return
  // one, so each has to leave exactly one DEBUG line.
  JournalCapture journal;
  EXPECT_FALSE(p.SharedFolderExists(ctx, kDomain, "F"));
  p.AddSharedFolderAccess(ctx, kDomain, "F", owner, "ann", "");
  const Strings lines = journal.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("[DEBUG] pgStorage is not initialised"));
}

// The domain's database does not exist, so any statement would fail with another error.
TEST_F(PgStorageSharedTest, ArgumentErrorsComeBeforeAnyStatement) {
  const types::Pagination page;
  struct Case {
    std::string name;
    std::function<Error()> run;
    std::string want;
  };
  // The operations return different result types; this reduces each to a plain Error so that one
  // std::function type fits all the cases.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  const std::vector<Case> cases = {
      {"create without creator", [&] { return err(plugin.CreateSharedFolder(ctx, kBrokenDomain, "", "F")); },
       "invalid arguments. creator: (), name: (F)"},
      {"create without name", [&] { return err(plugin.CreateSharedFolder(ctx, kBrokenDomain, owner, "")); },
       "invalid arguments. creator: (owner@example.org), name: ()"},
      {"delete without name", [&] { return err(plugin.DeleteSharedFolder(ctx, kBrokenDomain, "")); },
       "empty folder name"},
      {"delete grants without name", [&] { return err(plugin.DeleteSharedFolderAllAccesses(ctx, kBrokenDomain, "")); },
       "empty folder name"},
      {"get without name",
       [&] { return err(plugin.GetSharedFolder(ctx, kBrokenDomain, owner, "", false, false, page)); },
       "invalid arguments. name: (), creator: (owner@example.org)"},
      {"get for a user without creator",
       [&] { return err(plugin.GetSharedFolder(ctx, kBrokenDomain, "", "F", true, true, page)); },
       "invalid arguments. name: (F), creator: ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.run();
    // Each case must fail; the exact text then proves that the argument check answered and not the
    // connection to the missing database.
    ASSERT_TRUE(e);
    EXPECT_EQ(Text(e), c.want);
  }

  // The grant changes have no error result: each argument error is one DEBUG line, and nothing
  // else is tried.
  JournalCapture journal;
  // The first and last calls lack any grantee, the middle one lacks the folder although both kinds
  // of grantee are given.
  plugin.AddSharedFolderAccess(ctx, kBrokenDomain, "F", owner, "", "");
  plugin.AddSharedFolderAccess(ctx, kBrokenDomain, "", owner, "ann@example.org", "staff");
  plugin.DeleteSharedFolderAccess(ctx, kBrokenDomain, "F", "", "");
  const Strings lines = journal.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] invalid arguments. name: (F), group: (), email: ()"));
  // The call passed the address before the group, so this line also shows that the two were not
  // swapped on the way to the message.
  EXPECT_THAT(lines[1], HasSubstr("[DEBUG] invalid arguments. name: (), group: (staff), email: (ann@example.org)"));
  EXPECT_THAT(lines[2], HasSubstr("[DEBUG] invalid arguments. name: (F), group: (), email: ()"));
}

TEST_F(PgStorageSharedTest, GrantChangesThatFailAreOnlyDebugLines) {
  JournalCapture journal;
  // The arguments are complete and the registry exists, so these calls get as far as the database
  // and fail there. One grant goes by address and the other by group.
  plugin.AddSharedFolderAccess(ctx, kBrokenDomain, "F", owner, "ann@example.org", "");
  plugin.DeleteSharedFolderAccess(ctx, kBrokenDomain, "F", "", "staff");
  // The connection pool may write lines of its own, without a trace.
  Strings traced;
  // Keeping the lines with a trace leaves those written for a failed change, so the count of two
  // does not depend on what the pool logs.
  for (const auto& line : journal.Lines()) {
    if (line.find("TRACE:") != std::string::npos) traced.push_back(line);
  }
  ASSERT_EQ(traced.size(), 2u) << fmt::format("{}", fmt::join(traced, "\n"));
  EXPECT_THAT(traced[0], HasSubstr("[DEBUG] failed to connect"));
  // The trace has to name the public method and not the shared helper, which holds as long as the
  // helper's location default is evaluated in that method.
  EXPECT_THAT(traced[0], HasSubstr("pgStorage::AddSharedFolderAccess [.../pgsql2/pg_storage_shared.cpp:"));
  EXPECT_THAT(traced[1], HasSubstr("[DEBUG] failed to connect"));
  EXPECT_THAT(traced[1], HasSubstr("pgStorage::DeleteSharedFolderAccess [.../pgsql2/pg_storage_shared.cpp:"));
}

TEST_F(PgStorageSharedTest, AFolderNotFoundIsNoAccessForAUserAndNotThereOtherwise) {
  ASSERT_TRUE(plugin.CreateSharedFolder(ctx, kDomain, owner, "Common"));
  // bob gets a grant but is not the creator, which is the difference the cases below turn on.
  plugin.AddSharedFolderAccess(ctx, kDomain, "Common", "", "bob@example.org", "");
  const types::Pagination page;
  struct Case {
    std::string creator, name;
    bool byCreator;
    std::string want;
  };
  // With byCreator the creator must match exactly: bob's grant does not help him, and the owner in
  // capitals is refused too. Without it the creator is ignored, so bob gets "Common". Folder names
  // are matched with their case, so "common" is not found.
  const std::vector<Case> cases = {
      {"bob@example.org", "Common", true,
       "no access to folder: (Common) for user: (bob@example.org) in domain: (example.org)"},
      {"OWNER@example.org", "Common", true,
       "no access to folder: (Common) for user: (OWNER@example.org) in domain: (example.org)"},
      {"bob@example.org", "Missing", true,
       "no access to folder: (Missing) for user: (bob@example.org) in domain: (example.org)"},
      {"", "Missing", false, "folder: (Missing) does not exist in domain: (example.org)"},
      {owner, "common", false, "folder: (common) does not exist in domain: (example.org)"},
      {"bob@example.org", "Common", false, "ok"},
      {owner, "Common", true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.creator + " " + c.name);
    auto got = plugin.GetSharedFolder(ctx, kDomain, c.creator, c.name, c.byCreator, false, page);
    EXPECT_EQ(Text(got), c.want);
    // groups is false in these calls, so the answer carries the addresses, here bob's single
    // grant, and the count refers to them.
    if (got) {
      EXPECT_EQ(got->first.Creator, owner);
      EXPECT_EQ(got->first.Emails, Strings{"bob@example.org"});
      EXPECT_EQ(got->second, 1);
    }
  }
}

TEST_F(PgStorageSharedTest, FolderListsAreSortedByTheirUTF8NameInByteOrder) {
  // The folders are made in an order unlike the expected one, so an unsorted list would fail. Beta
  // alone belongs to bob, which gives the lookup by creator something to leave out.
  for (const std::string name : {"Zeta", "Ärger", "alpha", "Beta", "Ёлка", "Äpfel"}) {
    ASSERT_TRUE(plugin.CreateSharedFolder(ctx, kDomain, name == "Beta" ? "bob@example.org" : owner,
                                          common::helpers::ToImap4Utf7(name)));
  }
  auto all = plugin.GetSharedFolderNamesAndOwners(ctx, kDomain, "", false, {});
  ASSERT_TRUE(all) << all.error().Message();
  // Capitals come before small letters, as B is 0x42, Z 0x5A and a 0x61. Ä starts with the byte
  // 0xC3 and Ё with 0xD0, so both follow the ASCII names. Äpfel precedes Ärger because p is below
  // r.
  EXPECT_EQ(names(all->first),
            "Beta/bob@example.org Zeta/owner@example.org alpha/owner@example.org Äpfel/owner@example.org "
            "Ärger/owner@example.org Ёлка/owner@example.org");
  EXPECT_EQ(all->second, 6);

  auto mine = plugin.GetSharedFolderNamesAndOwners(ctx, kDomain, owner, true, sql::pageOf(1, 2));
  ASSERT_TRUE(mine) << mine.error().Message();
  // The count covers the owner's five folders, all but Beta, while the page itself holds two.
  // Which two they are is left open here.
  EXPECT_EQ(mine->second, 5);
  EXPECT_EQ(mine->first.size(), 2u);
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2
