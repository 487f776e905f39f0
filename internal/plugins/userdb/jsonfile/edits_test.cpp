/*
 * Drives jsonUserDB's editing calls against a source file on disk and judges each outcome by
 * loading that file afresh or comparing its raw bytes. The fixture writes a small directory whose
 * addresses fill the main, alternate and redirect roles, so refusals, creations, edits, membership
 * changes and deletions start from one known state. Records go in by pointer, and later steps use
 * the identifiers, digests and cleaned lists that a call writes back into them. The last tests
 * repeat edits from threads and forked processes and under a file size limit, where an update
 * could be lost or a failed save go unnoticed.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/udb/source_fixture_test.hpp"
#include "internal/testsupport/childprogress/child_progress.hpp"

namespace vesk::plugins::userdb::jsonfile {
namespace {

using testing::MakeGroup;
using testing::MakeRedirect;
using testing::MakeUser;
using testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using List = std::vector<std::string>;

// The Uid stays empty, which makes AddOrEditUser create a user; to edit one, a test fills in the
// Uid afterwards or calls MakeUser itself.
types::User NewUser(std::string email, std::string name, types::NullableList<std::string> alts = {},
                    std::string password = "pw") {
  return MakeUser("", std::move(email), std::move(password), std::move(name), std::move(alts));
}

// An empty gid asks for a new group and a filled one for an edit of that group. The result is a
// plain types::Group, without member lists, because that is the type AddOrEditGroup accepts.
types::Group NewGroup(std::string name, std::string email,
                      types::NullableList<std::string> alts = {}, std::string gid = "") {
  types::Group g;
  g.Gid = std::move(gid);
  g.Name = std::move(name);
  g.Email = std::move(email);
  g.AlternateEmails = std::move(alts);
  return g;
}

// The arguments come in another order than in MakeRedirect, which takes rid, address, destinations
// and then the name.
types::Redirect NewRedirect(std::string name, std::string email, List dests, std::string rid = "") {
  return MakeRedirect(std::move(rid), std::move(email), std::move(dests), std::move(name));
}

// regex_match must cover the whole string, so 31 or 33 digits or a capital letter fail.
bool IsHex32(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// A source "src" holding two users, two groups (Ops nested in Staff) and one redirect.
class JsonEditTest : public testing::SourceTest {
 protected:
  // The base set-up runs first because SourceWith builds on what it prepares.
  void SetUp() override {
    SourceTest::SetUp();
    structs::JsonDB d;
    d.Users = {MakeUser("u1", "ann@example.com", udb::PasswordDigest("annpw"), "Ann",
                        List{"ann.alt@example.com"}, 10),
               MakeUser("u2", "Bob@example.com", udb::PasswordDigest("bobpw"), "Bob")};
    // u2 sits in both groups and g2 inside g1, so deleting u2 has two member lists to clear and
    // deleting g2 has one.
    auto staff = MakeGroup("g1", "Staff", "staff@example.com", List{"u1", "u2"}, List{"g2"});
    staff.AlternateEmails = List{"all@example.com"};
    d.Groups = {staff, MakeGroup("g2", "Ops", "ops@example.com", List{"u2"})};
    d.Redirects = {NewRedirect("Fw", "fw@example.com", {"ext@other.org"}, "r1")};
    l = SourceWith("src", d);
  }

  // Raw bytes also reveal a rewrite that decodes to the same records.
  std::string File() { return ReadFile(l.Path); }
  // Loads from disk on each call, because l keeps the records as they were at set-up. A failed
  // load is recorded with its message and yields an empty JsonDB.
  structs::JsonDB Stored() {
    auto r = udb::LoadJsonDB(ctx, testing::kRoot, "src");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->DB : structs::JsonDB{};
  }

  jsonUserDB db;
  // Used for the file's path; edits made through db do not change the records held here.
  udb::LoadedJson l;
};

// Every refused edit: the message, traced, and the file left byte for byte as it was.
TEST_F(JsonEditTest, RefusedEditsAnswerTheirMessageAndSaveNothing) {
  // The edit is kept as a function so that it runs inside the loop, after the file's starting
  // bytes have been read.
  struct Row {
    std::string name;
    std::function<Status()> edit;
    std::string message;
  };
  // Each closure owns its copy of the record, as the call needs an address that is still valid
  // when the row runs. It is mutable because the call changes the record in place.
  auto user = [&](types::User u) { return [this, u]() mutable { return db.AddOrEditUser(ctx, "src", &u); }; };
  auto group = [&](types::Group g) { return [this, g]() mutable { return db.AddOrEditGroup(ctx, "src", &g); }; };
  auto redirect = [&](types::Redirect r) {
    return [this, r]() mutable { return db.AddOrEditRedirect(ctx, "src", &r); };
  };
  // Filling in the Uid turns a creation into an edit, which reaches the checks against other users
  // and the unknown-uid answer.
  auto edited = [](types::User u, std::string uid) { u.Uid = std::move(uid); return u; };
  const std::vector<Row> rows = {
      {"user by value", [&] { return db.AddOrEditUser(ctx, "src", NewUser("x@example.com", "X")); }, "wrong type"},
      {"group given to user", [&] { types::Group g; return db.AddOrEditUser(ctx, "src", &g); }, "wrong type"},
      {"null user", [&] { return db.AddOrEditUser(ctx, "src", static_cast<types::User*>(nullptr)); }, "wrong type"},
      {"user to group", [&] { types::User u; return db.AddOrEditGroup(ctx, "src", &u); }, "wrong type"},
      {"group by value", [&] { return db.AddOrEditRedirect(ctx, "src", types::Redirect{}); }, "wrong type"},
      {"unlisted source", [&] { auto u = NewUser("x@example.com", "X"); return db.AddOrEditUser(ctx, "nope", &u); }, "no db with this ID"},
      {"blank display name", user(NewUser("x@example.com", "  ")), "Empty display name"},
      {"blank email", user(NewUser(" ", "X")), "Empty email"},
      {"user main", user(NewUser(" ANN@example.com ", "X")), "Email already exists"},
      {"edit onto other user", user(edited(NewUser("bob@EXAMPLE.com", "Ann"), "u1")), "Email already exists"},
      {"user alternate", user(NewUser("ann.alt@example.com", "X")), "Email already exists as another user alternate email"},
      {"group main", user(NewUser("staff@example.com", "X")), "Email already exists as group email"},
      {"group alternate", user(NewUser("all@example.com", "X")), "Email already exists as group alternate email"},
      {"redirect", user(NewUser("fw@example.com", "X")), "Email already exists as redirect email"},
      {"alt: user alternate", user(NewUser("x@example.com", "X", List{"ann.alt@example.com"})), "Alternate email already exists as another user alternate email"},
      {"alt: user main", user(NewUser("x@example.com", "X", List{" bob @example.com"})), "Alternate email already exists as another user email"},
      {"alt: redirect", user(NewUser("x@example.com", "X", List{"fw@example.com"})), "Alternate email already exists as redirect email"},
      {"alt: group main", user(NewUser("x@example.com", "X", List{"ops@example.com"})), "Alternate email already exists as group email"},
      {"alt: group alternate", user(NewUser("x@example.com", "X", List{"", "all@example.com"})), "Alternate email already exists as group alternate email"},
      {"unknown uid", user(edited(NewUser("x@example.com", "X"), "u9")), "User not found"},
      {"group blank name", group(NewGroup(" ", "x@example.com")), "Empty name"},
      {"group blank email", group(NewGroup("X", "")), "Empty email"},
      {"group name", group(NewGroup("sTaff ", "x@example.com")), "Name already exists"},
      {"group main", group(NewGroup("X", "ops@example.com")), "Email already exists"},
      {"group: user main", group(NewGroup("X", "bob@example.com")), "Email already exists"},
      {"group: user alternate", group(NewGroup("X", "ann.alt@example.com")), "Email already exists as another user alternate email"},
      {"group: redirect", group(NewGroup("X", "fw@example.com")), "Email already exists as redirect email"},
      {"group: group alternate", group(NewGroup("X", "all@example.com")), "Email already exists as another group alternate email"},
      {"group alt: user alternate", group(NewGroup("X", "x@example.com", List{"ann.alt@example.com"})), "Alternate email already exists as another user alternate email"},
      {"group alt: user main", group(NewGroup("X", "x@example.com", List{"ann@example.com"})), "Alternate email already exists as another user email"},
      {"group alt: redirect", group(NewGroup("X", "x@example.com", List{"fw@example.com"})), "Alternate email already exists as redirect email"},
      {"group alt: group main", group(NewGroup("X", "x@example.com", List{"ops@example.com"})), "Alternate email already exists as group email"},
      {"group alt: group alternate", group(NewGroup("X", "x@example.com", List{"all@example.com"})), "Alternate email already exists as group alternate email"},
      {"group edit keeps own main as alternate", group(NewGroup("Ops", "ops@example.com", List{"ops@example.com"}, "g2")), "Alternate email already exists as group email"},
      {"unknown gid", group(NewGroup("X", "x@example.com", {}, "g9")), "Group not found"},
      {"redirect blank name", redirect(NewRedirect("", "x@example.com", {"a@b.c"})), "Empty name"},
      {"redirect blank email", redirect(NewRedirect("X", " ", {"a@b.c"})), "Empty email"},
      {"redirect blank destinations", redirect(NewRedirect("X", "x@example.com", {" ", "", "  "})), "Empty destinations"},
      {"redirect: user main", redirect(NewRedirect("X", "ann@example.com", {"a@b.c"})), "Email already exists"},
      {"redirect: user alternate", redirect(NewRedirect("X", "ann.alt@example.com", {"a@b.c"})), "Email already exists as another user alternate email"},
      {"redirect: group main", redirect(NewRedirect("X", "staff@example.com", {"a@b.c"})), "Email already exists as group email"},
      {"redirect: group alternate", redirect(NewRedirect("X", "all@example.com", {"a@b.c"})), "Email already exists as group alternate email"},
      {"redirect: redirect", redirect(NewRedirect("X", "FW@example.com", {"a@b.c"})), "Email already exists as redirect email"},
      {"unknown rid", redirect(NewRedirect("X", "x@example.com", {"a@b.c"}, "r9")), "Redirect not found"},
      {"add user to unknown group", [&] { return db.AddUserToGroup(ctx, "src", "g9", List{"u1"}); }, "Group not found"},
      {"add group to unknown group", [&] { return db.AddGroupToGroup(ctx, "src", "g9", List{"g1"}); }, "Group not found"},
      {"remove user from unknown group", [&] { return db.RemoveUserFromGroup(ctx, "src", "g9", List{"u1"}); }, "Group not found"},
      {"remove group from unknown group", [&] { return db.RemoveGroupFromGroup(ctx, "src", "g9", List{"g2"}); }, "Group not found"},
      {"membership of a gid differing in case", [&] { return db.AddUserToGroup(ctx, "src", "G1", List{"u1"}); }, "Group not found"},
  };
  // Read once for the whole table: no row may save, so each one is held to the same bytes.
  const std::string before = File();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Status s = row.edit();
    // Must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(s);
    // The space and two newlines mark where the message ends and the trace begins. Without them
    // "Email already exists" would also accept "Email already exists as group email".
    EXPECT_THAT(s.error().Message(), StartsWith(row.message + " \n\n")) << s.error().Message();
    EXPECT_EQ(File(), before);
  }
}

// After a creation the caller's record must equal the stored one, since that is how the caller
// learns the new Uid.
TEST_F(JsonEditTest, CreatedUserGetsAnIdAndDigestAndTheCallerSeesBoth) {
  auto u = NewUser("New@Example.com", "New", List{" n 1@example.com ", "", "  ", "N2@example.com"},
                   "secret");
  u.Quota = 5;
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &u));
  EXPECT_TRUE(IsHex32(u.Uid)) << u.Uid;
  EXPECT_EQ(u.Password, udb::PasswordDigest("secret"));
  EXPECT_EQ(u.Password.size(), 128u);
  EXPECT_EQ(u.AlternateEmails, (List{"n1@example.com", "N2@example.com"}));
  const auto users = *Stored().Users;
  // The new user is appended behind the fixture's two, so it is found at index 2.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[2], u);
  EXPECT_TRUE(db.Auth(ctx, "src", "new@example.com", "secret", false)->Ok);
}

// An empty password in an edit means keep the stored digest, and a filled one replaces it.
TEST_F(JsonEditTest, EditingAUserKeepsOrReplacesItsDigest) {
  auto u = MakeUser("u1", "ann@example.com", "", "Ann B", List{"ann@example.com"}, 20);
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &u));  // its own main address as an alternate passes
  auto stored = (*Stored().Users)[0];
  EXPECT_EQ(stored.Password, udb::PasswordDigest("annpw"));
  EXPECT_EQ(stored.DisplayName, "Ann B");
  EXPECT_EQ(stored.Quota, 20);
  EXPECT_EQ(stored.AlternateEmails, List{"ann@example.com"});
  EXPECT_EQ(u.Password, "");  // an edit leaves the caller's password as given

  // The same record is sent again with its Uid still u1, so this is a second edit and not a
  // creation.
  u.Password = "newpw";
  u.Email = "Ann@Example.com";  // kept as given, its own address
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &u));
  stored = (*Stored().Users)[0];
  EXPECT_EQ(stored.Password, udb::PasswordDigest("newpw"));
  EXPECT_EQ(stored.Email, "Ann@Example.com");
  EXPECT_FALSE(db.Auth(ctx, "src", "ann@example.com", "annpw", false)->Ok);
  EXPECT_TRUE(db.Auth(ctx, "src", "ann@example.com", "newpw", false)->Ok);
}

// What is stored is the digest of an empty password, which a bare digest comparison would match
// for "". Auth must therefore refuse the empty attempt by itself, and do so with Ok false and not
// with an error.
TEST_F(JsonEditTest, AUserCreatedWithAnEmptyPasswordCannotLogIn) {
  auto u = NewUser("nopw@example.com", "No Password", {}, "");
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &u));
  EXPECT_EQ(u.Password, udb::PasswordDigest(""));
  for (const std::string pw : {"", " ", "x"}) {
    auto r = db.Auth(ctx, "src", "nopw@example.com", pw, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Ok) << "password '" << pw << "'";
  }
}

TEST_F(JsonEditTest, GroupsAndRedirectsAreCreatedAndEdited) {
  // A new group may list its own main address because that address is not in the file yet. An edit
  // is stricter: the table above has Ops refused for listing its own stored address.
  auto g = NewGroup("Sales", "sales@example.com", List{"sales@example.com", " s@example.com"});
  ASSERT_TRUE(db.AddOrEditGroup(ctx, "src", &g));  // its own main address passes on creation
  EXPECT_TRUE(IsHex32(g.Gid));
  EXPECT_EQ(g.AlternateEmails, (List{"sales@example.com", "s@example.com"}));
  auto groups = *Stored().Groups;
  ASSERT_EQ(groups.size(), 3u);
  // The cast compares only the fields that types::Group has. The two lines after it check the
  // member lists apart, and expect them to be null and not merely empty.
  EXPECT_EQ(static_cast<const types::Group&>(groups[2]), g);
  EXPECT_EQ(groups[2].MemberUsers, std::nullopt);
  EXPECT_EQ(groups[2].MemberGroups, std::nullopt);

  // The record passed for an edit carries no member lists, so the stored group's lists have to be
  // kept by the call.
  auto ops = NewGroup("Operations", "ops2@example.com", List{}, "g2");
  ASSERT_TRUE(db.AddOrEditGroup(ctx, "src", &ops));
  groups = *Stored().Groups;
  EXPECT_EQ(groups[1].Name, "Operations");
  EXPECT_EQ(groups[1].Email, "ops2@example.com");
  EXPECT_EQ(groups[1].MemberUsers, List{"u2"});  // members stay

  // Destinations are cleaned like alternate addresses: " a @other.org" loses both spaces and the
  // blank entry is dropped.
  auto r = NewRedirect("Out", "out@example.com", {" a @other.org", "", "b@other.org"});
  ASSERT_TRUE(db.AddOrEditRedirect(ctx, "src", &r));
  EXPECT_TRUE(IsHex32(r.Rid));
  EXPECT_EQ(r.Destinations, (List{"a@other.org", "b@other.org"}));
  EXPECT_EQ((*Stored().Redirects)[1], r);

  // With the rid r1 given, the redirect is replaced at its place, so it is read back at index 0
  // and not at the end.
  auto fw = NewRedirect("Forward", "fw@example.com", {"c@other.org"}, "r1");
  ASSERT_TRUE(db.AddOrEditRedirect(ctx, "src", &fw));
  EXPECT_EQ((*Stored().Redirects)[0], fw);
}

// The steps build on each other, so each expected list depends on the calls before it.
TEST_F(JsonEditTest, MembershipKeepsEachIdOnceAndDeletionsLeaveEveryGroup) {
  // Ops starts as u2. From u3, u2, u1, u3 the call appends u3, skips u2 as present, appends u1 and
  // skips the second u3, giving u2, u3, u1. No user u3 exists, as ids are not checked here.
  ASSERT_TRUE(db.AddUserToGroup(ctx, "src", "g2", List{"u3", "u2", "u1", "u3"}));
  EXPECT_EQ((*Stored().Groups)[1].MemberUsers, (List{"u2", "u3", "u1"}));
  ASSERT_TRUE(db.AddGroupToGroup(ctx, "src", "g2", List{"g2", "g1"}));  // unchecked, cycles too
  EXPECT_EQ((*Stored().Groups)[1].MemberGroups, (List{"g2", "g1"}));

  const std::string before = File();
  // Removing an id that is not a member succeeds. Equal bytes afterwards show that loading and
  // saving reproduces the file exactly.
  ASSERT_TRUE(db.RemoveGroupFromGroup(ctx, "src", "g1", List{"g7"}));
  EXPECT_EQ((*Stored().Groups)[0].MemberGroups, List{"g2"});
  EXPECT_EQ(File(), before);  // unchanged content, saved again

  // u3 leaves, the absent u9 is ignored, and the remaining ids keep their order.
  ASSERT_TRUE(db.RemoveUserFromGroup(ctx, "src", "g2", List{"u3", "u9"}));
  EXPECT_EQ((*Stored().Groups)[1].MemberUsers, (List{"u2", "u1"}));

  // u2 is now in both groups: Staff goes from u1, u2 to u1 and Ops from u2, u1 to u1.
  ASSERT_TRUE(db.DeleteUser(ctx, "src", "u2"));
  auto d = Stored();
  EXPECT_EQ(d.Users->size(), 1u);
  EXPECT_EQ((*d.Groups)[0].MemberUsers, List{"u1"});
  EXPECT_EQ((*d.Groups)[1].MemberUsers, List{"u1"});

  ASSERT_TRUE(db.DeleteGroup(ctx, "src", "g2"));
  d = Stored();
  ASSERT_EQ(d.Groups->size(), 1u);
  // A list that loses its last entry stays an empty list and does not become null.
  EXPECT_EQ((*d.Groups)[0].MemberGroups, List{});

  ASSERT_TRUE(db.DeleteRedirect(ctx, "src", "r1"));
  EXPECT_EQ(Stored().Redirects, std::vector<types::Redirect>{});

  // The time stamp is compared as well as the bytes, because saving unchanged content would keep
  // the bytes and move the time. Deleting an unknown identifier must not save at all.
  const std::string after = File();
  const auto mtime = std::filesystem::last_write_time(l.Path);
  using Delete = Status (jsonUserDB::*)(const Context&, std::string_view, std::string_view);
  // The three deletions share one signature, so a member pointer runs them through the same check.
  for (Delete del : {&jsonUserDB::DeleteUser, &jsonUserDB::DeleteGroup, &jsonUserDB::DeleteRedirect}) {
    ASSERT_TRUE((db.*del)(ctx, "src", "nothing"));
  }
  EXPECT_EQ(File(), after);
  EXPECT_EQ(std::filesystem::last_write_time(l.Path), mtime);
}

// New identifiers are random: the golden file names them in order of creation.
std::string WithIdsNamed(std::string text, const std::vector<std::string>& ids) {
  // Each occurrence is replaced, also those inside member lists, and numbering starts at 1, so
  // ids[0] becomes <id1>. The ids serve as regex patterns unescaped, which works because hex
  // digits have no special meaning there.
  for (size_t i = 0; i < ids.size(); ++i) {
    text = std::regex_replace(text, std::regex(ids[i]), fmt::format("<id{}>", i + 1));
  }
  return text;
}

// Compares the whole file text, so a change in field order, spacing or escaping shows up even
// where the records would decode the same.
TEST_F(JsonEditTest, AFixedRunOfEditsWritesTheGoldenFile) {
  // The name holds <, > and &, which JSON writers may escape, so the golden file fixes how they
  // are written.
  auto carol = NewUser("carol@example.com", "Carol <C> & Co", List{" c @example.com"}, "carolpw");
  auto dave = NewUser("dave@example.com", "Dave", {}, "davepw");
  auto sales = NewGroup("Sales", "sales@example.com", List{"team@example.com"});
  auto out = NewRedirect("Out", "out@example.com", {"x@other.org", " y@other.org "});
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &carol));
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &dave));
  ASSERT_TRUE(db.AddOrEditGroup(ctx, "src", &sales));
  ASSERT_TRUE(db.AddOrEditRedirect(ctx, "src", &out));
  // The identifiers used from here on exist only once the creations above have filled them in.
  // Carol is given twice and must be kept once.
  ASSERT_TRUE(db.AddUserToGroup(ctx, "src", sales.Gid, List{carol.Uid, dave.Uid, carol.Uid}));
  ASSERT_TRUE(db.AddGroupToGroup(ctx, "src", "g1", List{sales.Gid}));
  ASSERT_TRUE(db.RemoveUserFromGroup(ctx, "src", "g1", List{"u2"}));
  auto bob = MakeUser("u2", "bob@example.com", "bob2", "Bob Jr", List{"b@example.com"}, 7);
  ASSERT_TRUE(db.AddOrEditUser(ctx, "src", &bob));
  // Dave is a member of Sales by now, so his deletion must also leave Carol as its only user.
  ASSERT_TRUE(db.DeleteUser(ctx, "src", dave.Uid));
  ASSERT_TRUE(db.DeleteRedirect(ctx, "src", "r1"));
  // Dave's id keeps its place in the list although he is deleted, so Sales is <id3> and the
  // redirect <id4>.
  const std::string got = WithIdsNamed(File(), {carol.Uid, dave.Uid, sales.Gid, out.Rid});
  // Without the variable the path starts at the current directory.
  const char* root = std::getenv("VESK_SOURCE_DIR");
  const std::string golden = std::string(root ? root : ".") +
                             "/internal/plugins/userdb/jsonfile/testdata/edited.gob";
  // A missing golden file stops the test with its path instead of going on to a text comparison.
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  EXPECT_EQ(got, ReadFile(golden)) << "got:\n" << got;
}

// Each add loads the file, appends and saves. If two such runs overlapped, the later save would
// drop the other's user, so the final count shows whether the lock spans load to save.
TEST_F(JsonEditTest, ConcurrentAddsToOneSourceLoseNone) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::jthread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the fixture and the counter are
    // shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto u = NewUser(fmt::format("t{}-{}@example.com", t, i), "U");
        if (!db.AddOrEditUser(ctx, "src", &u)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all adds have ended before the counter and the file are
  // read.
  threads.clear();
  EXPECT_EQ(failures, 0);
  const auto users = *Stored().Users;
  // 2 from the fixture plus 8 times 50 makes 402.
  ASSERT_EQ(users.size(), 2u + kThreads * kEach);
  // Sets drop repeats, so equal sizes mean that no address and no Uid occurs twice.
  std::set<std::string> emails, uids;
  for (const auto& u : users) {
    emails.insert(u.Email);
    uids.insert(u.Uid);
  }
  EXPECT_EQ(emails.size(), users.size());
  EXPECT_EQ(uids.size(), users.size());
}

// Processes of their own, each with its own copy of the settings, edit one file: every edit lands,
// and a reader meanwhile always finds a whole, valid file.
TEST_F(JsonEditTest, EditsOfSeveralProcessesAllLand) {
  constexpr int kWriters = 2, kEach = 150;
  // Gives the exit status, 128 plus the signal number for a killed child (139 for signal 11), or
  // -1 if waiting fails, so only a normal exit with status 0 counts as success.
  const auto waitFor = [](pid_t pid) {
    int ws = 0;
    if (::waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  };
  // No byte is ever written to this pipe: closing its write end is the message to stop.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  testsupport::childprogress::ChildProgress readerUp;
  ASSERT_TRUE(readerUp.Ok());
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  // The reader closes its own copy of the write end, or it would never see the end of the pipe.
  // Non-blocking reads answer -1 while the pipe is open and empty, which keeps the loop going.
  if (reader == 0) {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    readerUp.InChild();
    int reads = 0;
    char b = 0;
    // Reads until the parent closes its end of the pipe (read answers 0 then).
    while (::read(stop[0], &b, 1) < 0) {
      structs::JsonDB d;
      // The file is read without going through db. Writers only add to the fixture's two users, so
      // undecodable text or fewer than two users means a half-written file was seen.
      if (!udb::DecodeJsonDB(ReadFile(l.Path), d) || !d.Users || d.Users->size() < 2) std::_Exit(1);
      if (++reads == 1) readerUp.Step();
    }
    // _Exit skips destructors and the fixture's tear-down, which are the parent's to run.
    std::_Exit(reads > 0 ? 0 : 2);
  }
  ::close(stop[0]);
  // The writers start once the reader reads, so that it reads beside them however late a busy
  // machine starts it.
  readerUp.InParent();
  // Does not stop the test on failure, so the children are still started, stopped and waited for.
  EXPECT_TRUE(readerUp.Wait(1)) << "the reader never read the file";
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // The writer's number is part of the address, so the two processes never compete for one.
        auto u = NewUser(fmt::format("p{}-{}@example.com", w, i), "U");
        if (!db.AddOrEditUser(ctx, "src", &u)) std::_Exit(1);
      }
      std::_Exit(0);
    }
    writers.push_back(pid);
  }
  // The writers inherited the pipe's write end too. They must be gone before the parent closes its
  // own copy, or the reader would not be told to stop.
  for (const pid_t pid : writers) EXPECT_EQ(waitFor(pid), 0) << "a writer failed";
  ::close(stop[1]);
  EXPECT_EQ(waitFor(reader), 0) << "the reader found a broken file (1) or none (2)";

  const auto users = *Stored().Users;
  std::set<std::string> emails;
  for (const auto& u : users) emails.insert(u.Email);
  EXPECT_EQ(users.size(), 2u + kWriters * kEach);
  EXPECT_EQ(emails.size(), users.size());
  for (int w = 0; w < kWriters; ++w) {
    // Looks up each expected address by name, which shows which edits were lost and not just how
    // many.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(emails.contains(fmt::format("p{}-{}@example.com", w, i)));
  }
}

// A save that fails is the operation's error, not a success.
TEST_F(JsonEditTest, AFailedSaveIsReturned) {
  // In a child whose files may not grow beyond 16 bytes: the save cannot write the file.
  const auto child = [&] {
    // By default this signal ends the process; when it is ignored, the write fails with the error
    // "File too large" instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The user is valid, so the call passes its checks and gets as far as saving.
    auto u = NewUser("x@example.com", "X");
    const Status s = db.AddOrEditUser(ctx, "src", &u);
    // The child's error output may not grow either: the verdict goes out as its status.
    std::_Exit(s ? 0 : s.error().Message().find("File too large") != std::string::npos ? 3 : 4);
  };
  // The death test runs the lambda in a process of its own, so the limit never touches the test
  // process. Status 3 is the expected error, 4 another error and 0 a save reported as done; the
  // empty pattern accepts any error output.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(3), "");
  // The failed save must leave the old file whole, with its two users.
  EXPECT_EQ(Stored().Users->size(), 2u);
}

}  // namespace
}  // namespace vesk::plugins::userdb::jsonfile
